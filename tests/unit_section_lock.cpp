/* The section locks, with real threads: readers share a section, and a
 * thread may read again while it reads (also while a writer waits) or
 * while it writes; a writer excludes every reader and every other writer,
 * so no reader ever sees half of its change; a writer waits for the
 * readers in place; and the single lock of the cache's kind stays
 * exclusive for writers and lets no new reader pass a writer that waits.
 * A writer gets through readers that overlap without a gap on a loaded
 * machine, after a bounded number of their reads, and readers that wait
 * for each other while a writer waits still go on. */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "locks.h"
#include "options.h"
#include "section.h"
#include "test_support.h"

namespace {

/* A section with two values a writer changes together. */
class PairSection : public Section {
public:
    PairSection(const char *name, int lockkind) : Section(name, lockkind) {}
    void update() override {}
    long first = 0;
    long second = 0;
};

class SectionLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *text = "<?xml version=\"1.0\"?><section>"
                           "<shared><comment>c</comment><desc>d</desc><global/></shared>"
                           "<single><comment>c</comment><desc>d</desc><global/></single>"
                           "</section>";
        ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.Parse(text));
        sectionxml = &doc;
    }
    void TearDown() override { sectionxml = nullptr; }

    tinyxml2::XMLDocument doc;
};

struct KindCase {
    const char *name;   /* the section's element */
    int lockkind;
};

const KindCase kinds[] = {
    { "shared", SECTION_RWLOCK },
    { "single", SECTION_RWLOCK_ONE },
};

/* Whether a thread of its own reads section and gives it back, however
 * long it waits for it. */
bool other_thread_reads(Section &section)
{
    bool read = false;
    std::thread other([&] {
        SectionReadGuard guard(section);
        read = true;
    });
    other.join();
    return read;
}

/* Whether thread tid of this process sleeps (state S in its stat line). */
bool thread_sleeps(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

/* Starts a thread that takes section's write lock, sets *wrote and gives
 * the lock back; returns once that thread sleeps waiting for the lock or
 * has had it already. */
std::thread writer_start(Section &section, std::atomic<bool> *wrote)
{
    std::atomic<pid_t> tid{ 0 };
    std::thread writer([&section, wrote, &tid] {
        tid = (pid_t)syscall(SYS_gettid);
        SectionWriteGuard guard(section);
        *wrote = true;
    });
    while (tid == 0)
        std::this_thread::yield();
    while (!*wrote && !thread_sleeps(tid))
        std::this_thread::yield();
    return writer;
}

/* Ends the test program, failing, when it is still alive after its time:
 * a lock that hangs fails the test instead of hanging the run. */
class Watchdog {
public:
    Watchdog(const char *what, int seconds)
        : guard([this, what, seconds] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!cond.wait_for(lock, std::chrono::seconds(seconds), [this] { return done; })) {
                  fprintf(stderr, "%s: not done after %d s\n", what, seconds);
                  fflush(stderr);
                  _exit(1);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cond.notify_all();
        guard.join();
    }

private:
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    std::thread guard;
};

/* Sleeps up to max_ns, by a fixed sequence of *seed. */
void nap(unsigned *seed, long max_ns)
{
    *seed = *seed * 1103515245u + 12345u;
    struct timespec t = { 0, (long)((*seed >> 8) % (unsigned long)max_ns) };
    nanosleep(&t, nullptr);
}

/* Readers and a writer of one section, the readers fencing themselves
 * as without membarrier; exits 0 when no reader saw half a write. */
void readers_without_membarrier()
{
    section_marks_without_membarrier();
    const int readers = 8, writes = 300;
    PairSection s("shared", SECTION_RWLOCK);
    std::atomic<bool> done{ false };
    std::atomic<long> torn{ 0 }, reads{ 0 };
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; r++)
        threads.emplace_back([&] {
            while (!done || reads < 1000) {
                SectionReadGuard guard(s);
                long seen = s.first;
                std::this_thread::yield();
                torn += s.second != seen;
                reads++;
            }
        });
    for (int i = 0; i < writes; i++) {
        SectionWriteGuard guard(s);
        s.first++;
        std::this_thread::yield();
        s.second++;
    }
    done = true;
    for (std::thread &t : threads)
        t.join();
    fprintf(stderr, "torn %ld first %ld\n", torn.load(), s.first);
    _exit(torn == 0 && s.first == writes ? 0 : 1);
}

