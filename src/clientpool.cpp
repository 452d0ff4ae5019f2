/*
 * The client pool. Idle client connections cost a worker thread each if
 * the worker waits on them, so they wait here instead, and a worker gets a
 * connection only once its client has sent a whole request header. Clients
 * that hang up, or stay silent past the general rule's time-outs, are
 * closed. The pool is three rooms, each owning its part:
 *
 *   - the waiter (this file): the epoll set of idle clients and the
 *     entries. One thread (Poll, Cycle) waits on the set, reads what each
 *     client sends, closes those past their time once a second, and hands
 *     whole requests to workers; a worker between two requests may take a
 *     ready event from the set without waiting (Take), through the same
 *     path and locks, so under load it goes from client to client without
 *     a hand-over. Every change of an entry's state is ClientPool::move;
 *     the states and their transitions are listed at clientpool_state.
 *   - the watcher of awaited server answers (answerwatch.cpp): the watches
 *     of server descriptors in the same epoll set, which name the entry
 *     awaiting each; an event of one is handed back here (server_event)
 *     to resume its request.
 *   - the worker-start policy (workerstart.cpp): whether a whole request
 *     that no parked worker takes starts a worker, from the daemon's own
 *     state.
 *
 * Each connection is registered once, when first added, for
 * edge-triggered events: an event tells that input came since the last
 * one. An entry lives as long as its connection. A thread that takes an
 * event takes the entry out of the list, reads everything there is, and
 * either hands it over, closes it, or lists it again. An event for an
 * entry that is out marks it unread instead: whoever lists it again reads
 * first, so input that came while a worker served never waits for an
 * event that will not come. A worker thus gives a kept-alive client back
 * without a system call; one whose client keeps sending while out (a
 * tunnel, an upload) has its events stopped until it is given back. A
 * wake-up costs the clients that sent something, never a pass over all of
 * them; the time-outs are looked at once a second.
 *
 * The list may change while the poller waits: Add inserts, and Clean, run
 * by any thread when descriptors run out, closes everything listed. So an
 * event names its entry by a serial number given at the first Add, never
 * by position or descriptor: an entry closed meanwhile is simply absent
 * (net_close has the pool forget it before the descriptor is closed), and
 * a descriptor number reused by a new connection cannot be mistaken for
 * the old one. Listing, taking out and changing a registration happen
 * under the lock of the entry's shard, so they never touch a descriptor
 * that is closed, and an event raised meanwhile finds the entry in a
 * known state; hand-overs and closes run after the lock is released. The
 * list is cut into shards by serial, each with its own mutex: a worker
 * giving its client back locks one shard, and so does one taking a ready
 * client, so a thousand workers do not queue on one lock.
 */
#include "clientpool.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "answerwatch.h"
#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "locks.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "options.h"
#include "perflog.h"
#include "socket.h"
#include "workerstart.h"

/* Closing at least this many pooled clients in one cycle returns freed
 * memory to the system. */
#define CLIENTPOOL_TRIM_CLOSES 64
/* Events taken from the epoll set per wait. */
#define CLIENTPOOL_EVENTS 256
/* The poller waits at most this long, so time-outs are seen each second. */
#define CLIENTPOOL_WAIT_MS 1000
/* The event data of the wake pipe; entries' serials start at 1, and a
 * watched server descriptor's events carry ANSWERWATCH_EVENT. */
#define CLIENTPOOL_WAKE 0
/* The longest a whole request waits for a slot when every slot is taken,
 * and how often the hand-over is retried meanwhile. */
#define CLIENTPOOL_SLOT_WAIT_MS 2000
#define CLIENTPOOL_SLOT_RETRY_MS 5

static time_t clientpool_default_clock();
static bool clientpool_expired(const clientpool_t *e, time_t now);
static void clientpool_table_full(CONNECTION_T *conn);
static void clientpool_stat_cycle(int listed, int arrivals);
static void clientpool_stat_threading_errors(int errors);

static time_t clientpool_default_clock()
{
    return time(nullptr);
}

/* The performance log's gauge clients_in_pool and its counters
 * connections_handled and threading_error. */
static void clientpool_stat_cycle(int listed, int arrivals)
{
    if (!performance_log)
        return;
    performance_log->set_clients_in_pool((uint64_t)std::max(listed, 0));
    if (arrivals > 0)
        performance_log->set_connections_handled((uint64_t)arrivals);
}

static void clientpool_stat_threading_errors(int errors)
{
    if (performance_log && errors > 0)
        performance_log->set_threading_error((uint64_t)errors);
}

/* True when an entry has waited its time: the general rule's timeout
 * before its first request, keeptimeout after; once a request has begun,
 * timeout from its first bytes. */
static bool clientpool_expired(const clientpool_t *e, time_t now)
{
    CONNECTION_T *conn = e->conn;
    int limit = 60;
    bool header = e->header_started != 0 || conn->requests == 0;
    if (general_section)
        limit = header ? general_section->timeout_get(conn) : general_section->keeptimeout_get(conn);
    return now - (e->header_started != 0 ? e->header_started : e->added) >= limit;
}

bool clientpool_header_whole(const char *bytes, int64_t from, int64_t len)
{
    if (len >= HEADER_BLOCK_MAX)
        return true;
    for (int64_t i = std::max<int64_t>(from, 0); i < len; i++) {
        if (bytes[i] != '\n')
            continue;
        if ((i + 1 < len && bytes[i + 1] == '\n') ||
            (i + 2 < len && bytes[i + 1] == '\r' && bytes[i + 2] == '\n'))
            return true;
    }
    return false;
}

