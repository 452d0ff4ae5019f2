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
