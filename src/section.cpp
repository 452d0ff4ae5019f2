/*
 * The section model and the section description file. The program fixes
 * only each section's name, lock kind and the positions at which its class
 * reads values; everything else about a section's shape comes from the
 * description document, walked once when the section is constructed. A
 * fault in the description can only be found then, so every fault stops the
 * start with a line that names the section and the element at fault, and
 * each section class declares the fields it reads (position, name, type) so
 * that a description lacking one is refused at start-up instead of being
 * read out of range at request time.
 */
#include "section.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "locks.h"
#include "log.h"
#include "mem.h"
#include "options.h"
#include "regexp.h"

using tinyxml2::XMLElement;

std::map<std::string, Section *> Section::map;
std::atomic<int> Item::count{0};

static const char *section_text(const XMLElement *element);
static bool section_true(const char *text);
static const XMLElement *section_required(const XMLElement *parent, const char *child,
                                          const char *section, const char *function,
                                          bool nonempty);
static const XMLElement *section_optional(const XMLElement *parent, const char *child,
                                          const char *section, const char *function);
static void section_options_read(const XMLElement *select, const char *section,
                                 std::map<std::string, StringSelectVector> *lists);
static std::string section_of(const XMLElement &list);
static int section_type_find(const std::string &type);
static void section_field_check(const char *section, const char *where, const FieldDecl &decl,
                                const FieldVector &vector);

/* A fault of the description, named after the function that found it. */
#define SECTION_FATAL(function, ...) fatal_error(__FILE__, __LINE__, function, __VA_ARGS__)

/* The character content of an element; "" when it has none. */
static const char *section_text(const XMLElement *element)
{
    const char *text = element ? element->GetText() : nullptr;
    return text ? text : "";
}

/* "true" in any ASCII letter case. */
static bool section_true(const char *text)
{
    static const char word[] = "true";
    for (int i = 0; i < 4; i++) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return text[4] == '\0';
}

/* The first child element of that name, which must exist and, when
 * nonempty, carry text; a fatal error otherwise. */
static const XMLElement *section_required(const XMLElement *parent, const char *child,
                                          const char *section, const char *function,
                                          bool nonempty)
{
    const XMLElement *e = parent->FirstChildElement(child);
    if (!e)
        SECTION_FATAL(function, "section description of %s: <%s> has no <%s>", section,
                      parent->Name(), child);
    if (nonempty && section_text(e)[0] == '\0')
        SECTION_FATAL(function, "section description of %s: <%s> of <%s> has no text", section,
                      child, parent->Name());
    return e;
}

/* The first child element of that name or nullptr; when present it must
 * carry text. */
static const XMLElement *section_optional(const XMLElement *parent, const char *child,
                                          const char *section, const char *function)
{
    const XMLElement *e = parent->FirstChildElement(child);
    if (e && section_text(e)[0] == '\0')
        SECTION_FATAL(function, "section description of %s: <%s> of <%s> has no text", section,
                      child, parent->Name());
    return e;
}

/* Reads the option lists under <select>: each child is a list named by its
 * tag, each grandchild an option named by its tag. A later list of the same
 * name replaces an earlier one. */
static void section_options_read(const XMLElement *select, const char *section,
                                 std::map<std::string, StringSelectVector> *lists)
{
    for (const XMLElement *list = select->FirstChildElement(); list;
         list = list->NextSiblingElement()) {
        StringSelectVector options;
        for (const XMLElement *o = list->FirstChildElement(); o; o = o->NextSiblingElement()) {
            const XMLElement *comment = section_optional(o, "comment", section, "Section");
            const XMLElement *value = section_optional(o, "value", section, "Section");
            const XMLElement *desc = o->FirstChildElement("desc");
            options.emplace_back(o->Name(), comment ? section_text(comment) : o->Name(),
                                 section_text(desc), value && section_true(section_text(value)));
        }
        (*lists)[list->Name()] = options;
    }
}

/* The name of the section whose description holds this field list: the
 * parent of <global>, or the grandparent of a template. */
static std::string section_of(const XMLElement &list)
{
    const tinyxml2::XMLNode *p = list.Parent();
    if (p && p->ToElement() && std::string(p->Value()) == "template")
        p = p->Parent();
    return p && p->ToElement() ? p->Value() : "";
}

/* A read lock the calling thread holds on a SECTION_RWLOCK section: how
 * many reads it stands for. */
struct SectionHeld {
    const Section *section;
    unsigned reads;
};

/* The most sections one thread holds read locks on at once. */
#define SECTION_HELD_MAX 32

/* The read locks of the thread, in no order; zero filled. */
static thread_local SectionHeld section_held[SECTION_HELD_MAX];
static thread_local int section_held_count;

bool section_locks_held()
{
    return section_held_count > 0;
}