/* Takes what the client of e has sent (input: an event or a mark said
 * so) into its read buffer: everything there is, as an event announces
 * only what came after the last one. Returns 1 when a whole request header
 * is buffered (or more than a header may hold: the worker refuses it), 0
 * while it is not, -1 when the client closed or failed before it was.
 * *more tells that a read stopped with the buffer full, so more may wait
 * that no event will announce. Blank lines before the request line are
 * dropped, as the header reader would. */
int ClientPool::gather(clientpool_t *e, bool input, bool *more)
{
    Socket *s = e->conn->client;
    *more = false;
    for (;;) {
        int64_t n = 1;
        if (input) {
            n = s->ReadNow(nullptr, -1, true);
            *more = n > 0 && s->read_length >= s->read_capacity;
        }
        while (s->read_length > 0 && (s->read_buffer[0] == '\n' ||
                                      (s->read_length > 1 && s->read_buffer[0] == '\r' && s->read_buffer[1] == '\n'))) {
            (void)s->GetLine(nullptr, -1, 0);
            e->header_scanned = 0;
        }
        /* The search resumes a little before where the last one stopped,
         * so each byte is looked at about once. */
        if (request_whole(s->read_buffer, std::max<int64_t>(e->header_scanned - 2, 0), s->read_length))
            return 1;
        e->header_scanned = s->read_length;
        if (!input || n == SOCKET_WOULD_BLOCK || (n < 0 && errno == ENOBUFS))
            return 0;
        if (n <= 0)
            return -1;   /* closed or failed with the header not whole */
    }
}

/* What becomes of e, READING and this thread's, after reading what its
 * client sent (input: an event or a mark said so): 1 its request is whole
 * (the connection is the caller's to queue for a worker or serve; e stays
 * READING), 0 it waits for more (listed again, keeping its times), -1 it
 * is to be closed (by the caller: net_close has the pool forget e). */
int ClientPool::settle(clientpool_t *e, bool input, time_t now)
{
    for (;;) {
        bool more = false;
        int state = e->conn->client ? gather(e, input, &more) : -1;
        if (state > 0 && more) {
            MutexGuard guard(&shard_of(e->serial).lock);
            mark_unread(e);
        }
        if (state > 0)
            connection_request_read(e->conn);   /* read: counted until recorded */
        if (state != 0)
            return state;
        if (e->header_started == 0 && e->conn->client->read_length > 0)
            e->header_started = now;
        if (e->header_started != 0 && clientpool_expired(e, now)) {
            /* A client trickling its header is held to the deadline of
             * its first bytes. */
            putlog(LOG_WARNING, "request: timeout waiting for header from %s", e->conn->ip ? e->conn->ip : "");
            return -1;
        }
        int error = 0;
        relist_result listed_again = relist(e, &error);
        if (listed_again == RELISTED)
            return 0;
        if (listed_again == RELIST_UNWATCHED) {
            watch_failed(error, true);   /* no lock held; the caller closes it */
            return -1;
        }
        input = true;   /* more came meanwhile: read it before waiting */
    }
}

/* Whether an entry may go from one state to another: the transitions
 * listed at clientpool_state. */
static bool clientpool_move_allowed(clientpool_state from, clientpool_state to)
{
    if (to == CP_NONE)
        return true;
    switch (from) {
    case CP_NONE:
        return to == CP_LISTED;
    case CP_LISTED:
        return to == CP_READING;
    case CP_READING:
        return to == CP_LISTED || to == CP_QUEUED || to == CP_WORKING;
    case CP_QUEUED:
        return to == CP_WORKING;
    case CP_WORKING:
        return to == CP_LISTED || to == CP_READING || to == CP_AWAITING;
    case CP_AWAITING:
        return to == CP_QUEUED;
    case CP_STATES:
        break;
    }
    return false;
}

void ClientPool::move(clientpool_t *e, clientpool_state to)
{
    clientpool_state from = e->state.load(std::memory_order_relaxed);
    ASSERT(clientpool_move_allowed(from, to));
    /* The pool's states hold only entries whose events are on. */
    ASSERT((to != CP_LISTED && to != CP_AWAITING) || e->input == CI_WATCHED);
    if (from != CP_NONE)
        counts[from].n.fetch_sub(1, std::memory_order_relaxed);
    if (to != CP_NONE)
        counts[to].n.fetch_add(1, std::memory_order_relaxed);
    if (to != CP_AWAITING)
        e->server_key = 0;
    e->state.store(to, std::memory_order_relaxed);
}

/* Whether an entry's input mark may go from one value to another: the
 * steps listed at clientpool_input. */
static bool clientpool_mark_allowed(clientpool_input from, clientpool_input to)
{
    switch (from) {
    case CI_WATCHED:
        return to == CI_UNREAD;
    case CI_UNREAD:
        return to == CI_STOPPED_UNREAD || to == CI_WATCHED;
    case CI_STOPPED_UNREAD:
        return to == CI_STOPPED;
    case CI_STOPPED:
        return to == CI_STOPPED_UNREAD || to == CI_WATCHED;
    }
    return false;
}

void ClientPool::mark(clientpool_t *e, clientpool_input to)
{
    ASSERT(clientpool_mark_allowed(e->input, to));
    e->input = to;
}

