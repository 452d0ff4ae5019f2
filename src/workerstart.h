#pragma once

#include <cstdint>

/* The daemon's own state a worker start is decided on. Nothing here is
 * read from the system: how busy other processes keep the processors
 * changes none of it. */
struct worker_demand_t {
    int parked;          /* workers parked, free to take a request */
    int ready;           /* whole requests waiting for a worker */
    int going;           /* own workers serving and able to go on (not waiting for a peer) */
    int cpus;            /* processors the daemon may run on */
    int threads;         /* thread slots in use */
    int thread_limit;    /* the thread table's size (-t) */
    int64_t waited_ms;   /* how long the oldest ready request has waited */
    int64_t stalled_ms;  /* how long since a worker last took a waiting request */
    bool overdue_started;   /* this pass has started a worker for an overdue request */
};

/* What becomes of the oldest ready request:
 * WS_NONE      no request is ready;
 * WS_PARKED    a parked worker takes it (no thread starts): fewer own
 *              workers can go on than WORKER_WAKE_PER_CPU per processor,
 *              or it is overdue;
 * WS_START     a new worker starts for it: fewer own workers can go on
 *              than WORKER_START_PER_CPU per processor, or it is overdue;
 * WS_START_OVERDUE  the same, for an overdue request only (one per pass);
 * WS_WAIT      a worker finishing its request takes it (also with
 *              workers parked, while enough are going);
 * WS_FULL      every thread slot is taken: it waits for a slot. */
enum worker_start { WS_NONE = 0, WS_PARKED, WS_START, WS_START_OVERDUE, WS_WAIT, WS_FULL };

/* Own workers able to go on per processor under which a ready request
 * starts a new worker at once, and under which it wakes a parked one. */
#define WORKER_START_PER_CPU 2
#define WORKER_WAKE_PER_CPU 4
/* A ready request that has waited this long while no worker took a
 * waiting request starts a worker even above that cap: the workers that
 * can go on are held by long work. */
#define WORKER_START_OVERDUE_MS 20

/* The decision, from the daemon's own state only. */
worker_start worker_start_decide(const worker_demand_t &d);

/* The processors this process may run on (its affinity mask), at least 1. */
int worker_start_cpus();

struct CONNECTION_T;

/* The record the decision is made on, for the oldest of ready requests
 * waiting for a worker: the thread table's counts (parked workers, those
 * serving less those waiting for a peer, slots in use, the table's size),
 * read without its lock, with what the client pool knows (the processors
 * it counted, how long the oldest waited, how long since a worker last
 * took a waiting request, whether this pass started an overdue worker). */
worker_demand_t worker_demand_now(int cpus, int ready, int64_t waited_ms, int64_t stalled_ms, bool overdue_started);

/* The decision carried out for conn: WS_PARKED hands it to the worker
 * parked last (process_wake), WS_START and WS_START_OVERDUE start a
 * worker for it (thread_create). The slot, or -1 when no worker was
 * parked or every slot is taken, -2 when the thread could not start
 * (logged). */
int worker_start_carry(worker_start decision, CONNECTION_T *conn);

/* Whether requests wait for a worker slot: a worker that parks then wakes
 * the client pool (process_slots_wanted). */
void worker_start_slots_wanted(bool wanted);

/* Many pooled clients were closed at once: their memory goes back to the
 * system at the next trim (process_trim_wanted). */
void worker_start_trim_wanted();

/* The calling thread's log tag (its thread slot's client id): false, with
 * *id untouched, for a thread outside the thread table (a test's); and
 * set. */
bool worker_tag_get(unsigned *id);
void worker_tag_set(unsigned id);