/*
 * The read marks of SECTION_RWLOCK sections. Each such section has a
 * number (its mark slot) for as long as it lives, and each thread that
 * reads one has a row of marks, one byte per slot, on cache lines of its
 * own: a reader sets its own mark, looks at the section's gate, and clears
 * the mark when it leaves. So a read writes no memory another thread
 * writes and takes no locked instruction; the 30-odd sections a request
 * reads cost a few plain stores each. A writer closes the gate, makes sure
 * every thread sees that (section_marks_barrier), then waits until no
 * thread's mark of the section is set.
 *
 * A reader's store of its mark and its look at the gate must not be
 * reordered, nor the writer's closing of the gate and its look at the
 * marks: each side would miss the other. The writer's side pays for both:
 * membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) runs a full barrier on every
 * processor running a thread of the daemon, so the reader needs only to
 * keep the compiler from reordering. Where the system does not offer it,
 * the reader takes a full fence itself.
 */
#define SECTION_MARK_SLOTS 256

struct alignas(SECTION_CACHE_LINE_BYTES) SectionMarks {
    std::atomic<uint8_t> mark[SECTION_MARK_SLOTS];
    SectionMarks *next;
    SectionMarks *prev;
};

/* Every thread's row (under section_marks_lock), and the slots taken. */
static pthread_mutex_t section_marks_lock = PTHREAD_MUTEX_INITIALIZER;
static SectionMarks *section_marks_rows = nullptr;
static bool section_marks_taken[SECTION_MARK_SLOTS];

/* Whether membarrier serves the writers (set by the first section's
 * constructor, before any thread reads a section). */
static std::atomic<bool> section_marks_membarrier{ false };

/* The thread's row, listed while the thread lives; a thread leaves with
 * no read held, so its marks are all clear when the row goes. */
struct SectionMarksOwner {
    SectionMarks *row = nullptr;
    ~SectionMarksOwner()
    {
        if (!row)
            return;
        {
            MutexGuard guard(&section_marks_lock);
            if (row->prev)
                row->prev->next = row->next;
            else
                section_marks_rows = row->next;
            if (row->next)
                row->next->prev = row->prev;
        }
        delete row;
        row = nullptr;
    }
};
static thread_local SectionMarksOwner section_marks_own;

static SectionMarks *section_marks_row()
{
    SectionMarks *row = section_marks_own.row;
    if (row)
        return row;
    row = new SectionMarks;
    for (auto &m : row->mark)
        m.store(0, std::memory_order_relaxed);
    row->prev = nullptr;
    MutexGuard guard(&section_marks_lock);
    row->next = section_marks_rows;
    if (row->next)
        row->next->prev = row;
    section_marks_rows = row;
    section_marks_own.row = row;
    return row;
}

