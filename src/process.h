#pragma once

#include <pthread.h>

#include <atomic>

#include "compat.h"

struct CONNECTION_T;
struct statm_t;

/* Thread states; transitions: FREE -> STARTING (created) -> BUSY (serving)
 * -> WAITING (parked) -> STARTING (handed a connection) -> BUSY, or
 * WAITING -> FREE (the park timed out and the thread exits). Service threads
 * stay STARTING. PREFETCH is counted but never set. */
enum {
    THREAD_FREE = 0,
    THREAD_BUSY = 1,
    THREAD_WAITING = 2,
    THREAD_STARTING = 3,
    THREAD_PREFETCH = 4,
};

/* One slot of the thread table. id, conn and every change of state but
 * the owner's own move to BUSY are guarded by threadlistlock; a parked
 * worker waits on wakeup under its own park_lock, which conn's changes
 * take too, so a wake-up neither waits for nor holds the table's lock.
 * What a serving worker changes on every request takes no table-wide lock:
 * it stores its clientid and its BUSY state itself (atomics), and the texts
 * the connections page shows are under the slot's own show_lock. A slot
 * fills its own cache lines, so one worker's stores do not slow its
 * neighbours'. */
struct alignas(64) THREAD_T {
    pthread_t id;
    pthread_cond_t wakeup;   /* a parked worker waits on it, under park_lock */
    pthread_mutex_t park_lock;
    CONNECTION_T *conn;      /* hand-over box */
    std::atomic<unsigned> clientid;   /* the tag of the thread's log lines */
    std::atomic<int> state;
    pthread_mutex_t show_lock;   /* guards requests, ip, url and method */
    int requests;
    char *ip;                /* owned texts of the request in progress */
    char *url;
    char *method;
    PollWatch watch;         /* a worker's waits, for the orderly stop's cut */
};

extern THREAD_T threads[];
extern pthread_mutex_t threadlistlock;

/* Prepares the first MAXTHREADS slots and puts the calling (main) thread in
 * slot 0. */
void threads_init();

/* Starts a detached service thread with a 10 MiB stack in the lowest free
 * slot. Returns the slot index, or -1 after a log line. */
int thread_create_internal(void *(*start)(void *), void *arg);

/* Starts a detached worker thread running start(conn) with a stack of
 * max_opt_stack bytes in the lowest free slot, which it gets in state
 * THREAD_STARTING with conn in its hand-over box. Returns the slot index;
 * -1 without a log line when every slot is in use, -2 after a log line
 * when the thread cannot be started. */
int thread_create(void *(*start)(void *), CONNECTION_T *conn);

/* Hands conn to the worker parked last, starting none: its slot, or -1
 * when no worker is parked (conn stays the caller's). */
[[nodiscard]] int process_wake(CONNECTION_T *conn);
/* The workers given a connection and not done with it (some of them
 * waiting for a peer: poll_waiting), counted from the hand-over, so that
 * a worker started but not yet running counts too. */
extern std::atomic<int> process_busy;
/* Set once by the orderly stop: a transfer running ends at its next block
 * (recorded with the bytes it moved), and no connection is kept alive. */
extern std::atomic<bool> process_stopping;

/* The requests still running: read and not yet recorded, wherever they
 * are (connection_requests_open). */
int process_running();
/* The orderly stop's cut, once its wait is over: every wait of a worker,
 * in progress or to come, is shut down (PollWatch), and every request
 * awaiting its answer in the client pool goes back to a worker, which is
 * cut at its first wait. Each request then ends through its usual path
 * and leaves its records marked as cut (CONN_STOP_CUT). Returns the count
 * of waits shut down and requests woken. */
int process_cut_running();
/* The thread table's slots in use (the main thread, the service threads
 * and the workers), changed under threadlistlock, read without it. */
extern std::atomic<int> process_threads;
/* The workers parked, changed under threadlistlock, read without it (the
 * worker-start policy's count: a worker parking or woken meanwhile is
 * seen by process_wake). */
extern std::atomic<int> process_parked;

/* The worker thread's body (conn: the CONNECTION_T to serve first). Serves
 * one request after another on the connection while the client's next
 * header is already whole in the read buffer; a request sent to its
 * server leaves its answer to the client pool to await (AwaitAnswer).
 * Then it gives the connection back to the client pool at once (also with
 * part of a header read) or closes it, and serves whatever is ready next
 * (ClientPool::GiveBack, Take); each connection it gets becomes its own
 * in the pool (clientpool_work, which tells whether it resumes a request
 * that awaited its answer there); with nothing ready it parks for
 * THREAD_TIMEOUT seconds waiting for a connection from process_wake, and
 * exits when none comes. */
void *process_entry(void *conn);

/* Set when workers have left (or many pooled clients were closed at
 * once): process_trim then gives the allocator's free pages back to the
 * system. */
extern std::atomic<bool> process_trim_wanted;
/* The timer that trims (once a second, on the timer thread, so that the
 * client pool's poller never stalls in it). */
void process_trim(void *arg);
/* Set by the client pool while connections with a whole request wait for
 * a slot: a worker that parks then wakes the pool, so the waiting requests
 * get its slot at once. */
extern std::atomic<bool> process_slots_wanted;

/* The slot of the calling thread; a thread outside the table is a fatal
 * error. */
int thread_find();
unsigned thread_get_clientid();
void thread_set_clientid(unsigned id);

/* Like thread_get_clientid but without the fatal error: false when the
 * calling thread has no slot. Used by the log writer. */
bool thread_lookup_clientid(unsigned *id);

/* Adds the calling thread's resource usage (CPU times, page faults) to
 * global->rusage; each worker calls it once when it exits, so every thread's
 * share is counted once. */
void rusage_update();

/* Notes that slot is taken by a thread, so the table's walks look that
 * far; the caller holds threadlistlock. Every start of a thread in a slot
 * goes through it. */
void thread_slot_taken(int slot);

/* Counts the first MAXTHREADS slots by state under threadlistlock into the
 * performance log's record: THREAD_FREE in size, THREAD_BUSY in resident,
 * THREAD_WAITING in share, THREAD_STARTING in text, THREAD_PREFETCH in lib
 * (data and dt become 0). Returns the THREAD_WAITING count. */
int thread_report(statm_t *out);
