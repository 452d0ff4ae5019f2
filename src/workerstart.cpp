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

#include "compat.h"
#include "options.h"
#include "process.h"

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

worker_demand_t worker_demand_now(int cpus, int ready, int64_t waited_ms, int64_t stalled_ms, bool overdue_started)
{
    worker_demand_t d;
    d.parked = process_parked.load(std::memory_order_relaxed);
    d.ready = ready;
    d.going = process_busy.load(std::memory_order_relaxed) - poll_waiting.load(std::memory_order_relaxed);
    d.cpus = cpus;
    d.threads = process_threads.load(std::memory_order_relaxed);
    d.thread_limit = MAXTHREADS;
    d.waited_ms = waited_ms;
    d.stalled_ms = stalled_ms;
    d.overdue_started = overdue_started;
    return d;
}

int worker_start_carry(worker_start decision, CONNECTION_T *conn)
{
    switch (decision) {
    case WS_PARKED:
        return process_wake(conn);
    case WS_START:
    case WS_START_OVERDUE:
        return thread_create(process_entry, conn);
    default:
        return -1;
    }
}

void worker_start_slots_wanted(bool wanted)
{
    process_slots_wanted.store(wanted);
}

void worker_start_trim_wanted()
{
    process_trim_wanted.store(true, std::memory_order_relaxed);
}

bool worker_tag_get(unsigned *id)
{
    return thread_lookup_clientid(id);
}

void worker_tag_set(unsigned id)
{
    thread_set_clientid(id);
}