/* Registers the process for membarrier: whether writers may use it. */
static bool section_marks_register()
{
    long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
           syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

/* Registers once, before the first section exists; the readers' fences
 * follow what it gives. A forked child (the daemon detaching) keeps the
 * registration: only an exec drops it. */
static void section_marks_setup()
{
    static const bool done = [] {
        section_marks_membarrier.store(section_marks_register(), std::memory_order_relaxed);
        return true;
    }();
    (void)done;
}

void section_marks_without_membarrier()
{
    section_marks_setup();
    section_marks_membarrier.store(false, std::memory_order_relaxed);
}

/* The reader's side of the barrier between its mark and its look at the
 * gate. */
static inline void section_marks_reader_fence()
{
    if (section_marks_membarrier.load(std::memory_order_relaxed))
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

/* The writer's side: after it closed the gate, before it looks at the
 * marks. */
static void section_marks_barrier()
{
    if (!section_marks_membarrier.load(std::memory_order_relaxed)) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return;
    }
    /* The readers rely on it: a writer that cannot have it cannot go on. */
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
        SECTION_FATAL("write_lock", "[system: membarrier:%d:%s], section writers cannot exclude readers",
                      errno, strerror(errno));
}

/* Whether any thread's mark of slot is set. */
static bool section_marks_any(unsigned slot)
{
    MutexGuard guard(&section_marks_lock);
    for (SectionMarks *row = section_marks_rows; row; row = row->next)
        if (row->mark[slot].load(std::memory_order_acquire))
            return true;
    return false;
}

/* The thread's read lock on section, or NULL. */
static SectionHeld *section_held_find(const Section *section)
{
    for (int i = 0; i < section_held_count; i++)
        if (section_held[i].section == section)
            return &section_held[i];
    return nullptr;
}

Section::Section(std::string name_, int lockkind_) : lockkind(lockkind_), name(std::move(name_))
{
    ASSERT(lockkind == SECTION_RWLOCK || lockkind == SECTION_MUTEX ||
           lockkind == SECTION_RWLOCK_ONE);
    map[name] = this;
    if (lockkind == SECTION_MUTEX) {
        pthread_mutex_init(&mutex, nullptr);
    } else if (lockkind == SECTION_RWLOCK_ONE) {
        /* Its readers hold it all the time under load: a writer waiting
         * for it goes first, so it is never starved. */
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&rwlock, &attr);
        pthread_rwlockattr_destroy(&attr);
    } else {
        section_marks_setup();
        int slot = -1;
        {
            MutexGuard guard(&section_marks_lock);
            for (int i = 0; i < SECTION_MARK_SLOTS && slot < 0; i++)
                if (!section_marks_taken[i])
                    slot = i;
            if (slot >= 0)
                section_marks_taken[slot] = true;
        }
        if (slot < 0)
            SECTION_FATAL("Section", "section %s: more than %d sections at once", name.c_str(),
                          SECTION_MARK_SLOTS);
        mark_slot = (unsigned)slot;
        pthread_mutex_init(&writer_mutex, nullptr);
        pthread_mutex_init(&gate_mutex, nullptr);
        pthread_cond_init(&gate_cond, nullptr);
    }

    putlog(LOG_DEBUG, "Validating Section: %s", name.c_str());
    const char *sn = name.c_str();

    const XMLElement *root = sectionxml ? sectionxml->FirstChildElement("section") : nullptr;
    if (!root)
        SECTION_FATAL("Section", "section description: no root element <section> (wanted by %s)",
                      sn);
    const XMLElement *own = root->FirstChildElement(sn);
    if (!own)
        SECTION_FATAL("Section", "section description: no element for section %s", sn);
    comment = section_text(section_required(own, "comment", sn, "Section", true));
    desc = section_text(section_required(own, "desc", sn, "Section", true));

    std::map<std::string, StringSelectVector> lists;
    const XMLElement *select = own->FirstChildElement("select");
    if (select)
        section_options_read(select, sn, &lists);

    fields.parse(*section_required(own, "global", sn, "Section", false), lists);

    std::map<std::string, FieldVector> templates;
    const XMLElement *tmpl = own->FirstChildElement("template");
    if (tmpl)
        for (const XMLElement *t = tmpl->FirstChildElement(); t; t = t->NextSiblingElement())
            templates[t->Name()] = FieldVector(*t, lists);

    const XMLElement *subs = own->FirstChildElement("subsection");
    if (subs) {
        for (const XMLElement *s = subs->FirstChildElement(); s; s = s->NextSiblingElement()) {
            const char *scomment = section_text(section_required(s, "comment", sn, "Section", true));
            const char *stmpl = section_text(section_required(s, "template", sn, "Section", true));
            const char *sdesc = section_text(section_required(s, "desc", sn, "Section", true));
            const XMLElement *enabled = section_optional(s, "enabled", sn, "Section");
            bool on = !enabled || section_true(section_text(enabled));
            auto found = templates.find(stmpl);
            subsections.emplace_back(on, name, s->Name(), scomment, sdesc,
                                     found == templates.end() ? FieldVector() : found->second);
        }
    }
}

Section::~Section()
{
    auto it = map.find(name);
    if (it != map.end() && it->second == this)
        map.erase(it);
    if (lockkind == SECTION_MUTEX) {
        pthread_mutex_destroy(&mutex);
    } else if (lockkind == SECTION_RWLOCK_ONE) {
        pthread_rwlock_destroy(&rwlock);
    } else {
        {
            /* No thread reads it any more: every mark of its slot is
             * clear for the next section that takes it. */
            MutexGuard guard(&section_marks_lock);
            section_marks_taken[mark_slot] = false;
        }
        pthread_mutex_destroy(&writer_mutex);
        pthread_mutex_destroy(&gate_mutex);
        pthread_cond_destroy(&gate_cond);
    }
}

/* ts plus ns nanoseconds. */
static struct timespec section_time_add(struct timespec ts, long ns)
{
    ts.tv_nsec += ns;
    while (ts.tv_nsec >= 1000000000) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000;
    }
    return ts;
}

