/*
 * When a new worker starts. A whole request that no parked worker can
 * take either starts a worker or waits for one of the busy workers to
 * take it between two requests. Too few threads leave processors idle
 * while requests wait; too many only take turns on the processors and
 * cost a stack each. The decision looks at the daemon's own state alone:
 * its workers that can go on (serving, not waiting for a peer) against the
 * processors it may run on, within the thread table's size. It never
 * looks at the system's run queue: other processes on the host (a
 * scanner, a backup) share the processors with every thread alike, and a
 * daemon that starts fewer threads while they run only loses its share.
 * Waking a parked worker has a cap too, twice as high, as a wake costs no
 * new stack and on a busy host some of the workers counted going wait
 * for a processor: with that many going, a ready request waits for one
 * of them to finish its request and take it, instead of waking another
 * thread to take turns with them. A request that has waited
 * WORKER_START_OVERDUE_MS while no worker took one wakes a parked worker,
 * or else gets a new one (one per pass), above the cap, so long work on
 * every worker never stalls the queue.
 */
#include "workerstart.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

worker_start worker_start_decide(const worker_demand_t &d)
{
    if (d.ready <= 0)
        return WS_NONE;
    int cpus = std::max(d.cpus, 1);
    bool room = d.going < cpus * WORKER_START_PER_CPU;
    bool overdue = d.waited_ms >= WORKER_START_OVERDUE_MS && d.stalled_ms >= WORKER_START_OVERDUE_MS;
    /* A parked worker woken far above the cap would only take turns with
     * the ones going, which take the request between two of theirs. */
    if (d.parked > 0)
        return d.going < cpus * WORKER_WAKE_PER_CPU || overdue ? WS_PARKED : WS_WAIT;
    if (d.threads >= d.thread_limit)
        return WS_FULL;
    if (room)
        return WS_START;
    if (!d.overdue_started && overdue)
        return WS_START_OVERDUE;
    return WS_WAIT;
}

int worker_start_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    return (int)std::max<long>(sysconf(_SC_NPROCESSORS_ONLN), 1);
}