/* Under e's shard lock, e out: input waits that no event will announce. */
void ClientPool::mark_unread(clientpool_t *e)
{
    if (e->input == CI_WATCHED)
        mark(e, CI_UNREAD);
    else if (e->input == CI_STOPPED)
        mark(e, CI_STOPPED_UNREAD);
}

/* Lists e, READING or WORKING and this thread's, again:
 * RELIST_READ_FIRST, leaving it READING, when it is marked unread (the
 * mark is taken: the caller reads first); RELIST_UNWATCHED, leaving it as
 * it is with the error in *error, when its descriptor could not be
 * watched again (the caller closes it). */
ClientPool::relist_result ClientPool::relist(clientpool_t *e, int *error)
{
    Shard &shard = shard_of(e->serial);
    MutexGuard guard(&shard.lock);
    if (e->input == CI_UNREAD || e->input == CI_STOPPED_UNREAD) {
        mark(e, e->input == CI_UNREAD ? CI_WATCHED : CI_STOPPED);
        if (e->state.load(std::memory_order_relaxed) != CP_READING)
            move(e, CP_READING);
        return RELIST_READ_FIRST;
    }
    /* Watched again: input that came meanwhile raises an event. */
    if (e->input == CI_STOPPED) {
        if ((*error = watch(e, EPOLLIN | EPOLLRDHUP | EPOLLET, EPOLL_CTL_MOD)) != 0)
            return RELIST_UNWATCHED;
        mark(e, CI_WATCHED);
    }
    move(e, CP_LISTED);
    e->order = next_order.fetch_add(1, std::memory_order_relaxed);
    return RELISTED;
}

/* A worker's connection given back: listed again, or read first when its
 * client sent while it was out (true when its request is whole: the
 * connection stays the caller's, READING), or closed when it cannot be
 * watched. */
bool ClientPool::list_again(clientpool_t *e, time_t now)
{
    int error = 0;
    switch (relist(e, &error)) {
    case RELISTED:
        return false;
    case RELIST_READ_FIRST:
        return settle_here(e, now);
    case RELIST_UNWATCHED:
        close_here(e->conn);
        watch_failed(error, true);
        return false;
    }
    return false;
}

/* Closes conn on a thread outside the poller; a thread outside the thread
 * table (a test's) logs untagged. */
void ClientPool::close_here(CONNECTION_T *conn)
{
    unsigned own = 0;
    if (worker_tag_get(&own))
        worker_tag_set(conn->clientid);
    net_close(conn);
}

/* settle for a thread outside the poller, reading at once: true when the
 * request is whole (the connection is the caller's, READING), false when
 * e was listed again or its connection closed. */
bool ClientPool::settle_here(clientpool_t *e, time_t now)
{
    CONNECTION_T *conn = e->conn;
    int state = settle(e, true, now);
    if (state < 0)
        close_here(conn);
    return state > 0;
}