/* Whether a is before b. */
static bool section_time_before(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

/*
 * The writer's gate. A writer closes it for each try at the section, and
 * a thread's first read waits at a closed gate: only the readers inside
 * when it closed are left to leave, and readers arriving meanwhile,
 * however much they overlap, cannot keep the writer out. It stays closed
 * while the writer holds the section.
 *
 * A reader is never held at the gate beyond one try of the writer, and a
 * try has a time limit: a thread that reads the section may wait for
 * something another thread holds while that thread waits at the gate for
 * the writer, which waits for the first thread's mark. That circle ends
 * when the try runs out: each reader waiting at the gate then gets a pass
 * (gate_pass) and goes in, while the gate stays closed to those arriving
 * later, and the writer's next try has a longer limit. So a writer waits
 * for at most one read per reader for each of its tries, however many
 * readers keep coming. A writer's try ends only once every pass has been
 * used, the reader's mark set by then, so a reader let in never meets a
 * writer inside. The gate opens when the writer unlocks or gives up.
 */
void Section::gate_close()
{
    MutexGuard guard(&gate_mutex);
    gate_closed.store(true, std::memory_order_seq_cst);
}

void Section::gate_open()
{
    MutexGuard guard(&gate_mutex);
    gate_passes.fetch_add(gate_waiting, std::memory_order_relaxed);
    gate_waiting = 0;
    gate_closed.store(false, std::memory_order_release);
    gate_round++;
    pthread_cond_broadcast(&gate_cond);
}

void Section::gate_pass()
{
    MutexGuard guard(&gate_mutex);
    gate_passes.fetch_add(gate_waiting, std::memory_order_relaxed);
    gate_waiting = 0;
    gate_round++;
    pthread_cond_broadcast(&gate_cond);
}

bool Section::gate_wait(const struct timespec *deadline)
{
    MutexGuard guard(&gate_mutex);
    if (!gate_closed.load(std::memory_order_relaxed))
        return false;   /* opened meanwhile: no pass, the reader tries again */
    unsigned long round = gate_round;
    gate_waiting++;
    while (gate_round == round) {
        int rc = deadline ? pthread_cond_timedwait(&gate_cond, &gate_mutex, deadline)
                          : pthread_cond_wait(&gate_cond, &gate_mutex);
        if (rc == ETIMEDOUT && gate_round == round) {
            gate_waiting--;
            return false;
        }
    }
    return true;   /* let in: the caller uses its pass */
}

/* A thread's first read of a SECTION_RWLOCK section sets its mark and
 * passes the gate (or waits there and comes in with a pass), and is
 * recorded; its further reads, and the writer's reads, only count (they
 * never wait, so a thread inside cannot be held up by a writer that waits
 * for it). With deadline set, a wait at the gate ends then (false). */
bool Section::marks_read_lock(const struct timespec *deadline)
{
    SectionHeld *held = section_held_find(this);
    if (held) {
        held->reads++;
        return true;
    }
    if (pthread_equal(writer.load(std::memory_order_relaxed), pthread_self())) {
        writer_reads++;
        return true;
    }
    ASSERT(section_held_count < SECTION_HELD_MAX);
    std::atomic<uint8_t> &mark = section_marks_row()->mark[mark_slot];
    for (;;) {
        mark.store(1, std::memory_order_relaxed);
        section_marks_reader_fence();
        if (!gate_closed.load(std::memory_order_acquire))
            break;
        mark.store(0, std::memory_order_release);
        bool passed = gate_wait(deadline);
        if (passed) {
            /* The mark is set before the pass is given back: a writer
             * that finds no pass left finds the mark. */
            mark.store(1, std::memory_order_relaxed);
            gate_passes.fetch_sub(1, std::memory_order_acq_rel);
            break;
        }
        if (deadline) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);   /* the caller's deadline is a date */
            if (!section_time_before(now, *deadline))
                return false;
        }
    }
    section_held[section_held_count++] = SectionHeld{ this, 1 };
    return true;
}

/* The time limit of a writer's first try for the section; each try it
 * misses doubles it, up to the most, which is also the longest a reader
 * waits at the gate. The first is long enough for the readers inside to
 * leave even on a loaded machine, where a reader is often preempted while
 * it holds its mark: a try that misses lets every reader at the gate
 * through once more. */
#define SECTION_WRITER_GRACE_NS 16000000
#define SECTION_WRITER_GRACE_MAX_NS 64000000

/* Whether the readers a writer's try waits for are all out: every pass
 * given at the gate used, and no thread's mark set. */
bool Section::marks_clear()
{
    return gate_passes.load(std::memory_order_acquire) == 0 && !section_marks_any(mark_slot);
}

/*
 * A writer takes writer_mutex, then the section, in tries: each try closes
 * the gate, makes the closing seen by every thread, and waits, until its
 * limit, for the readers inside to leave; a try that misses opens the gate
 * again, and the next has twice the limit. The writer keeps writer_mutex,
 * and the gate closed, until it unlocks. With deadline set, the wait ends
 * then (false, nothing held).
 */
