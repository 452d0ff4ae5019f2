/* The performance log: adding and storing counters, the 31 columns of a
 * row and where each counter lands, the thread census, the header line
 * written once at the top of an empty file, appending (never overwriting)
 * rows, and an empty or unusable path. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "locks.h"
#include "log.h"
#include "misc.h"
#include "options.h"
#include "perflog.h"
#include "process.h"
#include "stats.h"
#include "test_support.h"

namespace {

// The row must end in a newline, which is stripped before splitting on commas. std::getline drops
// a trailing empty cell, so "a,b," yields two cells.
std::vector<std::string> columns(const std::string &row)
{
    std::vector<std::string> out;
    EXPECT_FALSE(row.empty());
    EXPECT_EQ('\n', row.back());
    std::string line = row.substr(0, row.size() - 1);
    std::stringstream in(line);
    std::string cell;
    while (std::getline(in, cell, ','))
        out.push_back(cell);
    return out;
}

// The file is read in binary mode so that zero bytes survive into the string; a missing file gives
// an empty string.
std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The search restarts one past each hit, so overlapping matches count too. A header plus two rows
// gives 3 for "\n".
size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

class PerflogTest : public ::testing::Test {
protected:
    // SetUp points plogfile at a fresh temporary path and then closes any log left open. Closing
    // after the switch means the next Write opens this test's file, not a descriptor from an
    // earlier test.
    void SetUp() override
    {
        test_runtime_init();
        memcpy(saved_plogfile, plogfile, sizeof plogfile);
        dir = test_temp_dir();
        path = dir + "/performance.log";
        s_strncpy(plogfile, path.c_str(), sizeof plogfile);
        perflog_close();
    }
    void TearDown() override
    {
        perflog_close();
        // The saved path is restored only after the close, so no descriptor to the temporary file
        // survives the test.
        memcpy(plogfile, saved_plogfile, sizeof plogfile);
    }

    // The buffer is sized from plogfile itself, so both memcpy calls copy the whole array.
    char saved_plogfile[sizeof plogfile];
    std::string dir;
    std::string path;
};

/* One counter: its setter, its getter, its column (0: none) and whether
 * it stores instead of adding. */
struct CounterCase {
    const char *name;
    // Member-function pointers let one loop drive every counter through its own setter and getter.
    void (PerformanceLog::*set)(uint64_t);
    uint64_t (PerformanceLog::*get)();
    // The column is 1-based in the row and read as cells[column - 1]; 0 means the counter appears
    // in no column.
    int column;
    // For a storing counter, a second set replaces the value instead of adding to it.
    bool stores;
};

