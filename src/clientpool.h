#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <pthread.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "answerwatch.h"
#include "locks.h"

class Filebuf;
class Socket;
struct CONNECTION_T;
struct epoll_event;

/* Who has a connection the pool knows: its entry's state names its owner.
 * Every change goes through ClientPool::move, which allows only these and
 * keeps the count of every state:
 *   NONE -> LISTED            first listed (Add), once watched
 *   LISTED -> READING         taken out by an event, Take, the look at bytes
 *                             added already (the taker reads), or Clean or
 *                             the sweep (to close it)
 *   READING -> LISTED         its header not whole yet: listed again
 *   READING -> QUEUED         its request whole, found by the poller (or
 *                             added whole): queued for a worker
 *   READING, QUEUED -> WORKING
 *                             taken by the worker that serves it (Take,
 *                             GiveBack, or clientpool_work for one handed
 *                             over)
 *   WORKING -> LISTED         given back (GiveBack, Add)
 *   WORKING -> READING        given back with input its client sent while
 *                             served: read first
 *   WORKING -> AWAITING       its request waits for its server's answer
 *                             (AwaitAnswer)
 *   AWAITING -> QUEUED        its server's event, its client's, its deadline
 *                             or the stop's cut: woken, queued for a worker
 *                             to resume it (resume set)
 *   any -> NONE               forgotten: its connection is being closed
 * LISTED and AWAITING entries are the pool's. A READING entry is the
 * thread's that took it out; a QUEUED one the queue's (the poller's list
 * of the cycle, then slot_waiting), and then the thread's that takes it
 * from there (the poller handing it over, or Take); a WORKING one its
 * worker's. Changes into or out of the pool's states (and to NONE) are
 * made under the entry's shard lock; those between READING, QUEUED and
 * WORKING only by the entry's owner, which no other thread changes, so
 * they need no lock (other threads read the state, never act on them). */
enum clientpool_state {
    CP_NONE = 0,
    CP_LISTED,
    CP_READING,
    CP_QUEUED,
    CP_WORKING,
    CP_AWAITING,
    CP_STATES
};

/* Whether input of an entry out of the pool's hands waits unannounced,
 * and whether its events are stopped. Changed under the entry's shard
 * lock only (ClientPool::mark), in these steps:
 *   WATCHED -> UNREAD         input came while out: an event, or a read
 *                             that stopped with the buffer full
 *   UNREAD -> STOPPED_UNREAD  a second event while out (a tunnel, an
 *                             upload): its events are stopped until it is
 *                             listed again
 *   UNREAD -> WATCHED, STOPPED_UNREAD -> STOPPED
 *                             relist takes the mark: the caller reads first
 *   STOPPED -> STOPPED_UNREAD an event came all the same (a hang-up)
 *   STOPPED -> WATCHED        relist watches it again
 * LISTED and AWAITING entries are always WATCHED. */
enum clientpool_input {
    CI_WATCHED = 0,
    CI_UNREAD,
    CI_STOPPED_UNREAD,
    CI_STOPPED,
};

/* One client connection the pool knows, from its first Add until it is
 * closed (ClientPool::Forget): it lives exactly as long as the connection
 * points at it. */
struct clientpool_t {
    CONNECTION_T *conn;
    time_t added = 0;          /* when it was last listed */
    uint64_t serial = 0;       /* identifies the connection in the poller's events */
    uint64_t order = 0;        /* when it was last listed, as a count: listing order */
    int fd = -1;               /* the client's descriptor, registered in the epoll set */
    time_t header_started = 0;    /* when the first bytes of a request came; 0 before */
    int64_t header_scanned = 0;   /* read-buffer bytes searched for the header's end */
    std::atomic<clientpool_state> state{ CP_NONE };   /* changed only by ClientPool::move */
    clientpool_input input = CI_WATCHED;   /* changed only by ClientPool::mark */
    uint64_t server_key = 0;   /* while AWAITING: the key its server's descriptor is
                                * watched under (it holds the descriptor); else 0 */
    int64_t answer_deadline_ms = 0;   /* > 0: its request went to its server, and
                                       * the wait for the answer is left to the
                                       * pool up to this monotonic time */
    bool resume = false;       /* woken from AWAITING: the worker that takes it
                                * goes on with the request (clientpool_work) */
    explicit clientpool_t(CONNECTION_T *c) : conn(c) {}
};