bool Section::marks_write_lock(const struct timespec *deadline)
{
    /* Its own read would keep every try out for ever. */
    ASSERT(section_held_find(this) == nullptr);
    int rc = deadline ? pthread_mutex_timedlock(&writer_mutex, deadline)
                      : pthread_mutex_lock(&writer_mutex);
    if (rc != 0)
        return false;
    long grace_ns = SECTION_WRITER_GRACE_NS;
    gate_close();
    for (;;) {
        /* The tries are timed on the monotonic clock, which no setting of
         * the date moves; the caller's deadline is a date. */
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        struct timespec limit = section_time_add(now, grace_ns);
        writer_tries.fetch_add(1, std::memory_order_relaxed);
        section_marks_barrier();
        /* Readers leave within microseconds but for one preempted inside:
         * the looks start close together and spread out to a millisecond. */
        long pause_ns = 2000;
        bool clear;
        while (!(clear = marks_clear())) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (!section_time_before(now, limit))
                break;
            if (deadline) {
                struct timespec date;
                clock_gettime(CLOCK_REALTIME, &date);
                if (!section_time_before(date, *deadline))
                    break;
            }
            struct timespec pause = { 0, pause_ns };
            nanosleep(&pause, nullptr);
            pause_ns = std::min<long>(pause_ns * 2, 1000000);
        }
        if (clear)
            break;
        if (deadline) {
            struct timespec date;
            clock_gettime(CLOCK_REALTIME, &date);
            if (!section_time_before(date, *deadline)) {
                gate_open();
                pthread_mutex_unlock(&writer_mutex);
                return false;
            }
        }
        gate_pass();
        grace_ns = std::min<long>(grace_ns * 2, SECTION_WRITER_GRACE_MAX_NS);
    }
    writer.store(pthread_self(), std::memory_order_relaxed);
    return true;
}

void Section::read_lock()
{
    if (lockkind == SECTION_RWLOCK)
        marks_read_lock(nullptr);
    else if (lockkind == SECTION_RWLOCK_ONE)
        pthread_rwlock_rdlock(&rwlock);
    else
        pthread_mutex_lock(&mutex);
}

void Section::write_lock()
{
    if (lockkind == SECTION_RWLOCK) {
        marks_write_lock(nullptr);
    } else if (lockkind == SECTION_RWLOCK_ONE) {
        pthread_rwlock_wrlock(&rwlock);
    } else {
        pthread_mutex_lock(&mutex);
    }
}

/* Only the thread that holds the section for writing stores its own id in
 * writer, and it clears it before it lets go, so a thread finds its id there
 * exactly when it is the writer, whatever other threads do meanwhile. A
 * thread that is not the writer gives back a read. */
void Section::unlock()
{
    if (lockkind == SECTION_RWLOCK) {
        if (pthread_equal(writer.load(std::memory_order_relaxed), pthread_self())) {
            if (writer_reads > 0) {
                writer_reads--;
                return;
            }
            writer.store(pthread_t{}, std::memory_order_relaxed);
            gate_open();
            pthread_mutex_unlock(&writer_mutex);
            return;
        }
        SectionHeld *held = section_held_find(this);
        ASSERT(held != nullptr);
        if (--held->reads > 0)
            return;
        *held = section_held[--section_held_count];
        section_marks_row()->mark[mark_slot].store(0, std::memory_order_release);
    } else if (lockkind == SECTION_RWLOCK_ONE) {
        pthread_rwlock_unlock(&rwlock);
    } else {
        pthread_mutex_unlock(&mutex);
    }
}

bool Section::read_lock_until(const struct timespec *deadline)
{
    if (lockkind == SECTION_RWLOCK)
        return marks_read_lock(deadline);
    if (lockkind == SECTION_RWLOCK_ONE)
        return pthread_rwlock_timedrdlock(&rwlock, deadline) == 0;
    return pthread_mutex_timedlock(&mutex, deadline) == 0;
}

bool Section::write_lock_until(const struct timespec *deadline)
{
    if (lockkind == SECTION_RWLOCK_ONE)
        return pthread_rwlock_timedwrlock(&rwlock, deadline) == 0;
    if (lockkind == SECTION_MUTEX)
        return pthread_mutex_timedlock(&mutex, deadline) == 0;
    return marks_write_lock(deadline);
}

void Section::mutex_lock()
{
    if (lockkind != SECTION_MUTEX)
        SECTION_FATAL("mutex_lock", "section %s has no mutex", name.c_str());
    pthread_mutex_lock(&mutex);
}

int Section::cond_wait(pthread_cond_t *cond)
{
    if (lockkind != SECTION_MUTEX)
        SECTION_FATAL("cond_wait", "section %s has no mutex", name.c_str());
    return pthread_cond_wait(cond, &mutex);
}

int Section::atomic_read(int *p)
{
    SectionReadGuard guard(*this);
    return *p;
}

unsigned int Section::atomic_read(unsigned int *p)
{
    SectionReadGuard guard(*this);
    return *p;
}

long Section::atomic_read(long *p)
{
    SectionReadGuard guard(*this);
    return *p;
}

