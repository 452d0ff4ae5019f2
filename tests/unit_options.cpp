/* The command line: every option's range, refusals with status 1, and the
 * derived settings. */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "options.h"

/* Runs options_parse on a copy of args with the settings reset. */
static int options_run(std::vector<std::string> args, std::string *err_text = nullptr)
{
    // Every global that any case reads is reset before each run, so no option carries into the
    // next case. These are the values the rows expect when an option is absent or ignored: "-t
    // 20000" expects MAXTHREADS still 16384, and "-P 0:0" expects size 100 and age 600.
    MAXTHREADS = 16384;
    THREAD_TIMEOUT = 1;
    CLIENT_POOL_TIMEOUT = 1;
    max_opt_stack = 1048576;
    overload_factor = 1;
    // Zero for both buffers is what the rows "without -b" expect, and what the help text reports
    // as sized by the kernel.
    SND_BUF = RCV_BUF = 0;
    BLOCKSIZE = 8192;
    TCP_KEEPIDLE_TIME = 900;
    TCP_KEEPINTVL_TIME = 75;
    TCP_KEEPCNT_COUNTS = 9;
    password_cachesize = 100;
    password_cachexpire = 600;
    authflag = 0;
    loglevel = 0x7ffffff;
    // The file names start empty so that a feed name seen afterwards can only have been set by the
    // current run.
    slogfile[0] = logfile[0] = tavrinfeed[0] = '\0';
    listen_port = 0;
    listen_address[0] = '\0';

    // The program name is inserted as argv[0]; the usage line checked for refusals names it as
    // "quillmere".
    args.insert(args.begin(), "quillmere");
    // argv points into the strings of the by-value copy args, so the pointers stay valid until
    // this function returns. The trailing nullptr keeps argv[argc] null, as in a real main.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    char *buf = nullptr;
    size_t len = 0;
    // open_memstream gathers everything written to err into a growing buffer. buf and len are only
    // valid after fclose, which is why the copy into err_text comes after fclose(err).
    FILE *err = open_memstream(&buf, &len);
    // The out stream is thrown away; the checks read only err, which is also where the help text
    // lands.
    FILE *out = fopen("/dev/null", "w");
    int rc = options_parse((int)args.size(), argv.data(), out, err);
    fclose(err);
    fclose(out);
    if (err_text)
        *err_text = std::string(buf, len);
    // The memstream buffer has to be freed whether or not the caller asked for the text.
    free(buf);
    return rc;
}

// One row holds the arguments after the program name and the expected return code. It may also
// name a global to read afterwards with the value it must then hold; var is null when nothing is
// read.
struct OptCase { std::vector<std::string> args; int rc; int *var; int value; };