/*
 * Idle client connections: new ones waiting for their first request and
 * kept-alive ones waiting for the next. The pool's waiter thread (Poll)
 * waits on them all through one epoll set, gathers what each client sends
 * into its socket's read buffer, and hands a connection to a worker once
 * its request header is whole, so a slow client holds no worker; a worker
 * between two requests may take a ready one itself (Take). It closes
 * those idle past the general rule's timeout (first request) or
 * keeptimeout (later requests), those whose header is not whole within
 * timeout of its first bytes, and those that hang up. A request awaiting
 * its server's answer waits here too, its server's descriptor watched by
 * answerwatch.cpp; whether a ready request starts a worker is
 * workerstart.cpp's to decide. A connection is registered once, when
 * first added, for edge-triggered events, so neither a wake-up nor giving
 * a client back costs a system call per idle client or per request. The
 * list is cut into shards by serial, each with its own mutex, so workers
 * giving clients back and taking ready ones do not queue on one lock.
 */
/* The default of ClientPool::request_whole: an empty line ends the bytes
 * searched, or they are more than a header may hold. */
bool clientpool_header_whole(const char *bytes, int64_t from, int64_t len);

class ClientPool {
public:
    /* Empty list, the epoll set and the wake pipe; either failing is fatal. */
    ClientPool();
    /* Frees the entries, and every connection still known forgets the
     * pool; the connections are not closed. */
    ~ClientPool();
    ClientPool(const ClientPool &) = delete;
    ClientPool &operator=(const ClientPool &) = delete;

    /* Takes conn over until it is handed to a worker or closed. Bytes
     * already in its read buffer (the start of a kept-alive client's next
     * request) are looked at in the next cycle, and start the header's
     * deadline. */
    void Add(CONNECTION_T *conn);

    /* For a worker whose client's answer is out: lists conn again, like
     * Add, and returns the connection the worker serves next (WORKING,
     * the caller's): conn itself when its client has sent its next whole
     * request meanwhile, else one Take finds, else NULL. */
    CONNECTION_T *GiveBack(CONNECTION_T *conn);

    /* For a worker whose request has gone to its server and waits for the
     * answer (clientpool_answer_deadline set): the pool watches the
     * server's descriptor in its epoll set instead, and the worker is free
     * for other clients. Once the answer starts, the client sends or hangs
     * up, or the deadline passes, the connection is queued for a worker
     * like a whole request, marked for resuming: the worker that takes it
     * (clientpool_work) goes on with the request where it stopped. false,
     * with nothing changed, when the connection is not one of this pool's
     * or not the caller's (WORKING), its client's input is already marked
     * unread, the stop has cut the waits, or the server's answer or close
     * is there already or its descriptor cannot be watched: the caller
     * then waits for (or reads) the answer itself. */
    bool AwaitAnswer(CONNECTION_T *conn);

    /* Drops what the pool knows of conn, which is being closed. Called by
     * net_close before the client's descriptor is. */
    void Forget(CONNECTION_T *conn);

    /* Ends the poller's current wait. */
    void Wakeup();

    /* Closes every listed connection (load shedding) and wakes the poller. */
    void Clean();

    /* One cycle of the poller: waits up to a second for clients that sent
     * something (or hung up), hands over or closes them or keeps them
     * waiting, and once a second closes those past their time. A whole
     * request that finds every slot in use waits (in order) for a worker
     * to park, for at most CLIENTPOOL_SLOT_WAIT_MS; after that it is
     * closed with the rate-limited "no free worker" line. */
    void Cycle();

    /* For a worker that has just given its connection back: a connection
     * whose client has sent a whole request by now, for the worker to
     * serve at once instead of parking until the poller hands one over:
     * the one the poller found waiting for a worker longest, else one
     * taken from the epoll set without waiting; NULL when none is ready.
     * What it returns is the caller's (WORKING).
     * Under load a worker thus goes from one client to the next without
     * sleeping and without a hand-over between threads. */
    CONNECTION_T *Take();

    /* The poller's body: Cycle for ever. */
    [[noreturn]] void Poll();