unsigned long Section::atomic_read(unsigned long *p)
{
    SectionReadGuard guard(*this);
    return *p;
}

double Section::atomic_read(double *p)
{
    SectionReadGuard guard(*this);
    return *p;
}

/* The name and title never change after construction, so they are read
 * without the lock, which also lets code that holds it call these. */
std::string Section::name_get()
{
    return name;
}

std::string Section::comment_get()
{
    return comment;
}

Subsection *Section::subsection_get(const std::string &list_name)
{
    for (Subsection &s : subsections)
        if (s.name == list_name)
            return &s;
    return nullptr;
}

bool Section::item_iterator_get(int id, Subsection **list, ItemList::iterator *position)
{
    for (Subsection &s : subsections) {
        for (ItemList::iterator it = s.items.begin(); it != s.items.end(); ++it) {
            if (it->id == id) {
                *list = &s;
                *position = it;
                return true;
            }
        }
    }
    return false;
}

Item *Section::item_get(int id)
{
    Subsection *list;
    ItemList::iterator position;
    if (!item_iterator_get(id, &list, &position))
        return nullptr;
    return &*position;
}

/* Stops the start unless vector holds decl's field at decl's position
 * with decl's name and type; where says which vector, for the message. */
static void section_field_check(const char *section, const char *where, const FieldDecl &decl,
                                const FieldVector &vector)
{
    if (decl.position < 0 || (size_t)decl.position >= vector.size())
        SECTION_FATAL("fields_require",
                      "section description of %s: %s field %d must be <%s> of type %s, "
                      "but the description declares only %zu fields there",
                      section, where, decl.position, decl.name, Field::type_string(decl.type),
                      vector.size());
    const Field &f = vector[(size_t)decl.position];
    if (f.name != decl.name)
        SECTION_FATAL("fields_require",
                      "section description of %s: %s field %d must be <%s> of type %s, "
                      "but the description names it <%s>",
                      section, where, decl.position, decl.name, Field::type_string(decl.type),
                      f.name.c_str());
    if (f.type != decl.type)
        SECTION_FATAL("fields_require",
                      "section description of %s: %s field %d must be <%s> of type %s, "
                      "but the description gives it type %s",
                      section, where, decl.position, decl.name, Field::type_string(decl.type),
                      Field::type_string(f.type));
}

void Section::fields_require(const FieldDecl *decls, size_t count)
{
    for (size_t i = 0; i < count; i++)
        section_field_check(name.c_str(), "global", decls[i], fields);
}

void Section::list_require(int index, const char *list_name, const FieldDecl *decls, size_t count)
{
    if (index < 0 || (size_t)index >= subsections.size())
        SECTION_FATAL("list_require",
                      "section description of %s: list %d must be <%s>, but the description "
                      "declares only %zu lists",
                      name.c_str(), index, list_name, subsections.size());
    const Subsection &list = subsections[(size_t)index];
    if (list.name != list_name)
        SECTION_FATAL("list_require",
                      "section description of %s: list %d must be <%s>, but the description "
                      "names it <%s>",
                      name.c_str(), index, list_name, list.name.c_str());
    std::string where = std::string("list <") + list_name + ">";
    for (size_t i = 0; i < count; i++)
        section_field_check(name.c_str(), where.c_str(), decls[i], list.template_fields);
}

Subsection::Subsection(bool enabled_, std::string section_, std::string name_,
                       std::string comment_, std::string desc_, const FieldVector &template_fields_)
    : enabled(enabled_), section(std::move(section_)), name(std::move(name_)),
      comment(std::move(comment_)), desc(std::move(desc_)), template_fields(template_fields_)
{
}

Item::Item(const Item &other)
    : id(count.fetch_add(1)), section(other.section), subsection(other.subsection),
      fields(other.fields)
{
}

Item &Item::operator=(const Item &other)
{
    if (this != &other) {
        section = other.section;
        subsection = other.subsection;
        fields = other.fields;
    }
    id = count.fetch_add(1);
    return *this;
}

static const char *const field_type_strings[] = {
    "INT", "UINT", "BOOL", "STRING", "STRING_SELECT_ONE", "STRING_SELECT_MANY",
    "STRING_LIST", "IP_RANGE_LIST", "PORT_RANGE_LIST", nullptr, "STRING_RANGE",
    "INT_RANGE", "FILE_SIZE", "MULTILINE_STRING", "LONG_FILE_SIZE", "DOUBLE",
};
#define FIELD_TYPE_COUNT ((int)(sizeof field_type_strings / sizeof field_type_strings[0]))

/* The code of a type string, or -1. */
static int section_type_find(const std::string &type)
{
    for (int i = 0; i < FIELD_TYPE_COUNT; i++)
        if (field_type_strings[i] && type == field_type_strings[i])
            return i;
    return -1;
}