TEST(Options, RangesAndRefusals)
{
    // Ranges are pinned from both sides. -t accepts 9 and refuses 8; -z accepts 14 (16384 = 2^14)
    // and 21 (2097152 = 2^21) but refuses 13 and 31. The -b rows show BLOCKSIZE staying at 8192
    // for 4096:4096 and rising to 16384 or 65536 when one size is that large.
    const OptCase cases[] = {
        { { "-t", "500" }, OPTIONS_RUN, &MAXTHREADS, 500 },
        { { "-t", "20000" }, OPTIONS_RUN, &MAXTHREADS, 16384 },     /* above the table: ignored */
        { { "-t", "9" }, OPTIONS_RUN, &MAXTHREADS, 9 },
        { { "-t", "8" }, OPTIONS_EXIT_FAIL, nullptr, 0 },           /* no room for a worker */
        { { "-t", "0" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-t", "12abc" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-z", "21" }, OPTIONS_RUN, &max_opt_stack, 2097152 },
        { { "-z", "14" }, OPTIONS_RUN, &max_opt_stack, 16384 },
        { { "-z", "13" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-z", "31" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-T", "0" }, OPTIONS_RUN, &THREAD_TIMEOUT, 0 },
        { { "-T", "3601" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-C", "0" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-C", "3600" }, OPTIONS_RUN, &CLIENT_POOL_TIMEOUT, 3600 },
        { { "-o", "1000" }, OPTIONS_RUN, &overload_factor, 1000 },
        { { "-o", "1001" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-d", "0" }, OPTIONS_RUN, &loglevel, 0 },
        { { "-d", "-1" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-P", "0:0" }, OPTIONS_RUN, &authflag, 1 },
        { { "-P", "50:1" }, OPTIONS_RUN, &password_cachesize, 50 },
        { { "-P", "50:0" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-P", "-5:0" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-P", "50" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-b", "16384:4096" }, OPTIONS_RUN, &BLOCKSIZE, 16384 },
        { { "-b", "4096:4096" }, OPTIONS_RUN, &BLOCKSIZE, 8192 },
        { { "-b", ":65536" }, OPTIONS_RUN, &BLOCKSIZE, 65536 },
        { { "-b", "0:10" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-b", "16384" }, OPTIONS_RUN, &SND_BUF, 16384 },
        { { "-b", "16384" }, OPTIONS_RUN, &RCV_BUF, 0 },             /* the other stays the kernel's */
        { { "-T", "1" }, OPTIONS_RUN, &SND_BUF, 0 },                 /* without -b: the kernel's */
        { { "-T", "1" }, OPTIONS_RUN, &RCV_BUF, 0 },
        { { "-T", "1" }, OPTIONS_RUN, &BLOCKSIZE, 8192 },
        { { "-k", "10:5:3" }, OPTIONS_RUN, &TCP_KEEPCNT_COUNTS, 3 },
        { { "-k", "10" }, OPTIONS_RUN, &TCP_KEEPIDLE_TIME, 10 },
        { { "-k", "10:0" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-h" }, OPTIONS_EXIT_OK, nullptr, 0 },
        { { "-v" }, OPTIONS_EXIT_OK, nullptr, 0 },
        { { "-M", "x" }, OPTIONS_RUN, nullptr, 0 },                    /* accepted, ignored */
        { { "-L", "1.2.3.4:80" }, OPTIONS_RUN, &listen_port, 80 },
        { { "-L", "0.0.0.0:65535" }, OPTIONS_RUN, &listen_port, 65535 },
        { { "-T", "1" }, OPTIONS_RUN, &listen_port, 0 },               /* without -L: the entries */
        { { "-L", "127.0.0.1:0" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-L", "127.0.0.1:65536" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-L", "127.0.0.1:-80" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-L", "127.0.0.1:80x" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-L", "127.0.0.1:" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-L", "127.0.0.1" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-L", ":8080" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-L", "8080" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-L", "localhost:8080" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-L", "127.0.0.256:8080" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
        { { "-L", "[::1]:8080" }, OPTIONS_EXIT_FAIL, nullptr, 0 },
    };
    // options_run resets the globals before each row, so the rows can come in any order.
    for (const OptCase &c : cases) {
        // The arguments joined with spaces label the trace, so a failure names its command line,
        // e.g. "-t 8 ".
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        std::string err;
        EXPECT_EQ(c.rc, options_run(c.args, &err));
        // Refusal rows carry nullptr, so nothing is read from the globals after a refusal.
        if (c.var) {
            EXPECT_EQ(c.value, *c.var);
        }
        // Every refusal must print the usage banner on the error stream.
        if (c.rc == OPTIONS_EXIT_FAIL) {
            EXPECT_NE(std::string::npos, err.find("Usage: quillmere [options]"));
            /* The refusal names the option it refuses (-P without a colon
             * shows the help alone). */
            if (c.args != std::vector<std::string>{ "-P", "50" }) {
                // The message has the form "invalid value for -t: ", built from the first
                // argument. Each refusal row must therefore start with the option itself.
                EXPECT_NE(std::string::npos, err.find("invalid value for " + c.args[0] + ": "));
            }
        }
    }
}

TEST(Options, PasswordCacheOffKeepsSizeAndAge)
{
    // "-P 0:0" sets authflag to 1 but leaves size and age at 100 and 600, the values options_run
    // reset them to, rather than the zeros given.
    ASSERT_EQ(OPTIONS_RUN, options_run({ "-P", "0:0" }));
    EXPECT_EQ(100, password_cachesize);
    EXPECT_EQ(600, password_cachexpire);
    EXPECT_EQ(1, authflag);
}

TEST(Options, FeedNameFollowsAccessLogGivenBefore)
{
    // The result depends on order. With -a before -l, the feed name is the access-log path plus
    // ".tavrinfeed". With -l first, it is ".tavrinfeed" alone, since the access log was still
    // empty when -l was parsed.
    ASSERT_EQ(OPTIONS_RUN, options_run({ "-a", "/var/log/q/access.log", "-l", "/var/log/q/q.log" }));
    EXPECT_STREQ("/var/log/q/access.log.tavrinfeed", tavrinfeed);
    ASSERT_EQ(OPTIONS_RUN, options_run({ "-l", "/var/log/q/q.log", "-a", "/var/log/q/access.log" }));
    EXPECT_STREQ(".tavrinfeed", tavrinfeed);
    /* The longest access-log path still fits the feed name. */
    std::string longest = "/" + std::string(254, 'a');
    ASSERT_EQ(OPTIONS_RUN, options_run({ "-a", longest, "-l", "/x" }));
    EXPECT_EQ(longest + ".tavrinfeed", std::string(tavrinfeed));
}

TEST(Options, PathsAreRefusedNotCut)
{
    // A 255-character -c path is accepted and a 256-character one refused, and the refusal text
    // must name -c. A path at the limit is rejected rather than cut short.
    std::string fits(255, 'c'), too_long(256, 'c');
    std::string err;
    EXPECT_EQ(OPTIONS_RUN, options_run({ "-c", fits }));
    EXPECT_EQ(OPTIONS_EXIT_FAIL, options_run({ "-c", too_long }, &err));
    EXPECT_NE(std::string::npos, err.find("-c"));
    // The -r path has a larger limit: 511 characters pass and 512 are refused.
    std::string plog(511, 'p'), plog_long(512, 'p');
    EXPECT_EQ(OPTIONS_RUN, options_run({ "-r", plog }));
    EXPECT_EQ(OPTIONS_EXIT_FAIL, options_run({ "-r", plog_long }));
}

TEST(Options, HelpShowsCurrentDefaults)
{
    std::string err;
    // -T 7 and -b 100:200 are parsed before -h, and the help shows them as the defaults. The help
    // is therefore built from the current values when -h is reached.
    ASSERT_EQ(OPTIONS_EXIT_OK, options_run({ "-T", "7", "-b", "100:200", "-h" }, &err));
    EXPECT_NE(std::string::npos, err.find("for another connection (default: 7)\n"));
    EXPECT_NE(std::string::npos, err.find("Recieve Buffer sizes (default: 100:200)\n"));
    EXPECT_NE(std::string::npos, err.find(" 134217728 = debug\n"));
    // A fresh run resets both buffers to 0, and the help then prints "sized by the kernel" instead
    // of "0:0".
    ASSERT_EQ(OPTIONS_EXIT_OK, options_run({ "-h" }, &err));
    EXPECT_NE(std::string::npos, err.find("Recieve Buffer sizes (default: sized by the kernel)\n"));
    EXPECT_NE(std::string::npos, err.find("\nQuillmere - VERSION - 0.1.0 - BUILD - 1\nUsage:"));
    /* The installed unit's command gives -r: the help names it too. */
    EXPECT_NE(std::string::npos, err.find("\n -r <file>            : performance log file (default: "
                                          QUILL_PLOGFILE_DEFAULT ")\n"));
}