clientpool_t *ClientPool::unlist(uint64_t serial, uint32_t events, CONNECTION_T **resumed)
{
    if (serial & ANSWERWATCH_EVENT) {
        /* A watched server's: nothing is listed. */
        *resumed = server_event(serial & ~ANSWERWATCH_EVENT, (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
        return nullptr;
    }
    int error = 0;
    {
        Shard &shard = shard_of(serial);
        MutexGuard guard(&shard.lock);
        auto it = shard.entries.find(serial);
        if (it == shard.entries.end())
            return nullptr;
        clientpool_t *e = it->second;
        clientpool_state state = e->state.load(std::memory_order_relaxed);
        if (state == CP_LISTED) {
            move(e, CP_READING);   /* the taker reads */
            return e;
        }
        /* Out: whoever lists it again reads first. A second event while
         * out (a tunnel, an upload) stops its events until then: the
         * worker reads that input itself (when they cannot be stopped,
         * they go on coming, each only marking it again). A client that
         * sends or hangs up while its request waits for the server: the
         * request goes back to a worker, whose wait watches the client as
         * well. */
        if (e->input == CI_UNREAD && (error = watch(e, EPOLLET, EPOLL_CTL_MOD)) == 0)
            mark(e, CI_STOPPED_UNREAD);
        else if (state == CP_AWAITING)
            *resumed = wake_locked(e, false);
        mark_unread(e);
    }
    if (error)
        watch_failed(error, false);   /* nothing closed: the worker has it */
    return nullptr;
}

CONNECTION_T *ClientPool::wake_locked(clientpool_t *e, bool by_server)
{
    if (!by_server)
        answerwatch_release(e->server_key, e->serial);
    move(e, CP_QUEUED);
    e->resume = true;
    return e->conn;
}

CONNECTION_T *ClientPool::wake_awaiting(uint64_t serial, uint64_t key)
{
    Shard &shard = shard_of(serial);
    MutexGuard guard(&shard.lock);
    auto it = shard.entries.find(serial);
    if (it == shard.entries.end() || it->second->state.load(std::memory_order_relaxed) != CP_AWAITING ||
        it->second->server_key != key)
        return nullptr;
    return wake_locked(it->second, true);
}

CONNECTION_T *ClientPool::server_event(uint64_t key, bool hangup)
{
    uint64_t serial = answerwatch_event(this, key, hangup);
    if (!serial)
        return nullptr;
    CONNECTION_T *resumed = wake_awaiting(serial, key);
    if (!resumed)
        answerwatch_unclaimed(key);   /* its wait ended another way meanwhile */
    return resumed;
}

bool ClientPool::AwaitAnswer(CONNECTION_T *conn)
{
    clientpool_t *e = conn ? conn->pool_entry : nullptr;
    Socket *server = conn ? conn->server : nullptr;
    if (!e || conn->pool != this || !server || server->fd < 0 || e->answer_deadline_ms <= 0)
        return false;
    Shard &shard = shard_of(e->serial);
    MutexGuard guard(&shard.lock);
    /* Input of the client's that raised its event already raises no
     * other: its worker's own wait must see it. An event of the server's
     * from now on waits for this shard's lock to wake e. Once the stop
     * cuts, the worker waits itself and is cut there; read under the
     * lock the cut's sweep takes, so an entry that begins awaiting just
     * as the cut starts is in that sweep. */
    if (e->state.load(std::memory_order_relaxed) != CP_WORKING || e->input != CI_WATCHED ||
        answers_cut.load(std::memory_order_relaxed) ||
        answerwatch_begin(epfd, this, server, e->serial) != AW_WATCHING)
        return false;
    e->added = clock();   /* shown on the connections page from now */
    e->server_key = server->watch_key;
    move(e, CP_AWAITING);
    return true;
}

clientpool_t *ClientPool::unlist_buffered(uint64_t serial, bool *input)
{
    Shard &shard = shard_of(serial);
    MutexGuard guard(&shard.lock);
    auto it = shard.entries.find(serial);
    if (it == shard.entries.end() || it->second->state.load(std::memory_order_relaxed) != CP_LISTED)
        return nullptr;   /* gone, or taken by an event meanwhile */
    clientpool_t *e = it->second;
    /* A listed entry carries no unread mark: only what is buffered is
     * looked at; input that comes raises an event of its own. */
    *input = false;
    move(e, CP_READING);
    return e;
}

bool ClientPool::waiting_pop(slot_wait_t *w)
{
    MutexGuard guard(&waiting_lock);
    if (slot_waiting.empty())
        return false;
    *w = slot_waiting.front();
    slot_waiting.pop_front();
    waiting_count.store((int)slot_waiting.size(), std::memory_order_relaxed);
    return true;
}

CONNECTION_T *ClientPool::Take()
{
    slot_wait_t w;
    if (waiting_count.load(std::memory_order_relaxed) > 0 && waiting_pop(&w)) {
        taken_ms.store(monotonic_ms(), std::memory_order_relaxed);
        return working(w.conn);
    }
    /* A few looks: an event may be the wake pipe's (the poller's, left
     * for it) or an entry's that is gone, or a header not whole yet. */
    for (int look = 0; look < 4; look++) {
        struct epoll_event ev;
        if (epoll_wait(epfd, &ev, 1, 0) != 1)
            return nullptr;
        uint64_t serial = ev.data.u64;
        if (serial == CLIENTPOOL_WAKE)
            continue;
        CONNECTION_T *resumed = nullptr;
        clientpool_t *e = unlist(serial, ev.events, &resumed);
        if (resumed)
            return working(resumed);   /* its wait for the answer ended: the request goes on here */
        if (!e)
            continue;   /* out, or closed by Clean or a sweep meanwhile */
        if (settle_here(e, clock()))
            return working(e->conn);
    }
    return nullptr;
}

/* The records of a request read that no worker took up: one that awaited
 * its answer (resume) as it stands, a new one with its request line's
 * method and target and no status. */
static void clientpool_record_unserved(CONNECTION_T *conn)
{
    if (!(conn->pool_entry && conn->pool_entry->resume)) {
        /* Never parsed: the method and target of its request line. */
        conn->logentry.Reset();
        const Socket *s = conn->client;
        const char *line = s ? s->read_buffer : nullptr;
        int64_t len = s ? s->read_length : 0;
        int64_t end = 0;
        while (end < len && line[end] != '\n' && line[end] != '\r')
            end++;
        int64_t gap = 0;
        while (gap < end && line[gap] != ' ')
            gap++;
        conn->logentry.method.assign(line ? line : "", (size_t)gap);
        int64_t target = gap < end ? gap + 1 : end, target_end = target;
        while (target_end < end && line[target_end] != ' ')
            target_end++;
        if (target_end > target)
            conn->logentry.url.assign(line + target, (size_t)(target_end - target));
        if (conn->logentry.method.empty())
            conn->logentry.method = "-";
    }
    conn->logentry.WriteOnce();
    connection_request_recorded(conn);
}

/* A connection that found no worker slot: recorded and closed, with one
 * line a second however many there are. */
static void clientpool_table_full(CONNECTION_T *conn)
{
    static LOG_RATE rate;
    long long suppressed = 0;
    if (log_rate_allow(&rate, &suppressed))
        putlog(LOG_ERROR, "[IP:%s] no free worker (thread table full), connection closed "
                          "(%lld more since the last report)",
               conn->ip ? conn->ip : "", suppressed);
    clientpool_record_unserved(conn);
    net_close(conn);
}

ClientPool::ClientPool()
    : clock(clientpool_default_clock), request_whole(clientpool_header_whole), control(epoll_ctl), next_serial(1),
      new_client(0), last_sweep(0)
{
    cpus = worker_start_cpus();
    if (pipe2(wakepipe, O_NONBLOCK | O_CLOEXEC) != 0)
        fatal_error("src/clientpool", __LINE__, "ClientPool", "[system: pipe:%d:%s], wake pipe not made",
                    errno, strerror(errno));
    epfd = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u64 = CLIENTPOOL_WAKE;
    if (epfd < 0 || epoll_ctl(epfd, EPOLL_CTL_ADD, wakepipe[0], &ev) != 0)
        fatal_error("src/clientpool", __LINE__, "ClientPool", "[system: epoll:%d:%s], poll set not made",
                    errno, strerror(errno));
}

ClientPool::~ClientPool()
{
    for (Shard &shard : shards) {
        for (auto &kv : shard.entries) {
            /* Every connection it knows outlives it here, whoever has it:
             * none keeps a pointer to a freed entry. */
            clientpool_t *e = kv.second;
            if (e->state.load(std::memory_order_relaxed) == CP_AWAITING)
                answerwatch_release(e->server_key, e->serial);
            e->conn->pool = nullptr;
            e->conn->pool_entry = nullptr;
            delete e;
        }
        shard.entries.clear();
    }
    close(epfd);
    close(wakepipe[0]);
    close(wakepipe[1]);
}

/* Registers e's descriptor (op EPOLL_CTL_ADD) or changes what it is
 * watched for (EPOLL_CTL_MOD). The caller holds the lock of e's shard, or
 * owns e and it is not in the list yet. Returns 0, or the error when the
 * descriptor cannot be watched: the caller, once it holds no shard lock,
 * closes the connection and calls watch_failed. */
int ClientPool::watch(clientpool_t *e, uint32_t events, int op)
{
    struct epoll_event ev {};
    ev.events = events;
    ev.data.u64 = e->serial;
    if (e->fd < 0)
        return EBADF;
    return control(epfd, op, e->fd, &ev) == 0 ? 0 : errno;
}

/* After a failed registration, with no shard lock held (relieving the
 * descriptor shortage cleans every shard): closed names the connection
 * closed for it. */
void ClientPool::watch_failed(int error, bool closed)
{
    if (closed) {
        static LOG_RATE rate;
        long long suppressed = 0;
        if (log_rate_allow(&rate, &suppressed))
            putlog(LOG_ERROR, "[system: epoll_ctl:%d:%s], in %s, client not watched, connection closed "
                              "(%lld more since the last report)",
                   error, strerror(error), "ClientPool", suppressed);
    }
    if (error == ENOMEM || error == ENOSPC)
        fd_failure();
}

void ClientPool::Add(CONNECTION_T *conn)
{
    if (!conn)
        return;
    if (conn->pool_entry) {
        /* Known already: listed again, as GiveBack does, but a request
         * its client sent meanwhile waits for a worker in the queue. */
        clientpool_t *e = conn->pool_entry;
        Socket *s = conn->client;
        e->added = clock();
        e->header_started = s && s->read_length > 0 ? e->added : 0;
        e->header_scanned = 0;
        if (e->header_started != 0 && e->state.load(std::memory_order_relaxed) != CP_READING)
            move(e, CP_READING);   /* its owner's move: read here */
        if (e->header_started == 0 ? list_again(e, e->added) : settle_here(e, e->added)) {
            move(e, CP_QUEUED);
            {
                MutexGuard guard(&waiting_lock);
                slot_waiting.push_front({ conn, monotonic_ms() });
                waiting_count.store((int)slot_waiting.size(), std::memory_order_relaxed);
            }
            Wakeup();
        }
        return;
    }
    clientpool_t *e = new clientpool_t(conn);   /* CP_NONE: listed below, once watched */
    e->added = clock();
    Socket *s = conn->client;
    bool started = s && s->read_length > 0;
    e->header_started = started ? e->added : 0;
    e->fd = s ? s->fd : -1;
    e->serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    e->order = next_order.fetch_add(1, std::memory_order_relaxed);
    if (conn->requests == 0)
        new_client.fetch_add(1, std::memory_order_relaxed);
    int error;
    {
        Shard &shard = shard_of(e->serial);
        MutexGuard guard(&shard.lock);
        /* Input there already raises an event at once. */
        error = watch(e, EPOLLIN | EPOLLRDHUP | EPOLLET, EPOLL_CTL_ADD);
        if (!error) {
            shard.entries.emplace(e->serial, e);
            move(e, CP_LISTED);
            conn->pool = this;
            conn->pool_entry = e;
        }
    }
    if (error) {
        delete e;   /* never reachable from conn */
        net_close(conn);
        watch_failed(error, true);
        return;
    }
    if (started) {
        /* Bytes read already raise no event: the next cycle looks at
         * them. */
        {
            MutexGuard guard(&buffered_lock);
            buffered.push_back(e->serial);
            buffered_any.store(true, std::memory_order_relaxed);
        }
        Wakeup();
    }
}

CONNECTION_T *ClientPool::GiveBack(CONNECTION_T *conn)
{
    clientpool_t *e = conn ? conn->pool_entry : nullptr;
    if (!e || conn->pool != this || (conn->client && conn->client->read_length > 0)) {
        Add(conn);
        return Take();
    }
    e->added = clock();
    e->header_started = 0;
    e->header_scanned = 0;
    /* When its client sent while it was served, read here, as the poller
     * would, and served at once when its request is whole. */
    return list_again(e, e->added) ? working(conn) : Take();
}

void ClientPool::Forget(CONNECTION_T *conn)
{
    clientpool_t *e = conn->pool_entry;
    if (!e)
        return;
    {
        Shard &shard = shard_of(e->serial);
        MutexGuard guard(&shard.lock);
        shard.entries.erase(e->serial);
        if (e->state.load(std::memory_order_relaxed) == CP_AWAITING)
            answerwatch_release(e->server_key, e->serial);
        move(e, CP_NONE);
    }
    conn->pool = nullptr;
    conn->pool_entry = nullptr;
    delete e;
}

void clientpool_forget(CONNECTION_T *conn)
{
    if (conn && conn->pool)
        conn->pool->Forget(conn);
}

CONNECTION_T *ClientPool::working(CONNECTION_T *conn)
{
    /* Its owner's move: the thread that took it from the queue or read it
     * is the worker, or hands it to the worker, which alone changes it
     * from now. */
    clientpool_t *e = conn->pool_entry;
    if (e && e->state.load(std::memory_order_relaxed) != CP_WORKING)
        move(e, CP_WORKING);
    return conn;
}

bool clientpool_work(CONNECTION_T *conn)
{
    clientpool_t *e = conn ? conn->pool_entry : nullptr;
    if (!e)
        return false;
    (void)conn->pool->working(conn);
    bool resume = e->resume;
    e->resume = false;
    return resume;
}

int64_t clientpool_answer_deadline(const CONNECTION_T *conn)
{
    return conn && conn->pool_entry ? conn->pool_entry->answer_deadline_ms : 0;
}

void clientpool_set_answer_deadline(CONNECTION_T *conn, int64_t deadline_ms)
{
    ASSERT(conn->pool_entry != nullptr);
    if (conn->pool_entry)
        conn->pool_entry->answer_deadline_ms = deadline_ms;
}

void ClientPool::Wakeup()
{
    const char byte = 0;
    /* A full pipe already holds a wake-up. */
    ssize_t w = write(wakepipe[1], &byte, 1);
    (void)w;
}

void ClientPool::Clean()
{
    putlog(LOG_DEBUG, "client pool: load shedding");
    std::vector<std::pair<uint64_t, CONNECTION_T *>> gone;
    for (Shard &shard : shards) {
        MutexGuard guard(&shard.lock);
        for (auto &kv : shard.entries) {
            clientpool_t *e = kv.second;
            if (e->state.load(std::memory_order_relaxed) != CP_LISTED)
                continue;   /* not the pool's to close, or awaiting its answer */
            move(e, CP_READING);   /* this thread's, to close */
            gone.emplace_back(e->order, e->conn);
        }
    }
    {
        MutexGuard guard(&buffered_lock);
        buffered.clear();
    }
    /* Closed in the order they were listed. */
    std::sort(gone.begin(), gone.end());
    unsigned own = 0;
    bool tagged = worker_tag_get(&own);
    for (auto &kv : gone) {
        if (tagged)
            worker_tag_set(kv.second->clientid);
        /* Closing the descriptor takes it out of the epoll set. */
        net_close(kv.second);
    }
    if (tagged)
        worker_tag_set(own);
    Wakeup();
}

int ClientPool::CutAwaiting()
{
    answers_cut.store(true);
    Wakeup();
    return Count(CP_AWAITING);
}

int ClientPool::Size()
{
    return Count(CP_LISTED);
}

int ClientPool::Count(clientpool_state state) const
{
    return state > CP_NONE && state < CP_STATES ? std::max(counts[state].n.load(std::memory_order_relaxed), 0) : 0;
}

void ClientPool::Cycle()
{
    bool woken = collect_events();
    time_t now = clock();
    take_buffered();
    sweep(now);
    int listed_now = Size();
    clientpool_stat_cycle(listed_now, new_client.exchange(0, std::memory_order_relaxed));
    if (woken)
        drain_wakeups(listed_now);
    settle_arrivals(now);
    dispatch();
}

/* The cycle's first step: waits for events (not at all while added bytes
 * wait to be looked at, briefly while requests wait for a slot) and takes
 * the entries they name out of the list (arrivals), or the requests whose
 * wait for an answer they end (for a worker). True when the wake pipe was
 * among them. The cycle's lists are cleared here: kept from cycle to
 * cycle, a cycle allocates nothing. */
bool ClientPool::collect_events()
{
    struct epoll_event events[CLIENTPOOL_EVENTS];
    bool pending = buffered_any.load(std::memory_order_relaxed);
    int wait_ms = pending ? 0
                  : waiting_count.load(std::memory_order_relaxed) == 0 ? CLIENTPOOL_WAIT_MS
                                                                       : CLIENTPOOL_SLOT_RETRY_MS;
    int r = epoll_wait(epfd, events, CLIENTPOOL_EVENTS, wait_ms);
    if (r < 0) {
        if (errno != EINTR) {
            putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, client pool poll failed, socket unavailable", errno,
                   strerror(errno), "Poll");
            fd_failure();
        }
        r = 0;
    }
    cycle_arrived.clear();
    cycle_arrived_input.clear();
    cycle_handover.clear();
    cycle_closing.clear();
    cycle_expired.clear();
    bool woken = false;
    for (int i = 0; i < r; i++) {
        /* Copied out: the event structure is packed on some machines. */
        uint64_t serial = events[i].data.u64;
        uint32_t flags = events[i].events;
        if (serial == CLIENTPOOL_WAKE) {
            woken = true;
            continue;
        }
        /* A request whose answer has begun, or whose client sent or hung
         * up while it waited, goes to a worker like a whole request. */
        CONNECTION_T *resumed = nullptr;
        clientpool_t *e = unlist(serial, flags, &resumed);
        if (resumed)
            cycle_handover.push_back(resumed);
        if (!e)
            continue;   /* closed by Clean, or taken by a worker, meanwhile */
        cycle_arrived.push_back(e);
        cycle_arrived_input.push_back(true);
    }
    return woken;
}

/* Takes the entries added with bytes already read out of the list, to be
 * looked at with the arrivals. */
void ClientPool::take_buffered()
{
    if (!buffered_any.load(std::memory_order_relaxed))
        return;
    std::vector<uint64_t> serials;
    {
        MutexGuard guard(&buffered_lock);
        serials.swap(buffered);
        buffered_any.store(false, std::memory_order_relaxed);
    }
    for (uint64_t serial : serials) {
        bool input = false;
        clientpool_t *e = unlist_buffered(serial, &input);
        if (!e)
            continue;
        cycle_arrived.push_back(e);
        cycle_arrived_input.push_back(input);
    }
}

/* The time-outs, once a second (and whenever the clock moved), one shard
 * at a time; after the stop's cut, every cycle: a request awaiting its
 * answer past its deadline, or cut, goes back to a worker; a listed
 * connection past its time is taken out to be closed (expired, in the
 * order they were listed). */
void ClientPool::sweep(time_t now)
{
    bool cut = answers_cut.load(std::memory_order_relaxed);
    if (now == last_sweep && !cut)
        return;
    last_sweep = now;
    int64_t now_ms = Count(CP_AWAITING) > 0 ? monotonic_ms() : 0;
    for (Shard &shard : shards) {
        MutexGuard guard(&shard.lock);
        for (auto &kv : shard.entries) {
            clientpool_t *e = kv.second;
            clientpool_state state = e->state.load(std::memory_order_relaxed);
            /* A request awaiting its answer past its deadline: its worker
             * finds the time up and answers as for a silent server. Cut by
             * the stop: its worker's wait is cut. */
            if (state == CP_AWAITING && (cut || e->answer_deadline_ms <= now_ms)) {
                cycle_handover.push_back(wake_locked(e, false));
                continue;
            }
            if (state == CP_LISTED && (!e->conn->client || clientpool_expired(e, now))) {
                move(e, CP_READING);   /* the poller's, to close */
                cycle_expired.push_back(e);
            }
        }
    }
    std::sort(cycle_expired.begin(), cycle_expired.end(),
              [](const clientpool_t *a, const clientpool_t *b) { return a->order < b->order; });
}

/* Reads the wake pipe: one read per cycle, however many wake-ups. */
void ClientPool::drain_wakeups(int listed_now)
{
    char bytes[256];
    ssize_t n = read(wakepipe[0], bytes, sizeof bytes);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        putlog(LOG_ERROR, "[system: read:%d:%s], in %s, client pool failed to read from wakepipe", errno,
               strerror(errno), "Poll");
        putlog(LOG_ADVICE, "system unstable, please restart the service");
    } else if (n > 0 && log_wanted(LOG_DEBUG)) {
        putlog(LOG_DEBUG, "client pool: size:%d poll received wakeup %d signals", listed_now, (int)n);
    }
}