/* A thread that writes the section it reads. */
void write_while_reading()
{
    Watchdog watchdog("WriterHoldingItsOwnReadIsAnError", 60);
    PairSection s("shared", SECTION_RWLOCK);
    SectionReadGuard guard(s);
    s.write_lock();
}

}  // namespace

/* Readers share; a held write lock keeps out readers and writers of other
 * threads; a thread's second read, and a read by the writer, are given
 * back by their own unlock; and every lock given back leaves the section
 * free. */
TEST_F(SectionLockTest, ReadersShareWritersExclude)
{
    for (const KindCase &k : kinds) {
        SCOPED_TRACE(k.name);
        PairSection s(k.name, k.lockkind);
        {
            SectionReadGuard guard(s);
            EXPECT_TRUE(test_section_lock_elsewhere(s, false));
            EXPECT_FALSE(test_section_lock_elsewhere(s, true));
        }
        {
            SectionWriteGuard guard(s);
            EXPECT_FALSE(test_section_lock_elsewhere(s, false));
            EXPECT_FALSE(test_section_lock_elsewhere(s, true));
        }
        EXPECT_TRUE(test_section_lock_elsewhere(s, true));
        if (k.lockkind == SECTION_RWLOCK) {
            SectionReadGuard outer(s);
            {
                SectionReadGuard inner(s);
            }
            EXPECT_FALSE(test_section_lock_elsewhere(s, true));
        }
        EXPECT_TRUE(test_section_lock_elsewhere(s, true));
        if (k.lockkind == SECTION_RWLOCK) {
            SectionWriteGuard guard(s);
            {
                SectionReadGuard inner(s);
                s.first = 1;
            }
            EXPECT_FALSE(test_section_lock_elsewhere(s, false));
        }
        EXPECT_TRUE(test_section_lock_elsewhere(s, false));
        struct timespec past = { 0, 0 };
        ASSERT_TRUE(s.write_lock_until(&past));
        EXPECT_FALSE(test_section_lock_elsewhere(s, false));
        s.unlock();
        EXPECT_TRUE(test_section_lock_elsewhere(s, false));
    }
}

/* Writers change two values one after the other, giving up the processor
 * in between, while many readers, reading again inside their read where
 * the kind allows it, check that they are equal: a reader let in during a
 * write, or two writers at once, would break it (and lose increments). */
TEST_F(SectionLockTest, NoReaderSeesHalfAWrite)
{
    const int readers = 8, writers = 2, writes = 200, least_reads = 100;
    for (const KindCase &k : kinds) {
        SCOPED_TRACE(k.name);
        PairSection s(k.name, k.lockkind);
        std::atomic<int> writers_left{ writers };
        std::atomic<long> torn{ 0 }, reads{ 0 };
        std::vector<std::thread> threads;
        for (int r = 0; r < readers; r++) {
            threads.emplace_back([&] {
                for (int n = 0; writers_left > 0 || n < least_reads; n++) {
                    SectionReadGuard guard(s);
                    long seen = s.first;
                    if (k.lockkind == SECTION_RWLOCK) {
                        SectionReadGuard again(s);
                        torn += s.second != seen;
                    } else {
                        torn += s.second != seen;
                    }
                    reads++;
                }
            });
        }
        for (int w = 0; w < writers; w++) {
            threads.emplace_back([&] {
                for (int i = 0; i < writes; i++) {
                    SectionWriteGuard guard(s);
                    s.first++;
                    std::this_thread::yield();
                    s.second++;
                }
                writers_left--;
            });
        }
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(0, torn.load());
        EXPECT_GE(reads.load(), (long)readers * least_reads);
        EXPECT_EQ((long)writers * writes, s.first);
        EXPECT_EQ((long)writers * writes, s.second);
    }
}

