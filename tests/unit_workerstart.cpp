/* The worker-start policy: when a ready request starts a worker, waits
 * for a busy one, or waits for a slot; decided from the daemon's own
 * state, so a machine kept busy by other processes changes nothing. */
#include <gtest/gtest.h>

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

/* Every processor kept busy by other processes: the same decisions, and
 * the processors the daemon may use are counted the same. */
TEST(WorkerStart, BusySystemChangesNothing)
{
    int cpus = worker_start_cpus();
    EXPECT_GE(cpus, 1);
    TestBusySystem busy;
    expect_table();
    EXPECT_EQ(cpus, worker_start_cpus());
}
