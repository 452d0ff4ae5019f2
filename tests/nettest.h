/* Shared pieces of the network, pool and worker tests: the sections they
 * configure, connected loopback socket pairs, bounded reads and polling. */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "general.h"
#include "header.h"
#include "network.h"
#include "options.h"
#include "section.h"
#include "socket.h"
#include "test_support.h"

/* Loads the shipped section description and makes the general and network
 * sections, once per process. */
static inline void nettest_sections()
{
    if (general_section)
        return;
    sectionxml = new tinyxml2::XMLDocument;
    std::string path = test_source_dir() + "/etc/section.xml";
    if (sectionxml->LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS)
        abort();
    general_section = new GeneralSection();
    network_section = new NetworkSection();
}

/* One general rule for every request with these time-outs, and the server
 * pool's size and time-out. */
static inline void nettest_general(int ctimeout, int timeout, int keeptimeout, int poolsize = 100,
                                   int pooltimeout = 60)
{
    nettest_sections();
    SectionWriteGuard guard(*general_section);
    general_section->fields[3].value = poolsize;
    general_section->fields[4].value = pooltimeout;
    ItemList &items = general_section->subsections[0].items;
    items.clear();
    items.push_back(Item(general_section->subsections[0]));
    FieldVector &f = items.back().fields;
    f[0].value = 1;
    f[2].list.clear();
    f[3].value = ctimeout;
    f[4].value = timeout;
    f[5].value = keeptimeout;
    general_section->update();
}

/* Two connected TCP sockets on loopback: a (the connecting end) and b (the
 * accepted end). */
struct TcpPair {
    int a = -1;
    int b = -1;
};

static inline int nettest_listener(int *port, int backlog = 16)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(l, backlog) != 0)
        abort();
    socklen_t len = sizeof sa;
    getsockname(l, (struct sockaddr *)&sa, &len);
    *port = ntohs(sa.sin_port);
    return l;
}

/* The ports nettest_free_port handed out, removed from the shared
 * directory as the process ends. */
static inline std::vector<std::string> &nettest_held_ports()
{
    static std::vector<std::string> *held = [] {
        auto *v = new std::vector<std::string>();
        atexit([] {
            for (const std::string &path : nettest_held_ports()) {
                FILE *f = fopen(path.c_str(), "r");
                long owner = 0;
                if (f) {
                    if (fscanf(f, "%ld", &owner) != 1)
                        owner = 0;
                    fclose(f);
                }
                if (owner == (long)getpid())
                    unlink(path.c_str());
            }
        });
        return v;
    }();
    return *held;
}

/* Records port as this process's in the directory of ports handed out to
 * the test processes of the machine (the Python tests' free_port shares
 * it): false when a live process holds it. A port whose holder has ended
 * is taken over. */
static inline bool nettest_reserve_port(int port)
{
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quill-test-ports";
    mkdir(dir.c_str(), 01777);
    chmod(dir.c_str(), 01777);
    int lock = open((dir + "/.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0)
        return true;   /* no shared directory: the bind check alone */
    flock(lock, LOCK_EX);
    std::string path = dir + "/" + std::to_string(port);
    bool mine = true;
    if (FILE *f = fopen(path.c_str(), "r")) {
        long owner = 0;
        if (fscanf(f, "%ld", &owner) == 1 && owner > 0 &&
            (owner == (long)getpid() || kill((pid_t)owner, 0) == 0 || errno == EPERM))
            mine = false;
        fclose(f);
    }
    if (mine) {
        if (FILE *f = fopen(path.c_str(), "w")) {
            fprintf(f, "%ld", (long)getpid());
            fclose(f);
            nettest_held_ports().push_back(path);
        }
    }
    close(lock);   /* and with it the lock */
    return mine;
}

/* A port that was free a moment ago, chosen at random below the ports
 * the system hands out to outgoing connections: no connection made by a
 * test running beside this one takes it as its own end meanwhile, and no
 * other test process of the machine is handed it while this one runs
 * (nettest_reserve_port). */
static inline int nettest_free_port()
{
    int low = 32768;
    if (FILE *range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(range, "%d", &low) != 1)
            low = 32768;
        fclose(range);
    }
    std::random_device seed;
    std::minstd_rand pick(seed());
    for (int attempt = 0; attempt < 100 && low > 10001; attempt++) {
        int port = 10000 + (int)(pick() % (unsigned)(low - 10000));
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)port);
        bool free = fd >= 0 && bind(fd, (struct sockaddr *)&sa, sizeof sa) == 0;
        if (fd >= 0)
            close(fd);
        if (free && nettest_reserve_port(port))
            return port;
    }
    int port;
    int l = nettest_listener(&port);
    close(l);
    return port;
}

static inline TcpPair nettest_pair()
{
    int port;
    int l = nettest_listener(&port);
    TcpPair p;
    p.a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(p.a, (struct sockaddr *)&sa, sizeof sa) != 0)
        abort();
    p.b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    return p;
}

/* Connects to 127.0.0.1:port; -1 when refused. */
static inline int nettest_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Closes fd with a reset instead of a clean end. */
static inline void nettest_reset(int fd)
{
    struct linger lg = { 1, 0 };
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

static inline void nettest_send(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += (size_t)n;
    }
}

/* Reads until the peer closes, count bytes arrived, or timeout_ms passes
 * without input. *closed tells whether the end (or a reset) was seen. */
static inline std::string nettest_read(int fd, size_t count = SIZE_MAX, int timeout_ms = 10000,
                                       bool *closed = nullptr)
{
    std::string out;
    if (closed)
        *closed = false;
    while (out.size() < count) {
        struct pollfd p = { fd, POLLIN, 0 };
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        char buf[65536];
        ssize_t n = recv(fd, buf, std::min(sizeof buf, count - out.size()), 0);
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        out.append(buf, (size_t)n);
    }
    return out;
}

