/* The worker-start policy: when a ready request starts a worker, waits
 * for a busy one, or waits for a slot; decided from the daemon's own
 * state, so a machine kept busy by other processes changes nothing. */
#include <gtest/gtest.h>

#include <tuple>

#include "compat.h"
#include "options.h"
#include "process.h"
#include "test_support.h"
#include "workerstart.h"

namespace {

struct StartCase {
    const char *what;
    worker_demand_t demand;   /* parked, ready, going, cpus, threads, limit, waited, stalled, overdue started */
    worker_start expected;
};

const StartCase start_cases[] = {
    { "nothing ready", { 0, 0, 0, 8, 1, 64, 0, 0, false }, WS_NONE },
    { "a parked worker takes it", { 1, 3, 10, 8, 60, 64, 0, 0, false }, WS_PARKED },
    { "parked, above the start cap: woken", { 4, 3, 20, 8, 60, 64, 5, 5, false }, WS_PARKED },
    { "parked, at the wake cap: a worker going takes it", { 4, 3, 32, 8, 60, 64, 5, 5, false }, WS_WAIT },
    { "parked, one processor, four going", { 1, 1, 4, 1, 6, 64, 0, 0, false }, WS_WAIT },
    { "parked, above the cap, overdue: one is woken", { 4, 3, 40, 8, 60, 64, 20, 20, false }, WS_PARKED },
    { "parked, overdue, one started this pass", { 4, 3, 40, 8, 60, 64, 90, 90, true }, WS_PARKED },
    { "parked, every slot taken", { 1, 1, 0, 8, 64, 64, 0, 0, false }, WS_PARKED },
    { "few going: starts at once", { 0, 1, 0, 8, 1, 64, 0, 0, false }, WS_START },
    { "one below the cap", { 0, 5, 15, 8, 20, 64, 0, 0, false }, WS_START },
    { "at the cap: waits", { 0, 5, 16, 8, 20, 64, 5, 5, false }, WS_WAIT },
    { "at the cap, waited but workers keep taking", { 0, 5, 16, 8, 20, 64, 500, 3, false }, WS_WAIT },
    { "at the cap, overdue: one more", { 0, 5, 16, 8, 20, 64, 20, 20, false }, WS_START_OVERDUE },
    { "overdue, one started this pass", { 0, 5, 16, 8, 20, 64, 90, 90, true }, WS_WAIT },
    { "one processor: cap of two", { 0, 1, 2, 1, 3, 64, 0, 0, false }, WS_WAIT },
    { "one processor, one going", { 0, 1, 1, 1, 3, 64, 0, 0, false }, WS_START },
    { "every slot taken", { 0, 1, 0, 8, 64, 64, 0, 0, false }, WS_FULL },
    { "every slot taken, overdue", { 0, 1, 16, 8, 64, 64, 999, 999, false }, WS_FULL },
    { "-t 2: the main thread and one worker", { 0, 1, 0, 8, 2, 2, 0, 0, false }, WS_FULL },
    { "no processor count", { 0, 1, 1, 0, 2, 64, 0, 0, false }, WS_START },
};

void expect_table()
{
    for (const StartCase &c : start_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, worker_start_decide(c.demand));
    }
}

} // namespace

TEST(WorkerStart, DecisionTable)
{
    expect_table();
}

/* The record a decision is made on is read from the daemon's own counts:
 * with every processor kept busy by other processes it holds the same
 * values and gives the same decision, and the processors the daemon may
 * use are counted the same. */
TEST(WorkerStart, BusySystemLeavesTheDemandAlone)
{
    const int parked = process_parked.load(), busy = process_busy.load(), used = process_threads.load();
    const int limit = MAXTHREADS;
    process_parked.store(0);
    process_busy.store(17);
    process_threads.store(20);
    MAXTHREADS = 64;
    auto read = [] {
        int cpus = worker_start_cpus();
        worker_demand_t d = worker_demand_now(cpus, 5, 20, 20, false);
        return std::make_tuple(cpus, d.parked, d.ready, d.going, d.cpus, d.threads, d.thread_limit, d.waited_ms,
                               d.stalled_ms, d.overdue_started, worker_start_decide(d));
    };
    auto idle = read();
    EXPECT_EQ(17 - poll_waiting.load(), std::get<3>(idle));
    EXPECT_EQ(20, std::get<5>(idle));
    EXPECT_EQ(64, std::get<6>(idle));
    {
        TestBusySystem spinners;
        EXPECT_EQ(idle, read());
    }
    process_parked.store(parked);
    process_busy.store(busy);
    process_threads.store(used);
    MAXTHREADS = limit;
}