/* The expired are logged and to be closed; the arrivals are read without
 * any lock: a whole request is for a worker, a client that closed is to be
 * closed, a header not whole yet goes back into the list, keeping its
 * times. */
void ClientPool::settle_arrivals(time_t now)
{
    for (clientpool_t *e : cycle_expired) {
        if (e->header_started != 0)
            putlog(LOG_WARNING, "request: timeout waiting for header from %s", e->conn->ip ? e->conn->ip : "");
        cycle_closing.push_back(e->conn);   /* closing it has the pool forget e */
    }
    for (size_t i = 0; i < cycle_arrived.size(); i++) {
        clientpool_t *e = cycle_arrived[i];
        CONNECTION_T *conn = e->conn;
        int state = settle(e, cycle_arrived_input[i], now);
        if (state > 0)
            move(e, CP_QUEUED);   /* the poller's move: it is the queue's */
        if (state != 0)
            (state > 0 ? cycle_handover : cycle_closing).push_back(conn);
    }
}

/* Queues the cycle's requests for a worker behind those waiting, hands
 * over what the worker-start policy allows, and closes the cycle's
 * closings, each line tagged with its connection's client id. */
void ClientPool::dispatch()
{
    /* Many clients closed at once (a flood that ended, a deadline that
     * passed for a crowd of slow clients): their memory goes back to the
     * system at the next trim (worker_start_trim_wanted). */
    if (cycle_closing.size() >= CLIENTPOOL_TRIM_CLOSES)
        worker_start_trim_wanted();
    if (cycle_handover.empty() && cycle_closing.empty() && waiting_count.load(std::memory_order_relaxed) == 0)
        return;
    /* A thread outside the thread table (a test's) logs untagged. */
    unsigned own = 0;
    bool tagged = worker_tag_get(&own);
    if (!cycle_handover.empty()) {
        int64_t now_ms = monotonic_ms();
        MutexGuard guard(&waiting_lock);
        for (CONNECTION_T *conn : cycle_handover)
            slot_waiting.push_back({ conn, now_ms });
        waiting_count.store((int)slot_waiting.size(), std::memory_order_relaxed);
    }
    int errors = hand_over(tagged);
    for (CONNECTION_T *conn : cycle_closing) {
        if (tagged)
            worker_tag_set(conn->clientid);
        net_close(conn);
    }
    if (tagged)
        worker_tag_set(own);
    if (errors)
        clientpool_stat_threading_errors(errors);
}

