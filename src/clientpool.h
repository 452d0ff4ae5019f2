#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <pthread.h>
#include <unordered_map>
#include <vector>

class Filebuf;
class Socket;
struct CONNECTION_T;

/* One client connection the pool knows, from its first Add until it is
 * closed (ClientPool::Forget): listed while it waits for a request, out
 * while a worker serves it or a thread reads what it sent. */
struct clientpool_t {
    CONNECTION_T *conn;   /* owned by the pool while listed */
    time_t added;         /* when it was last listed */
    uint64_t serial;      /* identifies the connection in the poller's events */
    uint64_t order;       /* when it was last listed, as a count: listing order */
    int fd;               /* the client's descriptor, registered in the epoll set */
    time_t header_started;   /* when the first bytes of a request came; 0 before */
    int64_t header_scanned;  /* read-buffer bytes searched for the header's end */
    bool listed;          /* waiting in the list (else out) */
    bool unread;          /* input may wait that no event will announce: it came
                           * while out, or a read stopped with the buffer full */
    bool disarmed;        /* events stopped while out (it kept raising them) */
    bool awaiting;        /* its request waits for its server's answer in the
                           * pool, out of every worker's hands (AwaitAnswer) */
    uint64_t server_key;  /* the key its server's descriptor is watched under
                           * meanwhile (it holds the descriptor), 0 for none */
};

/*
 * Idle client connections: new ones waiting for their first request and
 * kept-alive ones waiting for the next. One thread waits on them all
 * through an epoll set, gathers what each client sends into its socket's
 * read buffer, and hands a connection to a worker once its request header
 * is whole, so a slow client holds no worker. It closes those idle past
 * the general rule's timeout (first request) or keeptimeout (later
 * requests), those whose header is not whole within timeout of its first
 * bytes, and those that hang up. Other threads add and clean through the
 * list's locks; a connection is registered once, when first added, for
 * edge-triggered events, so neither a wake-up nor giving a client back
 * costs a system call per idle client or per request. The list is cut
 * into shards by serial, each with its own mutex, so workers giving
 * clients back and taking ready ones do not queue on one lock.
 */
/* The default of ClientPool::request_whole: an empty line ends the bytes
 * searched, or they are more than a header may hold. */
bool clientpool_header_whole(const char *bytes, int64_t from, int64_t len);

class ClientPool {
public:
    /* Empty list, the epoll set and the wake pipe; either failing is fatal. */
    ClientPool();
    /* Frees the entries; the connections are not closed. */
    ~ClientPool();
    ClientPool(const ClientPool &) = delete;
    ClientPool &operator=(const ClientPool &) = delete;

    /* Takes conn over until it is handed to a worker or closed. Bytes
     * already in its read buffer (the start of a kept-alive client's next
     * request) are looked at in the next cycle, and start the header's
     * deadline. */
    void Add(CONNECTION_T *conn);

    /* For a worker whose client's answer is out: lists conn again, like
     * Add, and returns the connection the worker serves next: conn itself
     * when its client has sent its next whole request meanwhile, else one
     * Take finds, else NULL. */
    CONNECTION_T *GiveBack(CONNECTION_T *conn);

    /* For a worker whose request has gone to its server and waits for the
     * answer (conn->answer_deadline_ms set): the pool watches the server's
     * descriptor in its epoll set instead, and the worker is free for
     * other clients. Once the answer starts, the client sends or hangs up,
     * or the deadline passes, the connection is handed to a worker like a
     * whole request, with conn->resume set: that worker goes on with the
     * request where it stopped. false, with nothing changed, when the
     * connection is not one of this pool's, its client's input is already
     * marked unread, or the server's descriptor cannot be watched: the
     * caller then waits for the answer itself. */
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
     * Under load a worker thus goes from one client to the next without
     * sleeping and without a hand-over between threads. */
    CONNECTION_T *Take();

    /* The poller's body: Cycle for ever. */
    [[noreturn]] void Poll();

    /* The number of listed connections. */
    int Size();

    /* Appends the table of pooled connections for the connections page:
     * those listed and those awaiting their server's answer. */
    void show_connections(Filebuf *out);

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

private:
    /* A connection with a whole request that found no free slot. */
    struct slot_wait_t {
        CONNECTION_T *conn;
        int64_t since_ms;
    };

    int gather(clientpool_t *e, bool input, bool *more);
    int settle(clientpool_t *e, bool input, time_t now);
    bool settle_here(clientpool_t *e, time_t now);
    bool relist(clientpool_t *e);
    bool watch(clientpool_t *e, uint32_t events, int op);
    int hand_over(bool tagged);
    bool waiting_pop(slot_wait_t *w);

    /* Whole requests the poller found that wait for a worker, in arrival
     * order: handed to a parked worker, else taken by a worker between
     * two requests (Take), else given a new worker when the worker-start
     * policy (worker_start_decide) says so. */
    pthread_mutex_t waiting_lock = PTHREAD_MUTEX_INITIALIZER;
    std::deque<slot_wait_t> slot_waiting;   /* under waiting_lock */
    std::atomic<int> waiting_count{0};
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
    /* Ends the wait of e, under its shard's lock: the connection is out
     * again, marked for resuming. When the wait ended another way, its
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
    std::atomic<int> listed{0};   /* entries listed in all shards */
    pthread_mutex_t buffered_lock = PTHREAD_MUTEX_INITIALIZER;
    std::vector<uint64_t> buffered;   /* added with bytes already read; under buffered_lock */
    std::atomic<uint64_t> next_order{1};
    std::atomic<bool> buffered_any{false};
    std::atomic<uint64_t> next_serial;
    std::atomic<int> new_client;   /* connections before their first request, since the last cycle */
    std::atomic<int> awaiting_count{0};   /* requests awaiting their answer in all shards */
    time_t last_sweep;    /* when the time-outs were last looked at; the poller's */
};

/* Whether an idle server connection is known to be open and quiet without
 * a look of its own: a client pool watches its descriptor, and no event
 * came since the last answer on it was taken, so the server has neither
 * closed it nor sent anything unasked. False when unknown. */
bool clientpool_server_quiet(const Socket *server);

/* Has the pool that knows conn forget it: called before the client's
 * socket is closed, by whoever closes it. */
void clientpool_forget(CONNECTION_T *conn);

/* The client-pool thread: Poll on the global pool. */
void *clientpool_thread(void *arg);