// Stringizing and token pasting build each entry from one name, so the setter and getter in an
// entry always belong to the same counter.
#define COUNTER(name, column, stores) \
    { #name, &PerformanceLog::set_##name, &PerformanceLog::get_##name, column, stores }

const CounterCase counter_cases[] = {
    COUNTER(varcounter1, 0, false),
    COUNTER(threading_error, 12, false),
    COUNTER(connection_pool_size, 16, true),
    COUNTER(new_connection, 13, false),
    COUNTER(connection_fail, 14, false),
    COUNTER(connection_pool_hit, 15, false),
    COUNTER(dns_fail, 23, false),
    COUNTER(dns_hit, 21, false),
    COUNTER(bytes_out, 18, false),
    COUNTER(bytes_in, 17, false),
    COUNTER(clients_in_pool, 6, true),
    COUNTER(clients_active, 0, false),
    COUNTER(requests_completed, 5, false),
    COUNTER(connections_closed, 4, false),
    COUNTER(connections_handled, 3, false),
    COUNTER(cache_mmaps_created, 19, false),
    COUNTER(cache_mmaps_deleted, 20, false),
    COUNTER(dns_miss, 22, false),
};

TEST_F(PerflogTest, CountersAddOrStore)
{
    PerformanceLog log;
    for (const CounterCase &c : counter_cases) {
        SCOPED_TRACE(c.name);
        // Each counter starts at 0 on a new PerformanceLog. Setting 5 then 3 gives 8 for adding
        // counters and 3 for storing ones such as connection_pool_size.
        EXPECT_EQ(0u, (log.*c.get)());
        (log.*c.set)(5);
        (log.*c.set)(3);
        EXPECT_EQ(c.stores ? 3u : 8u, (log.*c.get)());
    }
    /* Adding wraps at 2^64 rather than failing. */
    PerformanceLog fresh;
    // UINT64_MAX - 8 plus 10 is 2^64 + 1, which wraps to 1.
    fresh.set_dns_hit(UINT64_MAX - 8);
    fresh.set_dns_hit(10);
    EXPECT_EQ(1u, fresh.get_dns_hit());
}

TEST_F(PerflogTest, EveryCounterInItsColumn)
{
    PerformanceLog log;
    /* Distinct values, each a multiple of 1024 so the KiB columns keep them
     * recognisable: counter i holds (i + 1) * 1024. */
    for (size_t i = 0; i < std::size(counter_cases); i++)
        (log.*counter_cases[i].set)((uint64_t)(i + 1) * 1024);

    // Counter i holds (i + 1) * 1024. For example, bytes_out at index 8 holds 9216 bytes and shows
    // as 9 in column 18, while bytes_in at index 9 shows as 10 in column 17.
    std::vector<std::string> cells = columns(log.Build());
    ASSERT_EQ(31u, cells.size());
    for (size_t i = 0; i < std::size(counter_cases); i++) {
        const CounterCase &c = counter_cases[i];
        if (c.column == 0)
            continue;
        SCOPED_TRACE(c.name);
        uint64_t expected = (uint64_t)(i + 1) * 1024;
        // Columns 17 and 18 report bytes in KiB, so the expected value is divided the same way.
        if (c.column == 17 || c.column == 18)
            expected /= 1024;
        EXPECT_EQ(std::to_string(expected), cells[c.column - 1]);
    }
    // The first cell is a 14-digit time stamp matching the legend's YYYYMMDDhhmmss, and the second
    // is "0" on a new log.
    EXPECT_EQ(14u, cells[0].size());
    EXPECT_EQ(std::string::npos, cells[0].find_first_not_of("0123456789"));
    EXPECT_EQ("0", cells[1]);
    // cells[23] is column 24, the total system memory. It must equal both perflog_total_memory_kb
    // and physical pages times page size over 1024.
    EXPECT_EQ(std::to_string(perflog_total_memory_kb), cells[23]);
    EXPECT_EQ(std::to_string((uint64_t)sysconf(_SC_PHYS_PAGES) * (uint64_t)sysconf(_SC_PAGESIZE) /
                             1024),
              cells[23]);
    EXPECT_NE("0", cells[25]);   /* the process has a size */
    EXPECT_NE("0", cells[26]);   /* and a resident set */
}

TEST_F(PerflogTest, BytesInKibibytes)
{
    const struct {
        uint64_t bytes;
        const char *kib;
    } cases[] = { { 1023, "0" }, { 1024, "1" }, { 1536, "1" }, { 1024 * 1024, "1024" } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        PerformanceLog log;
        log.set_bytes_in(c.bytes);
        log.set_bytes_out(c.bytes);
        std::vector<std::string> cells = columns(log.Build());
        ASSERT_EQ(31u, cells.size());
        // cells[16] and cells[17] are columns 17 (bytes in) and 18 (bytes out).
        EXPECT_EQ(c.kib, cells[16]);
        EXPECT_EQ(c.kib, cells[17]);
    }
}

TEST_F(PerflogTest, ThreadCensus)
{
    /* The main thread, seven service threads and two parked workers. */
    {
        MutexGuard guard(&threadlistlock);
        // Every slot from 1 up is freed first so that states left by other tests do not count;
        // slot 0 is left as it is.
        for (int i = 1; i < MAXTHREADS; i++)
            threads[i].state = THREAD_FREE;
        for (int i = 1; i <= 7; i++)
            threads[i].state = THREAD_STARTING;
        threads[8].state = THREAD_WAITING;
        threads[9].state = THREAD_WAITING;
        threads[10].state = THREAD_BUSY;
        thread_slot_taken(10);
    }
    statm_t out = {};
    // statm_t is used here as a set of thread counts. With this table, text is 8 (one more than
    // the seven starting slots), share 2 (the waiting slots), resident 1 (the busy slot), and size
    // the MAXTHREADS - 11 free slots. The return value 2 matches share.
    EXPECT_EQ(2, thread_report(&out));
    EXPECT_EQ(8u, out.text);
    EXPECT_EQ(2u, out.share);
    EXPECT_EQ(1u, out.resident);
    EXPECT_EQ(0u, out.lib);
    EXPECT_EQ((unsigned long)MAXTHREADS - 11, out.size);

    PerformanceLog log;
    std::vector<std::string> cells = columns(log.Build());
    ASSERT_EQ(31u, cells.size());
    // The same counts land in row columns 7 to 10: free in 7, busy in 8, waiting in 9, starting in
    // 10; column 11 is 0.
    EXPECT_EQ(std::to_string(MAXTHREADS - 11), cells[6]);
    EXPECT_EQ("1", cells[7]);
    EXPECT_EQ("2", cells[8]);
    EXPECT_EQ("8", cells[9]);
    EXPECT_EQ("0", cells[10]);

    // Slots 1 to 10 are freed again so later tests find them free.
    MutexGuard guard(&threadlistlock);
    for (int i = 1; i <= 10; i++)
        threads[i].state = THREAD_FREE;
}

TEST_F(PerflogTest, MemoryUsage)
{
    statm_t m = {};
    // A return of 1 means the figures were read; the virtual size is never below the resident set.
    ASSERT_EQ(1, read_memory_usage(&m));
    EXPECT_GT(m.size, 0u);
    EXPECT_GT(m.resident, 0u);
    EXPECT_GE(m.size, m.resident);
}

TEST_F(PerflogTest, LegendHasTheColumnsOfARow)
{
    std::string legend = performance_legend;
    ASSERT_EQ('\n', legend.back());
    // The legend has the same 31 cells as a row, so the header lines up with the data beneath it.
    EXPECT_EQ(31u, columns(legend).size());
    EXPECT_EQ(0u, legend.find("Time Stamp (YYYYMMDDhhmmss),Elapsed Time,Client Connections "
                              "Handled,"));
    EXPECT_TRUE(legend.find(",DNS Query failures,Total System Memory (KBytes),Free System "
                            "Memory (KBytes),Quillmere Virtual Memory (KBytes),") !=
                std::string::npos);
    // rfind must land exactly at the end, so library memory is the last column and is followed by
    // a single newline.
    EXPECT_EQ(legend.size() - strlen("Quillmere Library Memory (KBytes)\n"),
              legend.rfind("Quillmere Library Memory (KBytes)\n"));
}

TEST_F(PerflogTest, HeaderOnceThenRows)
{
    // With umask 0, the mode seen is exactly the 0640 that Write creates the file with.
    mode_t old_mask = umask(0);
    PerformanceLog log;
    // Two writes into a new, empty file give one header and two rows: three newlines and one "Time
    // Stamp".
    EXPECT_EQ(1, log.Write());
    EXPECT_EQ(1, log.Write());
    umask(old_mask);

    std::string text = file_text(path);
    EXPECT_EQ(0u, text.find(performance_legend));
    EXPECT_EQ(1u, count_of(text, "Time Stamp"));
    EXPECT_EQ(3u, count_of(text, "\n"));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);

    /* A file that already holds data gets no header. */
    perflog_close();
    std::string other = dir + "/other.log";
    {
        std::ofstream out(other);
        out << "earlier row\n";
    }
    s_strncpy(plogfile, other.c_str(), sizeof plogfile);
    // other.log already holds data, so Write appends a row without a header: the earlier row stays
    // first, with two newlines in all.
    EXPECT_EQ(1, log.Write());
    text = file_text(other);
    EXPECT_EQ(0u, text.find("earlier row\n"));
    EXPECT_EQ(0u, count_of(text, "Time Stamp"));
    EXPECT_EQ(2u, count_of(text, "\n"));
}