int Field::type_get(const std::string &type)
{
    int code = section_type_find(type);
    if (code < 0)
        SECTION_FATAL("type_get", "section description: unknown field type %.100s", type.c_str());
    return code;
}

const char *Field::type_string(int type)
{
    if (type < 0 || type >= FIELD_TYPE_COUNT || !field_type_strings[type])
        return "";
    return field_type_strings[type];
}

Field::Field(bool enabled_, std::string name_, std::string comment_, std::string desc_,
             std::string value_, int type_, bool optional_)
    : enabled(enabled_), name(std::move(name_)), type(type_), comment(std::move(comment_)),
      desc(std::move(desc_)), size(20), min(0), max(0), optional(optional_), active(false),
      value(0), value2(0), uvalue(0), llvalue(0), text(std::move(value_)), dvalue(0)
{
    switch ((field_type)type) {
    case FIELD_INT:
        value = string_to_int(text);
        break;
    case FIELD_UINT:
        uvalue = string_to_uint(text);
        break;
    case FIELD_BOOL:
        value = section_true(text.c_str()) ? 1 : 0;
        break;
    case FIELD_STRING:
    case FIELD_STRING_LIST:
    case FIELD_IP_RANGE_LIST:
    case FIELD_PORT_RANGE_LIST:
        size = 80;   /* the lists stay empty until the configuration loads */
        break;
    case FIELD_INT_RANGE: {
        Couple bounds(text);
        min = string_to_int(bounds.first());
        max = string_to_int(bounds.second());
        break;
    }
    case FIELD_FILE_SIZE:
        llvalue = string_to_filesize(text);
        break;
    case FIELD_LONG_FILE_SIZE:
        llvalue = string_to_longfilesize(text);
        break;
    case FIELD_MULTILINE_STRING:
    case FIELD_DOUBLE:
    case FIELD_STRING_SELECT_ONE:
    case FIELD_STRING_SELECT_MANY:
    case FIELD_STRING_RANGE:
        break;
    }
}

Field::Field(bool enabled_, std::string name_, std::string comment_, std::string desc_,
             StringSelectVector &options_, int type_, bool optional_)
    : enabled(enabled_), name(std::move(name_)), type(type_), comment(std::move(comment_)),
      desc(std::move(desc_)), size(0), min(0), max(0), optional(optional_), active(false),
      value(0), value2(0), uvalue(0), llvalue(0), options(options_), options2(options_),
      dvalue(0)
{
    /* The pre-selected options are the field's value until a configuration
     * sets it, so a field that is never loaded behaves as its form shows
     * it, and saves as a text that loads back to the same choice. */
    std::string chosen;
    for (size_t i = 0; i < options.size(); i++) {
        if (!options[i].selected)
            continue;
        if (type == FIELD_STRING_SELECT_MANY) {
            if (i < 32)
                value |= (int)(1u << i);
            list.push_back(options[i].name);
            chosen += (chosen.empty() ? "" : ",") + options[i].name;
        } else if (chosen.empty()) {
            value = (int)i;
            value2 = (int)i;
            chosen = options[i].name;
        }
    }
    if (type == FIELD_STRING_RANGE && !chosen.empty())
        chosen += "," + chosen;
    text = chosen;
}

std::string Field::possible_values() const
{
    std::string names;
    for (size_t i = 0; i < options.size(); i++) {
        if (i > 0)
            names += ',';
        names += options[i].name;
    }
    return names;
}

std::string Field::nature() const
{
    switch ((field_type)type) {
    case FIELD_INT:
        return "an integer";
    case FIELD_UINT:
        return "a positive integer";
    case FIELD_BOOL:
        return "true or false";
    case FIELD_STRING:
        return "a string";
    case FIELD_STRING_SELECT_ONE:
        return "a string among these values : " + possible_values();
    case FIELD_STRING_SELECT_MANY:
        return "a list of strings among these values : " + possible_values();
    case FIELD_STRING_LIST:
        return "a string list";
    case FIELD_IP_RANGE_LIST:
        return "an IP range list (see manual)";
    case FIELD_PORT_RANGE_LIST:
        return "a port range list (see manual)";
    case FIELD_STRING_RANGE:
        return "a couple of strings among these values : " + possible_values();
    case FIELD_INT_RANGE: {
        char text_[100];
        snprintf(text_, sizeof text_, "a couple of integers between %d and %d inclusive", min, max);
        return text_;
    }
    case FIELD_FILE_SIZE:
    case FIELD_LONG_FILE_SIZE:
        return "a file size (for example 120, 10K, 1M)";
    case FIELD_MULTILINE_STRING:
        return "a multi-line string";
    case FIELD_DOUBLE:
        return "a floating point number";
    }
    return "";
}