/* A writer waits while a reader holds the section. In the shared kind the
 * reader reads again while the writer waits, and other threads read too: a
 * waiting writer holds up a reader for a moment at most. The cache's kind
 * prefers the writer: no new reader gets in while it waits. Once the
 * reader is done the writer has its turn. */
TEST_F(SectionLockTest, WriterWaitsForTheReaders)
{
    for (const KindCase &k : kinds) {
        SCOPED_TRACE(k.name);
        PairSection s(k.name, k.lockkind);
        std::atomic<bool> wrote{ false };
        std::thread writer;
        {
            SectionReadGuard guard(s);
            writer = writer_start(s, &wrote);
            EXPECT_FALSE(wrote);
            if (k.lockkind == SECTION_RWLOCK) {
                SectionReadGuard again(s);
                EXPECT_TRUE(other_thread_reads(s));
                EXPECT_FALSE(wrote);
            } else {
                EXPECT_FALSE(test_section_lock_elsewhere(s, false));
            }
            EXPECT_FALSE(wrote);
        }
        writer.join();
        EXPECT_TRUE(wrote);
        EXPECT_TRUE(test_section_lock_elsewhere(s, true));
    }
}

/* Readers that overlap without a gap, on a loaded machine: each write
 * gets in after at most one read per reader for each try the writer made
 * (the readers waiting at the gate when a try runs out), plus the reads
 * under way when it came (a reader inside may leave and come in once more
 * before the gate closes). Counted against the writer's own tries, the
 * bound holds however slow the machine is. */
TEST_F(SectionLockTest, WriterPassesReadersThatNeverStop)
{
    const int readers = 16, writes = 40;
    Watchdog watchdog("WriterPassesReadersThatNeverStop", 300);
    TestBusySystem busy;
    PairSection s("shared", SECTION_RWLOCK);
    std::atomic<bool> stop{ false };
    std::atomic<long> reads{ 0 }, torn{ 0 };
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; r++)
        threads.emplace_back([&, r] {
            unsigned seed = (unsigned)r * 7919u + 1;
            while (!stop) {
                SectionReadGuard guard(s);
                torn += s.first != s.second;
                reads++;
                nap(&seed, 30000000);
            }
        });
    for (int i = 0; i < writes; i++) {
        long before = reads;
        unsigned long tries_before = s.write_tries();
        {
            SectionWriteGuard guard(s);
            long passed = reads - before;
            long tries = (long)(s.write_tries() - tries_before);
            EXPECT_GE(tries, 1);
            EXPECT_LE(passed, readers * (tries + 1)) << "reads that passed one waiting writer in " << tries
                                                     << " tries";
            s.first++;
            std::this_thread::yield();
            s.second++;
        }
        struct timespec gap = { 0, 2000000 };
        nanosleep(&gap, nullptr);
    }
    stop = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0, torn.load());
    EXPECT_EQ(writes, s.first);
}

/* A thread that reads a section and asks to write it would wait for its
 * own read for ever: it is a programming error, stopped at once. */
TEST_F(SectionLockTest, WriterHoldingItsOwnReadIsAnError)
{
    EXPECT_DEATH(write_while_reading(), "ASSERTION");
}

/* Where the system has no membarrier, each reader fences itself: readers
 * and writers still exclude each other (run in a child of its own, so the
 * rest of the program keeps membarrier). */
TEST_F(SectionLockTest, ReadersWithoutMembarrierStillExcludeWriters)
{
    EXPECT_EXIT(readers_without_membarrier(), ::testing::ExitedWithCode(0), "torn 0 first 300");
}

/* The sharded lock of the statistics groups: readers on every processor
 * that never stop, the way counting workers read it, let a writer through
 * after at most one read per reader for each of its tries (plus those
 * under way), and no reader is inside while it writes. */