/* Hands the connections waiting for a worker over, in their order, to
 * parked workers or new ones as the worker-start policy decides
 * (worker_start_decide); the rest wait for a worker to take them. Those
 * that cannot wait for a free slot are closed. Returns
 * the count closed for want of a worker. Workers take waiting requests
 * meanwhile (Take), so each is taken out under the lock before it is
 * handed over, and put back in front when it is to wait on. */
int ClientPool::hand_over(bool tagged)
{
    int errors = 0;
    bool overdue_started = false;
    slot_wait_t w;
    while (waiting_pop(&w)) {
        if (tagged)
            worker_tag_set(w.conn->clientid);
        int64_t now_ms = monotonic_ms();
        int64_t waited = now_ms - w.since_ms;
        /* The policy decides from the daemon's own state whether a parked
         * worker takes it, a new one starts, or it waits for a worker
         * going on to take it. A worker that parked since the count was
         * read takes it in place of a new one. */
        worker_demand_t demand = worker_demand_now(cpus, waiting_count.load(std::memory_order_relaxed) + 1, waited,
                                                   now_ms - taken_ms.load(std::memory_order_relaxed),
                                                   overdue_started);
        worker_start decision = worker_start_decide(demand);
        int slot = -1;
        bool wait_on = false;
        if (decision == WS_PARKED || decision == WS_START || decision == WS_START_OVERDUE) {
            slot = worker_start_carry(WS_PARKED, w.conn);
            if (slot >= 0) {
                decision = WS_PARKED;
            } else if (decision == WS_PARKED) {
                demand.parked = 0;   /* its wait ran out meanwhile */
                decision = worker_start_decide(demand);
            }
        }
        switch (decision) {
        case WS_PARKED:
            break;   /* handed over */
        case WS_START_OVERDUE:
            overdue_started = true;
            started_overdue.fetch_add(1, std::memory_order_relaxed);
            slot = worker_start_carry(decision, w.conn);
            break;
        case WS_START:
            slot = worker_start_carry(decision, w.conn);
            break;
        case WS_FULL:
            slot = -1;
            break;
        case WS_NONE:
        case WS_WAIT:
            wait_on = true;   /* a worker finishing its request takes it */
            break;
        }
        /* Every slot taken: a busy worker may be just about to finish and
         * park, so the request waits a little for a slot. */
        if (slot == -1 && waited < CLIENTPOOL_SLOT_WAIT_MS)
            wait_on = true;
        if (wait_on) {
            MutexGuard guard(&waiting_lock);
            slot_waiting.push_front(w);
            waiting_count.store((int)slot_waiting.size(), std::memory_order_relaxed);
            break;
        }
        /* Handed over, or closed. */
        if (slot == -1)
            clientpool_table_full(w.conn);
        else if (slot < 0)
            net_close(w.conn);   /* the worker could not start: logged */
        if (slot < 0)
            errors++;
    }
    worker_start_slots_wanted(waiting_count.load(std::memory_order_relaxed) > 0);
    return errors;
}