FieldVector::FieldVector(const XMLElement &list, std::map<std::string, StringSelectVector> &lists)
{
    parse(list, lists);
}

void FieldVector::parse(const XMLElement &list, std::map<std::string, StringSelectVector> &lists)
{
    std::string sname = section_of(list);
    const char *sn = sname.c_str();
    int position = 0;
    for (const XMLElement *f = list.FirstChildElement(); f; f = f->NextSiblingElement(), position++) {
        const char *n = f->Attribute("n");
        if (!n)
            SECTION_FATAL("parse", "section description of %s: field <%s> of <%s> has no n",
                          sn, f->Name(), list.Name());
        int declared = -1;
        try {
            declared = string_to_int(n);
        } catch (const ConfigError &) {
            declared = -1;
        }
        if (n[0] == '\0' || declared != position)
            SECTION_FATAL("parse",
                          "section description of %s: field <%s> of <%s> has n=\"%.20s\", "
                          "but it stands at position %d",
                          sn, f->Name(), list.Name(), n, position);

        const char *comment = section_text(section_required(f, "comment", sn, "parse", true));
        const char *value = section_text(section_required(f, "value", sn, "parse", false));
        const char *type_text = section_text(section_required(f, "type", sn, "parse", true));
        const XMLElement *optional = section_optional(f, "optional", sn, "parse");
        const char *desc = section_text(section_required(f, "desc", sn, "parse", false));
        const XMLElement *enabled = section_optional(f, "enabled", sn, "parse");
        if (section_type_find(type_text) < 0)
            SECTION_FATAL("type_get",
                          "section description of %s: field <%s> has the unknown type %.100s", sn,
                          f->Name(), type_text);
        int type = Field::type_get(type_text);
        bool is_optional = optional && section_true(section_text(optional));
        bool is_enabled = !enabled || section_true(section_text(enabled));

        if (type == FIELD_STRING_SELECT_ONE || type == FIELD_STRING_SELECT_MANY ||
            type == FIELD_STRING_RANGE) {
            auto found = lists.find(value);
            StringSelectVector options;
            if (found != lists.end())
                options = found->second;
            if (type == FIELD_STRING_SELECT_MANY && options.size() > FIELD_SELECT_MANY_MAX)
                SECTION_FATAL("parse",
                              "section description of %s: field <%s> offers %zu options, "
                              "more than %d",
                              sn, f->Name(), options.size(), FIELD_SELECT_MANY_MAX);
            emplace_back(is_enabled, f->Name(), comment, desc, options, type, is_optional);
            continue;
        }
        try {
            emplace_back(is_enabled, f->Name(), comment, desc, std::string(value), type,
                         is_optional);
        } catch (const ConfigError &) {
            std::string nature = "two integers separated by a comma";
            if (type != FIELD_INT_RANGE) {
                Field probe(is_enabled, f->Name(), comment, desc, std::string(), FIELD_STRING,
                            is_optional);
                probe.type = type;
                nature = probe.nature();
            }
            SECTION_FATAL("parse",
                          "section description of %s: default of field <%s> must be %s, "
                          "but it is given value %.200s",
                          sn, f->Name(), nature.c_str(), value);
        }
    }
}

int Section::item_check(const Item &, std::string *)
{
    return -1;
}

regex_posix_t *section_expression_compile(const std::string &text, bool *refused)
{
    if (text.empty())
        return nullptr;
    regex_posix_t *regex = reg_compile(text.c_str(), REG_COMPILE_ICASE);
    if (!regex)
        *refused = true;
    return regex;
}

int section_expressions_check(const Item &item, std::initializer_list<int> positions,
                              std::string *nature)
{
    for (int position : positions) {
        const std::string &text = item.fields[(size_t)position].text;
        if (text.empty())
            continue;
        regex_posix_t *regex = reg_compile(text.c_str(), REG_COMPILE_ICASE);
        if (!regex) {
            *nature = "a valid regular expression";
            return position;
        }
        reg_free(regex);
    }
    return -1;
}

int section_host_expressions_check(const Item &item, std::initializer_list<int> positions,
                                   std::string *nature)
{
    for (int position : positions) {
        const std::string &text = item.fields[(size_t)position].text;
        for (unsigned char c : text) {
            if (c < 0x80)
                continue;
            std::string comment;
            for (const Field &f : item.fields)
                if (f.name == "comment")
                    comment = f.text;
            char byte[8];
            snprintf(byte, sizeof byte, "0x%02x", c);
            *nature = "ASCII (hosts reach the rules in ASCII, an international name in its "
                      "xn-- form; rule \"" + log_text(comment, LOG_TEXT_MAX) +
                      "\" holds the byte " + byte + ")";
            return position;
        }
    }
    return -1;
}