    /* The number of listed connections. */
    int Size();
    /* The number of entries in state, as move keeps it. */
    int Count(clientpool_state state) const;

    /* Appends the table of idle pooled connections for the connections
     * page: those listed, waiting for their next request. */
    void show_connections(Filebuf *out);

    /* One request awaiting its server's answer in the pool: it is in
     * progress, on no worker's row, so the connections page shows it under
     * "Transferring". */
    struct AwaitingRow {
        unsigned clientid;
        int requests;
        std::string ip, method, url;
    };
    /* The requests awaiting their server's answer, copied under each
     * shard's lock (the pool owns their connections meanwhile). */
    std::vector<AwaitingRow> awaiting_rows();

    /* The orderly stop's cut: every request awaiting its answer, now or
     * from now on, goes back to a worker at the poller's next cycle, as
     * if its deadline had passed (AwaitAnswer declines from now on, so
     * the worker waits itself). Returns the count awaiting now. */
    int CutAwaiting();

    /* Workers started for a request that waited past the per-processor
     * cap (WS_START_OVERDUE), since the pool was made. */
    std::atomic<uint64_t> started_overdue{0};

    /* The clock of the pool (time() by default); a test seam. */
    time_t (*clock)();
    /* Whether the len bytes buffered from a client hold a whole request,
     * searched from offset from on (the bytes before were searched
     * already): by default, a request header ended by its empty line. A
     * test seam too. */
    bool (*request_whole)(const char *bytes, int64_t from, int64_t len);
    /* epoll_ctl on the pool's own set, for its clients' descriptors; a
     * test seam too (a registration that fails). */
    int (*control)(int epfd, int op, int fd, struct epoll_event *event);

private:
    /* A connection with a whole request that found no free slot. */
    struct slot_wait_t {
        CONNECTION_T *conn;
        int64_t since_ms;
    };

    /* The steps of a cycle, in order (Cycle). */
    bool collect_events();
    void take_buffered();
    void sweep(time_t now);
    void drain_wakeups(int listed_now);
    void settle_arrivals(time_t now);
    void dispatch();

    int gather(clientpool_t *e, bool input, bool *more);
    int settle(clientpool_t *e, bool input, time_t now);
    bool settle_here(clientpool_t *e, time_t now);
    enum relist_result { RELISTED, RELIST_READ_FIRST, RELIST_UNWATCHED };
    relist_result relist(clientpool_t *e, int *error);
    bool list_again(clientpool_t *e, time_t now);
    void close_here(CONNECTION_T *conn);
    friend bool clientpool_work(CONNECTION_T *conn);
    /* conn, READING or QUEUED and this thread's, is the worker's that is
     * to serve it from now (WORKING). */
    CONNECTION_T *working(CONNECTION_T *conn);
    /* The one place an entry's state changes (see clientpool_state), and
     * with it the counts. */
    void move(clientpool_t *e, clientpool_state to);
    /* The one place an entry's input mark changes (see clientpool_input). */
    static void mark(clientpool_t *e, clientpool_input to);
    /* Marks e, out, as having input that no event will announce. */
    static void mark_unread(clientpool_t *e);
    int watch(clientpool_t *e, uint32_t events, int op);
    void watch_failed(int error, bool closed);
    int hand_over(bool tagged);
    bool waiting_pop(slot_wait_t *w);

    /* Whole requests (and woken ones) the poller found that wait for a
     * worker, their entries QUEUED, in arrival order: handed to a parked worker, else taken by a worker between
     * two requests (Take), else given a new worker when the worker-start
     * policy (worker_start_decide) says so. */
    pthread_mutex_t waiting_lock = PTHREAD_MUTEX_INITIALIZER;
    std::deque<slot_wait_t> slot_waiting;   /* under waiting_lock */
    std::atomic<int> waiting_count{0};   /* the queue's length, stored under waiting_lock */
    /* When a worker last took a waiting request (monotonic ms): a queue
     * that workers keep taking from is served, however long it is. */
    std::atomic<int64_t> taken_ms{0};
    int cpus;   /* the processors the daemon may run on */
    /* The poller's lists of one cycle, kept for the next. */
    std::vector<clientpool_t *> cycle_arrived;
    std::vector<bool> cycle_arrived_input;
    std::vector<CONNECTION_T *> cycle_handover;
    std::vector<CONNECTION_T *> cycle_closing;
    std::vector<clientpool_t *> cycle_expired;