TEST(ShardedRwlockTest, WriterPassesReadersThatNeverStop)
{
    const int readers = 16, writes = 40;
    Watchdog watchdog("ShardedRwlockTest.WriterPassesReadersThatNeverStop", 300);
    TestBusySystem busy;
    ShardedRwlock lock;
    std::atomic<bool> stop{ false };
    std::atomic<long> reads{ 0 }, inside{ 0 }, overlapped{ 0 };
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; r++)
        threads.emplace_back([&, r] {
            unsigned seed = (unsigned)r * 7919u + 1;
            while (!stop) {
                ShardedReadGuard guard(&lock);
                inside++;
                reads++;
                nap(&seed, 30000000);
                inside--;
            }
        });
    for (int i = 0; i < writes; i++) {
        long before = reads;
        unsigned long tries_before = lock.write_tries();
        {
            ShardedWriteGuard guard(&lock);
            long passed = reads - before;
            long tries = (long)(lock.write_tries() - tries_before);
            overlapped += inside.load() != 0;
            EXPECT_GE(tries, 1);
            EXPECT_LE(passed, readers * (tries + 1)) << "reads that passed one waiting writer in " << tries
                                                     << " tries";
        }
        struct timespec gap = { 0, 2000000 };
        nanosleep(&gap, nullptr);
    }
    stop = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0, overlapped.load());
}

/* Two readers hand the section on: each waits, inside, until the other is
 * inside too, so there is never a moment without a reader, and the one
 * coming in is what the one inside waits for. A writer that held the
 * newcomer out until it had the section would wait for ever on the reader
 * inside, and that reader on the newcomer. The hand-overs must all happen
 * while the writer keeps trying, and the writer gets its turn once they
 * end. */
TEST_F(SectionLockTest, ReadersWaitingForEachOtherGoOnWhileAWriterWaits)
{
    const int rounds = 40;
    Watchdog watchdog("ReadersWaitingForEachOtherGoOnWhileAWriterWaits", 300);
    PairSection s("shared", SECTION_RWLOCK);
    std::atomic<int> inside{ -1 };   /* the last round whose reader came in */
    std::atomic<bool> relay_done{ false };
    std::atomic<long> writes{ 0 }, writes_after{ 0 };
    auto relay = [&](int first) {
        for (int round = first; round < rounds; round += 2) {
            while (inside.load() != round - 1)
                std::this_thread::yield();
            SectionReadGuard guard(s);
            inside = round;
            while (round + 1 < rounds && inside.load() == round)
                std::this_thread::yield();
        }
    };
    std::thread writer([&] {
        for (;;) {
            bool after = relay_done;
            {
                SectionWriteGuard guard(s);
                s.first++;
                s.second++;
            }
            writes++;
            if (after) {
                writes_after++;
                return;
            }
        }
    });
    std::thread even(relay, 0), odd(relay, 1);
    even.join();
    odd.join();
    relay_done = true;
    writer.join();
    EXPECT_EQ(rounds - 1, inside.load());
    EXPECT_EQ(1, writes_after.load());
    EXPECT_EQ(writes.load(), s.first);
}

/* A daemon that detaches forks after its sections exist: in the child the
 * writers must still keep out the readers of the shared kind, whose reads
 * rely on the writers' barrier reaching every thread of the process. The
 * child runs readers against a writer and reports by its exit status. */
TEST_F(SectionLockTest, WritersExcludeReadersAfterAFork)
{
    PairSection s("shared", SECTION_RWLOCK);
    {
        SectionReadGuard before(s);   /* the parent's own thread has read it */
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<bool> writing{ true };
        std::atomic<long> torn{ 0 };
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; r++)
            readers.emplace_back([&] {
                while (writing) {
                    SectionReadGuard guard(s);
                    torn += s.first != s.second;
                }
            });
        for (int i = 0; i < 100; i++) {
            SectionWriteGuard guard(s);
            s.first++;
            std::this_thread::yield();
            s.second++;
        }
        writing = false;
        for (std::thread &t : readers)
            t.join();
        _exit(torn == 0 && s.first == 100 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
}
