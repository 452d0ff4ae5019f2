/*
 * Sets up the process state the unit tests share and offers helpers around it. test_runtime_init
 * builds the global record with its locks, in-memory log buffer and timers, so it must run before
 * test_log_contains and test_log_clear, which read global->logbuffer. test_description_load parses
 * the section description once and keeps it in sectionxml. TestBusySystem forks spinning children
 * that its destructor kills and reaps.
 */
#include "test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <tinyxml2.h>

#include "locks.h"
#include "log.h"
#include "mem.h"
#include "options.h"
#include "process.h"
#include "section.h"
#include "timers.h"

void test_runtime_init()
{
    daemonize = 1;   /* keep log lines off standard output */
    threads_init();
    // A later call finds global set and keeps the existing record, so lines already in the log
    // buffer survive.
    if (!global) {
        GLOBAL_T *g = (GLOBAL_T *)xmalloc(sizeof(GLOBAL_T));
        pthread_mutex_init(&g->rusage_lock, nullptr);
        pthread_mutex_init(&g->dnscache_lock, nullptr);
        pthread_rwlock_init(&g->password_cache_lock, nullptr);
        g->logbuffer = logbuffer_create(1000);
        g->timers = timers_init();
        global = g;
    }
}

bool test_log_contains(const std::string &text)
{
    for (const std::string &line : logbuffer_lines(global->logbuffer))
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

void test_log_clear()
{
    logbuffer_clear(global->logbuffer);
}

std::string test_temp_dir()
{
    const char *base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the six X's in place, so the
    // string's own buffer is passed. On failure the result is an empty string.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quilltest.XXXXXX";
    char *made = mkdtemp(&tmpl[0]);
    return made ? std::string(made) : std::string();
}

std::string test_source_dir()
{
    const char *env = getenv("QUILL_SOURCE");
    if (env && *env)
        return env;
    // Without the variable, for example /src/q/tests/test_support.cpp loses its file name to give
    // /src/q/tests, then that directory to give /src/q.
    std::string file = __FILE__;
    std::string tests = file.substr(0, file.rfind('/'));
    return tests.substr(0, tests.rfind('/'));
}

bool test_description_load()
{
    if (sectionxml)
        return true;
    // Once it loads, doc is never deleted: sectionxml keeps it for the rest of the process.
    tinyxml2::XMLDocument *doc = new tinyxml2::XMLDocument;
    std::string path = test_source_dir() + "/etc/section.xml";
    if (doc->LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        delete doc;
        return false;
    }
    sectionxml = doc;
    return true;
}

bool test_section_lock_elsewhere(Section &section, bool write)
{
    bool got = false;
    std::thread other([&] {
        // A zero timespec is a deadline already past, so a lock held by the calling thread makes
        // the attempt fail at once instead of waiting.
        struct timespec past = { 0, 0 };
        got = write ? section.write_lock_until(&past) : section.read_lock_until(&past);
        if (got)
            section.unlock();
    });
    other.join();
    return got;
}

TestBusySystem::TestBusySystem()
{
    // sysconf returns -1 on failure; the max still counts one processor, so two children spin.
    long cpus = std::max<long>(sysconf(_SC_NPROCESSORS_ONLN), 1);
    for (long i = 0; i < 2 * cpus; i++) {
        pid_t pid = fork();
        // The child never leaves this loop, so only the parent reaches the push below; a failed
        // fork (-1) adds nothing.
        if (pid == 0) {
            /* Spins until killed; touches nothing of the parent's. */
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (pid > 0)
            children.push_back(pid);
    }
}

TestBusySystem::~TestBusySystem()
{
    for (int pid : children)
        kill(pid, SIGKILL);
    // Waiting after the kill reaps each child so none is left as a zombie.
    for (int pid : children)
        (void)waitpid(pid, nullptr, 0);
}