    /* One part of the list: the entries whose serial falls to it, listed
     * or out, and the mutex under which they are listed, taken out and
     * watched again. */
    struct alignas(64) Shard {
        pthread_mutex_t lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
        std::unordered_map<uint64_t, clientpool_t *> entries;
    };
    static const int SHARDS = 64;
    Shard &shard_of(uint64_t serial) { return shards[serial % SHARDS]; }
    /* Calls seen for every entry in state, each shard's under its lock:
     * what the status pages copy. */
    template <typename Seen> void each_entry(int state, Seen seen)
    {
        for (Shard &shard : shards) {
            MutexGuard guard(&shard.lock);
            for (const auto &kv : shard.entries)
                if (kv.second->state.load(std::memory_order_relaxed) == state)
                    seen(kv.second);
        }
    }
    /* Takes the entry of serial (an event's) out of the list; NULL when
     * it is out already (then it is marked unread, and a request awaiting
     * its answer is given back to a worker through *resumed), or gone, or
     * the event is a server's (its awaiting request, through *resumed). */
    clientpool_t *unlist(uint64_t serial, uint32_t events, CONNECTION_T **resumed);
    /* A request awaiting its answer on the server watched under key, whose
     * descriptor raised an event: the connection for a worker to resume,
     * or NULL when the entry is gone or no longer awaiting that answer. */
    CONNECTION_T *wake_awaiting(uint64_t serial, uint64_t key);
    /* An event of the server descriptor watched under key (hangup: the
     * server closed or failed): wakes the request awaiting its answer, if
     * any; NULL otherwise. */
    CONNECTION_T *server_event(uint64_t key, bool hangup);
    /* Ends the wait of e, under its shard's lock: the connection is
     * queued for a worker, marked for resuming. When the wait ended another way, its
     * server's watch no longer names e: a later event of it only marks the
     * descriptor stirred. */
    CONNECTION_T *wake_locked(clientpool_t *e, bool by_server);
    /* Takes the entry of serial, added with bytes buffered, out of the
     * list: NULL when an event took it meanwhile or it is gone; *input
     * tells whether its client is to be read first. */
    clientpool_t *unlist_buffered(uint64_t serial, bool *input);

    int epfd;
    int wakepipe[2];   /* read end, write end; both non-blocking */
    Shard shards[SHARDS];
    /* The entries in each state (CP_NONE's is not kept), kept by move
     * alone; each on a line of its own, as workers change them at once. */
    struct alignas(64) StateCount {
        std::atomic<int> n{0};
    };
    StateCount counts[CP_STATES];
    pthread_mutex_t buffered_lock = PTHREAD_MUTEX_INITIALIZER;
    std::vector<uint64_t> buffered;   /* added with bytes already read; under buffered_lock */
    std::atomic<uint64_t> next_order{1};
    std::atomic<bool> buffered_any{false};
    std::atomic<uint64_t> next_serial;
    std::atomic<int> new_client;   /* connections before their first request, since the last cycle */
    std::atomic<bool> answers_cut{false};  /* set once by CutAwaiting */
    time_t last_sweep;    /* when the time-outs were last looked at; the poller's */
};

/* Has the pool that knows conn forget it: called before the client's
 * socket is closed, by whoever closes it. */
void clientpool_forget(CONNECTION_T *conn);

/* For the worker that is to serve conn, taken from its pool (Take,
 * GiveBack, or handed over): its entry becomes that worker's (WORKING).
 * True when it resumes a request that awaited its answer in the pool (the
 * mark is taken); false for a new request, or a connection no pool knows. */
bool clientpool_work(CONNECTION_T *conn);

/* The deadline (monotonic ms) up to which the request of conn, sent to its
 * server, leaves the wait for its answer to the pool; 0 when it does not
 * (or no pool knows conn). Read and set by the connection's owner. */
int64_t clientpool_answer_deadline(const CONNECTION_T *conn);
/* Sets it (0: none); conn must be known to a pool. */
void clientpool_set_answer_deadline(CONNECTION_T *conn, int64_t deadline_ms);

/* The client-pool thread: Poll on the global pool. */
void *clientpool_thread(void *arg);