TEST_F(PerflogTest, RowsAreAppendedAtTheEndOfWhatIsThere)
{
    PerformanceLog log;
    EXPECT_EQ(1, log.Write());
    /* A rotation empties the file while it is open (copytruncate): the
     * header line and the next row start at its new end, with no hole of
     * zero bytes before them. */
    ASSERT_EQ(0, truncate(path.c_str(), 0));
    // After truncation to 0, the next Write must start at offset 0. A write at the old offset
    // would leave zero bytes, which find('\0') catches. The file is empty again, so the header
    // returns.
    EXPECT_EQ(1, log.Write());
    std::string text = file_text(path);
    EXPECT_EQ(std::string::npos, text.find('\0'));
    EXPECT_EQ(0u, text.find(performance_legend));
    EXPECT_EQ(2u, count_of(text, "\n"));
    // After the legend, the rest must be exactly one 31-cell row.
    EXPECT_EQ(31u, columns(text.substr(strlen(performance_legend))).size());
}

TEST_F(PerflogTest, EmptyPathWritesNothing)
{
    // With an empty path, Write returns 0 and opens nothing, so plogfd stays -1, while Build still
    // produces a full row.
    plogfile[0] = '\0';
    PerformanceLog log;
    EXPECT_EQ(0, log.Write());
    EXPECT_EQ(-1, plogfd);
    EXPECT_EQ(31u, columns(log.Build()).size());
}

TEST_F(PerflogTest, UnopenableFileIsTriedAgain)
{
    std::string missing = dir + "/no-such-dir/performance.log";
    s_strncpy(plogfile, missing.c_str(), sizeof plogfile);
    test_log_clear();
    PerformanceLog log;
    // The parent directory is missing, so the open fails. Write returns 0 and logs the path once;
    // the second failure below adds no log line.
    EXPECT_EQ(0, log.Write());
    EXPECT_TRUE(test_log_contains("unable to open performance log " + missing));
    test_log_clear();
    EXPECT_EQ(0, log.Write());
    EXPECT_FALSE(test_log_contains("unable to open performance log"));   /* logged once */

    ASSERT_EQ(0, mkdir((dir + "/no-such-dir").c_str(), 0755));
    // Once the directory exists, the next Write opens the file again and starts the new, empty
    // file with the header.
    EXPECT_EQ(1, log.Write());
    EXPECT_EQ(0u, file_text(missing).find(performance_legend));
}

}  // namespace