/* Polls predicate every 10 ms until it holds or timeout_ms passes. */
static inline bool nettest_wait(const std::function<bool()> &predicate, int timeout_ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (predicate())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

/* True when an executable of that name is on the PATH or in /usr/sbin. */
static inline std::string nettest_which(const char *name)
{
    std::string path = std::string(getenv("PATH") ? getenv("PATH") : "") + ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

/* A child process started with argv; stopped (TERM, then KILL) by stop. */
struct NetChild {
    pid_t pid = -1;

    bool start(const std::vector<std::string> &args)
    {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid > 0;
    }

    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 500; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    ~NetChild() { stop(); }
};

/* Waits until something accepts connections on 127.0.0.1:port. */
static inline bool nettest_port_ready(int port)
{
    return nettest_wait([&] {
        int fd = nettest_connect(port);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    });
}

/* The result of nettest_dns_namespace. */
enum nettest_ns_result { NETTEST_NS_PASSED = 0, NETTEST_NS_FAILED, NETTEST_NS_SKIPPED };

/*
 * Runs this test binary again, with only gtest_filter and inner_env set to
 * dir + inner_file, inside a new network and mount namespace: loopback up,
 * a private resolv.conf ("nameserver 127.0.0.1", one-second time-out, one
 * attempt) and hosts file ("127.0.0.1 localhost") bind-mounted over the
 * machine's, and dnsmasq (--no-resolv --no-hosts, plus dnsmasq_args)
 * answering on 127.0.0.1:53; dnsmasq_args may name the run's directory as
 * "$QUILL_DNS_DIR". The machine's own files are never touched.
 * *why says why a run was skipped (no root, no tools, no namespaces).
 */
static inline int nettest_dns_namespace(const std::string &gtest_filter, const char *inner_env,
                                        const std::string &inner_file,
                                        const std::string &dnsmasq_args, std::string *why)
{
    std::string dnsmasq = nettest_which("dnsmasq");
    std::string unshare = nettest_which("unshare");
    std::string ip = nettest_which("ip");
    if (geteuid() != 0 || dnsmasq.empty() || unshare.empty() || ip.empty()) {
        *why = "needs root, unshare, ip and dnsmasq";
        return NETTEST_NS_SKIPPED;
    }
    std::string probe = unshare + " --mount --net /bin/true";
    if (system(probe.c_str()) != 0) {
        *why = "cannot make network and mount namespaces here";
        return NETTEST_NS_SKIPPED;
    }
    char dir_template[] = "/tmp/quilldns.XXXXXX";
    if (!mkdtemp(dir_template)) {
        *why = "no temporary directory";
        return NETTEST_NS_SKIPPED;
    }
    std::string dir = dir_template;
    FILE *f = fopen((dir + "/resolv.conf").c_str(), "w");
    if (f) {
        fputs("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", f);
        fclose(f);
    }
    f = fopen((dir + "/hosts").c_str(), "w");
    if (f) {
        fputs("127.0.0.1 localhost\n", f);
        fclose(f);
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        *why = "cannot find the test binary";
        return NETTEST_NS_SKIPPED;
    }
    self[n] = '\0';
    std::string script =
        "QUILL_DNS_DIR='" + dir + "'; set -e; " + ip + " link set lo up; mount --bind " + dir +
        "/resolv.conf /etc/resolv.conf; mount --bind " + dir + "/hosts /etc/hosts; " + dnsmasq +
        " --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --user=root "
        "--listen-address=127.0.0.1 --bind-interfaces --port=53 " + dnsmasq_args +
        " --pid-file=" + dir + "/dnsmasq.pid & pid=$!; set +e; "
        "for i in $(seq 50); do [ -s " + dir + "/dnsmasq.pid ] && break; sleep 0.1; done; " +
        inner_env + "='" + dir + "/" + inner_file + "' '" + self + "' --gtest_filter=" +
        gtest_filter + "; rc=$?; kill $pid; wait $pid; exit $rc";
    pid_t child = fork();
    if (child == 0) {
        execl(unshare.c_str(), "unshare", "--mount", "--net", "/bin/sh", "-c", script.c_str(),
              (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    bool waited = child > 0 && waitpid(child, &status, 0) == child;
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    if (!waited || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
        *why = "cannot make the namespaces here";
        return NETTEST_NS_SKIPPED;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? NETTEST_NS_PASSED : NETTEST_NS_FAILED;
}

/* A new connection whose client socket is one end of a loopback TCP pair
 * (the test's end in *client_peer), from 127.0.0.1 to listening port 3128
 * of 127.0.0.1 (slot 0). nettest_wire_free frees it. */
static inline CONNECTION_T *nettest_client_conn(int *client_peer)
{
    CONNECTION_T *conn = connection_new();
    TcpPair c = nettest_pair();
    conn->client = new Socket(c.a);
    *client_peer = c.b;
    conn->ip = strdup("127.0.0.1");
    conn->interface = strdup("127.0.0.1");
    conn->port = 3128;
    conn->slot = 0;
    return conn;
}

/* Frees a test's connection whose client and server sockets are ends of
 * socket pairs ("wires"), with its request and response headers, and
 * closes the test's ends of the pairs (-1: none, or handed on). */
static inline void nettest_wire_free(CONNECTION_T *conn, int client_peer, int server_peer)
{
    http_header_free(conn->header);
    http_header_free(conn->rheader);
    conn->header = conn->rheader = nullptr;
    delete conn->client;
    delete conn->server;
    conn->client = conn->server = nullptr;
    connection_free(conn);
    if (client_peer >= 0)
        close(client_peer);
    if (server_peer >= 0)
        close(server_peer);
}