void ClientPool::Poll()
{
    for (;;)
        Cycle();
}

void ClientPool::show_connections(Filebuf *out)
{
    time_t now = clock();
    /* Each shard's rows are copied under its lock, then shown in the order
     * the connections were listed. */
    struct row_t {
        uint64_t order;
        int clientid;
        std::string ip;
        int requests;
        int idle;
    };
    std::vector<row_t> rows;
    /* A request awaiting its answer is under "Transferring" (awaiting_rows),
     * not idle. */
    each_entry(CP_LISTED, [&](const clientpool_t *e) {
        rows.push_back({ e->order, (int)e->conn->clientid, e->conn->ip ? e->conn->ip : "",
                         e->conn->requests, (int)(now - e->added) });
    });
    std::sort(rows.begin(), rows.end(), [](const row_t &a, const row_t &b) { return a.order < b.order; });
    (void)out->Addf("<table class=\"list\">\n");
    (void)out->Addf("<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n");
    (void)out->Addf("<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n");
    bool even = true;
    for (const row_t &row : rows) {
        (void)out->Addf("<tr class=\"%s\"><td>%d</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
                        even ? "listeven" : "listodd", row.clientid, row.ip.c_str(), row.requests, row.idle);
        even = !even;
    }
    (void)out->Addf("</table>\n");
}

std::vector<ClientPool::AwaitingRow> ClientPool::awaiting_rows()
{
    std::vector<AwaitingRow> rows;
    each_entry(CP_AWAITING, [&](const clientpool_t *e) {
        const CONNECTION_T *conn = e->conn;
        const HEADER *h = conn->header;
        rows.push_back({ conn->clientid, conn->requests, conn->ip ? conn->ip : "",
                         h && h->method ? h->method : "NONE", h && h->url ? h->url : "NONE" });
    });
    return rows;
}

void *clientpool_thread(void *)
{
    global->clientpool->Poll();
}
