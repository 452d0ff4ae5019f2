/* The web interface core: which requests it takes, the Referer guard, the
 * form arguments and their debug line, the login cookie and token, and
 * interface_handle_request end to end over a socket pair: template files,
 * permission, redirect, frame and menu, login by form and by cookie,
 * dispatch, POST bodies at and past the size limit, and escaping of
 * hostile request and configuration values. */
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "access.h"
#include "connection.h"
#include "conntest.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "misc.h"
#include "nettest.h"
#include "options.h"
#include "sectiontest.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "test_support.h"
#include "xml.h"

namespace {

/* The shipped description, a templates section and the global statistics,
 * once per process. */
void runtime_ready()
{
    // The setup is handed to test_sections_ready as a lambda rather than run here. The null check
    // keeps any TemplateSection that already exists instead of replacing it. The global statistics
    // are set up after it, in the same call, because UserStatsWithoutPermissionOrLogin and the
    // statistics pages read them.
    test_sections_ready([] {
        if (!template_section)
            template_section = new TemplateSection();
        globalstats_init();
    });
}

const char kProxyHost[] = "proxy.test";

/* A connection on listening port 3128 of 127.0.0.1 whose client is one
 * end of a socket pair; the other end is the browser. */
class Client : public SocketPairClient {
public:
    explicit Client(const std::string &request_head = "")
    {
        conn->interface = strdup("127.0.0.1");
        conn->port = 3128;
        if (!request_head.empty())
            set_request(request_head);
    }
    // A std::thread that is still joinable when it is destroyed calls std::terminate. So each
    // thread started by serve, stream_body or a test writing reader directly is joined here,
    // whether or not the test joined it.
    ~Client() override
    {
        if (reader.joinable())
            reader.join();
        if (writer.joinable())
            writer.join();
    }

    /* Parses a request head (lines without the closing blank line). */
    void set_request(const std::string &head)
    {
        // The blank line that ends the head is added here. An ASSERT inside a void helper returns
        // only from set_request, so a parse failure is recorded but the caller keeps running.
        ASSERT_TRUE(request(head + "\r\n\r\n"));
    }

    /* The body the pipeline has read already. */
    void set_body(const std::string &bytes)
    {
        // Any earlier body is replaced. Deleting a null pointer does nothing, so the first call
        // works as well.
        delete conn->body;
        conn->body = new Filebuf();
        // An empty string still leaves an empty Filebuf in place rather than no body at all.
        if (!bytes.empty()) {
            ASSERT_EQ(FILEBUF_OK, conn->body->Add(bytes.data(), (int64_t)bytes.size()));
        }
    }

    /* A body left on the socket (CONN_DIRECT_POST): written by a thread,
     * so it may exceed the socket buffer. */
    void stream_body(const std::string &bytes)
    {
        // The Filebuf stays empty. CONN_DIRECT_POST marks the body as still on the socket, so the
        // interface must read it from the client descriptor itself.
        conn->body = new Filebuf();
        conn->flags |= CONN_DIRECT_POST;
        // The lambda copies bytes, so the string outlives this call while the thread writes it.
        // Writing from a thread lets a body larger than the socket buffer wait for its reader
        // instead of blocking the test before serve begins.
        writer = std::thread([this, bytes] { nettest_send(peer, bytes); });
    }

    /* Serves the request while a thread collects what the browser gets,
     * then returns it. */
    std::string serve()
    {
        // The reader thread is the only writer of out, and it is read only after the join below.
        std::string out;
        // The reader starts before the request is handled, so the reply is drained while it is
        // written. A reply larger than the socket buffer would otherwise block
        // interface_handle_request.
        reader = std::thread([this, &out] { out = nettest_read(peer); });
        interface_handle_request(conn);
        shutdown(conn->client->fd, SHUT_WR);   /* the browser sees the end */
        // The join returns once the reader stops, which the shutdown above allows by ending the
        // stream from the browser's side.
        reader.join();
        return out;
    }

    // This is also set directly by SendResponse, which needs its own polling reader.
    std::thread reader;
    std::thread writer;
};

/* A response: status, header lines by name (last one wins), body. */
struct Reply {
    // The status stays 0 when the reply cannot be split into head and body, which
    // UnreadBodyClosesTheConnection tests for with EXPECT_NE.
    int status = 0;
    // The head holds the raw text before the body, the status line included.
    std::string head;
    std::string body;

    // All lines are scanned and a later match overwrites an earlier one. Names are compared
    // without case. The value is taken two characters past the colon, so "Content-Type: text/html"
    // yields "text/html". A missing field yields "".
    std::string field(const std::string &name) const
    {
        std::string value;
        std::istringstream lines(head);
        std::string line;
        while (std::getline(lines, line)) {
            // getline splits on LF only, so the CR of each CRLF line is dropped here.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // The status line "HTTP/1.1 200 OK" has no colon and so never matches a field name.
            size_t colon = line.find(':');
            if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(),
                                                         name.c_str()) == 0)
                value = line.substr(colon + 2);
        }
        return value;
    }
};

// This splits the raw bytes the browser got. When splitting fails it returns early, before status
// is read, so status stays 0.
Reply reply_parse(const std::string &sent)
{
    Reply r;
    if (!conntest_split(sent, &r.head, &r.body))
        return r;
    // Offset 9 skips "HTTP/1.1 " (nine characters), and atoi stops at the following space.
    // "HTTP/1.1 302 Found" gives 302.
    r.status = atoi(sent.c_str() + 9);
    // Every parsed reply is checked for a Content-Length equal to its body length. A missing field
    // gives atol("") = 0, so only an empty body passes without one.
    EXPECT_EQ((long)r.body.size(), atol(r.field("Content-Length").c_str())) << r.head;
    return r;
}

// This is a plain substring test, used for bodies, heads, cookies and log text.
bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The fixture resets the process-wide state each test depends on: the runtime, the sections, the
// proxy's host name, the captured log and the login-guessing guard.
class InterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The runtime must be ready before runtime_ready loads the sections into it.
        test_runtime_init();
        runtime_ready();
        s_strncpy(proxyhost, kProxyHost, sizeof proxyhost);
        test_log_clear();
        // Failures counted by one test, such as GuessingIsSlowed, would otherwise lock the logins
        // of later tests that share an address.
        interface_login_attempts_clear();
    }
    // FrameAndMenuWithoutLoginPair puts markup into proxyhost. Clearing it keeps that name out of
    // tests run afterwards.
    void TearDown() override { proxyhost[0] = '\0'; }
};

/* ---- Which requests are the interface's ---- */

struct RequestCase {
    const char *head;
    // This is what interface_request returns: serve it, not the interface's, or the interface's
    // path on a name of this host that is not allowed.
    interface_route route;
    int type_after;        /* header type afterwards */
    int port_after;        /* -1: not checked */
};

const RequestCase request_cases[] = {
    { "GET http://quill.invalid/config HTTP/1.1", INTERFACE_ROUTE_SERVE, HEADER_ABSOLUTE, 80 },
    { "GET http://QUILL.Invalid:8080/ HTTP/1.1", INTERFACE_ROUTE_SERVE, HEADER_ABSOLUTE, 8080 },
    { "GET http://example.com/quill.invalid/ HTTP/1.1", INTERFACE_ROUTE_NOT, HEADER_ABSOLUTE, -1 },
    { "GET http://quill.invalid.example.com/ HTTP/1.1", INTERFACE_ROUTE_NOT, HEADER_ABSOLUTE, -1 },
    /* The proxy's own site: no Host, its name or its listening address. */
    { "GET /quill.invalid/config HTTP/1.0", INTERFACE_ROUTE_SERVE, HEADER_ORIGIN, -1 },
    { "GET /Quill.Invalid HTTP/1.0", INTERFACE_ROUTE_SERVE, HEADER_ORIGIN, -1 },
    { "GET /quill.invalid/config HTTP/1.1\r\nHost: proxy.test:3128", INTERFACE_ROUTE_SERVE, HEADER_ORIGIN, -1 },
    { "GET /quill.invalid/config HTTP/1.1\r\nHost: 127.0.0.1:3128", INTERFACE_ROUTE_SERVE, HEADER_ORIGIN, -1 },
    /* Inside another site's origin, or another port of this host. */
    { "GET /quill.invalid/config HTTP/1.1\r\nHost: example.com", INTERFACE_ROUTE_NOT, HEADER_ORIGIN, -1 },
    { "GET /quill.invalid/config HTTP/1.1\r\nHost: proxy.test", INTERFACE_ROUTE_NOT, HEADER_ORIGIN, -1 },
    { "GET /quill.invalid/config HTTP/1.1\r\nHost: proxy.test:8080", INTERFACE_ROUTE_NOT, HEADER_ORIGIN, -1 },
    /* Origin form naming the interface in Host becomes a proxy request. */
    { "GET /config HTTP/1.1\r\nHost: quill.invalid", INTERFACE_ROUTE_SERVE, HEADER_ABSOLUTE, 80 },
    { "GET /config HTTP/1.1\r\nHost: QUILL.INVALID:8081", INTERFACE_ROUTE_SERVE, HEADER_ABSOLUTE, 8081 },
    { "GET /config HTTP/1.1\r\nHost: example.com", INTERFACE_ROUTE_NOT, HEADER_ORIGIN, -1 },
    { "GET /config HTTP/1.1", INTERFACE_ROUTE_NOT, HEADER_ORIGIN, -1 },
    { "CONNECT quill.invalid:443 HTTP/1.1", INTERFACE_ROUTE_NOT, HEADER_CONNECT, -1 },
    /* The proxy's own site as a proxy request: served under a numeric
     * address or the configured host name only; any other name of this
     * host is refused, whatever it resolves to. */
    { "GET http://127.0.0.1:3128/quill.invalid/config HTTP/1.1", INTERFACE_ROUTE_SERVE, HEADER_ABSOLUTE, -1 },
    { "GET http://2130706433:3128/quill.invalid/config HTTP/1.1", INTERFACE_ROUTE_SERVE, HEADER_ABSOLUTE, -1 },
    { "GET http://Proxy.Test:3128/quill.invalid/config HTTP/1.1", INTERFACE_ROUTE_SERVE, HEADER_ABSOLUTE, -1 },
    { "GET http://localhost:3128/quill.invalid/config HTTP/1.1", INTERFACE_ROUTE_FOREIGN, HEADER_ABSOLUTE, -1 },
    { "GET http://localhost:3128/config HTTP/1.1", INTERFACE_ROUTE_NOT, HEADER_ABSOLUTE, -1 },
};

TEST_F(InterfaceTest, RequestRecognition)
{
    for (const RequestCase &c : request_cases) {
        SCOPED_TRACE(c.head);
        // A new Client per row keeps one row's rewritten header from reaching the next.
        Client client(c.head);
        // interface_request can rewrite the header, which is why its type is checked afterwards:
        // "GET /config" with "Host: quill.invalid" turns from origin form into absolute form.
        EXPECT_EQ(c.route, interface_request(client.conn));
        EXPECT_EQ(c.type_after, client.conn->header->type);
        // The port and host are checked only for rows rewritten to the interface host. Their host
        // must then equal INTERFACE_HOST whatever case the request used, and the port comes from
        // Host, so "QUILL.INVALID:8081" gives 8081 and no port gives 80.
        if (c.port_after != -1) {
            EXPECT_EQ(c.port_after, client.conn->header->port);
            ASSERT_NE(nullptr, client.conn->header->host);
            EXPECT_STREQ(INTERFACE_HOST, client.conn->header->host);
        }
    }
}

/* ---- The Referer guard ---- */

struct RefererCase {
    const char *request;
    const char *referer;   /* NULL: none */
    int accepted;
};

// For an absolute request the Referer must be http, name the same host without case, carry the
// request's port explicitly or implicitly, and go on to a path. So ":80" matches a port-80
// request, while no slash, an empty port, "@", "https" or another port is refused. Own-site
// requests take the proxy's name or address with port 3128, or the interface host.
const RefererCase referer_cases[] = {
    { "GET http://quill.invalid/ HTTP/1.1", "http://quill.invalid/", 1 },
    { "GET http://quill.invalid/ HTTP/1.1", "http://QUILL.invalid:80/config?x=1", 1 },
    { "GET http://quill.invalid:8080/ HTTP/1.1", "http://quill.invalid:8080/", 1 },
    { "GET http://quill.invalid/ HTTP/1.1", "http://quill.invalid", 0 },
    { "GET http://quill.invalid/ HTTP/1.1", "http://quill.invalid:8080/", 0 },
    { "GET http://quill.invalid/ HTTP/1.1", "http://quill.invalid.evil.test/", 0 },
    { "GET http://quill.invalid/ HTTP/1.1", "http://quill.invalid@evil.test/", 0 },
    { "GET http://quill.invalid/ HTTP/1.1", "http://quill.invalid:/", 0 },
    { "GET http://quill.invalid/ HTTP/1.1", "http://quill.invalid:99999/", 0 },
    { "GET http://quill.invalid/ HTTP/1.1", "https://quill.invalid/", 0 },
    { "GET http://quill.invalid/ HTTP/1.1", "http://evil.test/quill.invalid/", 0 },
    { "GET http://quill.invalid/ HTTP/1.1", nullptr, 0 },
    /* The proxy's own site: its name or address with the listening port. */
    { "GET /quill.invalid/ HTTP/1.0", "http://proxy.test:3128/quill.invalid/", 1 },
    { "GET /quill.invalid/ HTTP/1.0", "http://127.0.0.1:3128/quill.invalid/", 1 },
    { "GET /quill.invalid/ HTTP/1.0", "http://quill.invalid/", 1 },
    { "GET /quill.invalid/ HTTP/1.0", "http://proxy.test/quill.invalid/", 0 },
    { "GET /quill.invalid/ HTTP/1.0", "http://proxy.test:8080/", 0 },
    { "GET /quill.invalid/ HTTP/1.0", "http://proxy.test:3128", 0 },
};

TEST_F(InterfaceTest, RefererGuardComparesHostAndPort)
{
    for (const RefererCase &c : referer_cases) {
        // The trace names both the request and the Referer, since the same request line repeats
        // across rows.
        SCOPED_TRACE(std::string(c.request) + " / " + (c.referer ? c.referer : "(none)"));
        std::string head = c.request;
        if (c.referer)
            head += std::string("\r\nReferer: ") + c.referer;
        Client client(head);
        // The log is cleared after the Client is built, so only the messages of
        // interface_check_referer are looked for.
        test_log_clear();
        EXPECT_EQ(c.accepted, interface_check_referer(client.conn));
        // A refusal without a Referer and one with a bad Referer write different messages. Each
        // refused row is checked for its own message.
        if (!c.accepted && !c.referer) {
            EXPECT_TRUE(test_log_contains("web interface request without referer"));
        }
        if (!c.accepted && c.referer) {
            EXPECT_TRUE(test_log_contains("web interface request from invalid referer ("));
        }
    }
}

TEST_F(InterfaceTest, RefusedRefererIsEscapedInTheLog)
{
    // The Referer carries a raw escape byte followed by terminal colour text.
    Client client("GET http://quill.invalid/ HTTP/1.1\r\nReferer: http://evil.test/\x1b[31mred");
    EXPECT_EQ(0, interface_check_referer(client.conn));
    // The byte must reach the log as the four characters backslash, x, 1, b.
    EXPECT_TRUE(test_log_contains("(http://evil.test/\\x1b[31mred)"));
    // The raw byte must be absent from the whole captured log, not only from the refusal line.
    EXPECT_FALSE(test_log_contains("\x1b"));
}

/* ---- Form arguments ---- */

struct ArgsCase {
    const char *text;
    std::map<std::string, std::string> expected;
};

TEST_F(InterfaceTest, ArgumentParsing)
{
    // Pieces are split on '&'. A piece without '=' is dropped, and the name ends at the last '='
    // ("a=b=c" gives name "a=b"). A later duplicate wins, an empty name is kept, and empty pieces
    // are skipped. Percent escapes and '+' are decoded in names and values.
    const ArgsCase cases[] = {
        { "a=1&b&c=2", { { "a", "1" }, { "c", "2" } } },
        { "a=b=c", { { "a=b", "c" } } },
        { "a=1&a=2", { { "a", "2" } } },
        { "=x&y=", { { "", "x" }, { "y", "" } } },
        { "n%41me=v+a%20l&&", { { "nAme", "v a l" } } },
        /* A decoded NUL stays in the value, for its reader to refuse. */
        { "a=x%00y", { { "a", std::string("x\0y", 3) } } },
        { "", {} },
    };
    for (const ArgsCase &c : cases) {
        SCOPED_TRACE(c.text);
        // The parse happens in the constructor, so the map is complete once it is built.
        CGIMap args(c.text);
        // The cast lets the whole parse be compared with one std::map equality.
        EXPECT_EQ(c.expected, (std::map<std::string, std::string>)args);
    }
    // A null text builds an empty map instead of failing.
    CGIMap none(nullptr);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ("", none["missing"]);   /* reading inserts an empty value */
    // The size of 1 proves the read above inserted its key.
    EXPECT_EQ(1u, none.size());
}

TEST_F(InterfaceTest, PasswordArgumentsAreRedactedInTheDebugLog)
{
    std::string dir = test_temp_dir();
    std::string path = dir + "/native.log";
    // The buffer has the same size as logfile, so the memcpy back restores it byte for byte.
    char saved_logfile[sizeof logfile];
    memcpy(saved_logfile, logfile, sizeof logfile);
    int saved_level = loglevel;
    s_strncpy(logfile, path.c_str(), sizeof logfile);
    // Debug logging is switched on only for the one CGIMap built next, since its constructor
    // writes the "cgi arguments" line.
    loglevel |= LOG_DEBUG;

    CGIMap args("username=admin&password=s3cret&interface-password=t0p&Pass=x9&keep=visible&"
                "formkey=f0rmv4lue");
    // The log is closed before the file name and level are put back, and before the file is read.
    log_close();
    memcpy(logfile, saved_logfile, sizeof logfile);
    loglevel = saved_level;

    // Redaction touches only the logged line; the parsed map keeps the real password.
    EXPECT_EQ("s3cret", args["password"]);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The names password, interface-password, Pass and formkey all lose their values to "*", while
    // username and keep stay visible. The lines below confirm that none of the four secrets
    // appears anywhere in the file.
    EXPECT_TRUE(has(text, "cgi arguments: username=admin&password=*&interface-password=*&Pass=*"
                          "&keep=visible&formkey=*"))
        << text;
    EXPECT_FALSE(has(text, "s3cret"));
    EXPECT_FALSE(has(text, "f0rmv4lue"));
    EXPECT_FALSE(has(text, "t0p"));
    EXPECT_FALSE(has(text, "x9"));
}

// xatoi returns -1 for an empty string and 0 when there is no leading number. It skips a leading
// space, reads digits up to the first other character ("12abc" gives 12), and clamps values out of
// range to INT_MAX or INT_MIN.
TEST_F(InterfaceTest, Xatoi)
{
    const struct {
        const char *text;
        int value;
    } cases[] = {
        { "", -1 }, { "0", 0 }, { "42", 42 }, { " 7", 7 }, { "-5", -5 }, { "abc", 0 },
        { "12abc", 12 }, { "99999999999", INT_MAX }, { "-99999999999", INT_MIN },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value, xatoi(c.text));
    }
}

/* The issue time of a token (its second field), -1 when it has none. */
static long long token_time(const std::string &token)
{
    // atoll starts just past the first dot and stops at the second. For
    // "1800000000.1800025200.<mac>" this gives 1800025200.
    size_t dot = token.find('.');
    return dot == std::string::npos ? -1 : atoll(token.c_str() + dot + 1);
}

TEST_F(InterfaceTest, LoginTokenIsAMacOverThePairAndTimes)
{
    // A fixed clock makes every token below repeatable, so equal inputs can be compared for equal
    // tokens.
    const time_t now = 1800000000;
    // The arguments are user, password, login time and issue time; the renewal cases below pass an
    // older login time with a later issue time.
    std::string token = interface_login_token("admin", "pw", now, now);
    // A token is the login time, the issue time and a MAC, joined by dots.
    ASSERT_EQ(0u, token.find("1800000000.1800000000."));
    // The MAC follows the last dot and must be 64 lowercase hexadecimal characters.
    std::string mac = token.substr(token.rfind('.') + 1);
    EXPECT_EQ(64u, mac.size());
    EXPECT_EQ(std::string::npos, mac.find_first_not_of("0123456789abcdef"));
    EXPECT_EQ(token, interface_login_token("admin", "pw", now, now));
    /* Pairs that would join to the same text still differ. */
    EXPECT_NE(interface_login_token("ad", "minpw", now, now), token);
    // A different issue time alone changes the MAC, so the times are covered by it.
    std::string later = interface_login_token("admin", "pw", now, now + 1);
    EXPECT_NE(mac, later.substr(later.rfind('.') + 1));
    /* Renewed seven hours on, for a login made at now. */
    const time_t seven = now + 7 * 3600;
    std::string renewed = interface_login_token("admin", "pw", now, seven);
    std::string renewed_mac = renewed.substr(renewed.rfind('.') + 1);

    // The rows pin down each rule. The issue time holds for under an hour (3599 s passes, 3600 s
    // fails) and may run at most 60 s ahead of the clock. The login time holds for under eight
    // hours and may not come after the issue time. Each field must keep its exact digits, and
    // three fields are needed. No row may reuse a MAC under changed times.
    const struct {
        const char *what;
        std::string token;
        std::string user, password;
        time_t at;
        bool valid;
    } cases[] = {
        { "fresh", token, "admin", "pw", now, true },
        { "nearly an hour old", token, "admin", "pw", now + 3599, true },
        { "an hour old", token, "admin", "pw", now + 3600, false },
        { "a little ahead of the clock", token, "admin", "pw", now - 60, true },
        { "far ahead of the clock", token, "admin", "pw", now - 61, false },
        { "renewed, login nearly 8 hours old", renewed, "admin", "pw", now + 8 * 3600 - 1, true },
        { "renewed, login 8 hours old", renewed, "admin", "pw", now + 8 * 3600, false },
        { "login time moved on, MAC kept", "1800003600.1800025200." + renewed_mac, "admin", "pw",
          seven, false },
        { "issued before the login", interface_login_token("admin", "pw", now, now - 1), "admin",
          "pw", now, false },
        { "another password", token, "admin", "pW", now, false },
        { "another user", token, "admiN", "pw", now, false },
        { "time moved on, MAC kept", "1800000000.1800000100." + mac, "admin", "pw", now + 100,
          false },
        { "MAC cut", token.substr(0, token.size() - 1), "admin", "pw", now, false },
        { "leading zero", "0" + token, "admin", "pw", now, false },
        { "no login time", token.substr(token.find('.')), "admin", "pw", now, false },
        { "one time only", "1800000000." + mac, "admin", "pw", now, false },
        { "no dot", mac, "admin", "pw", now, false },
        { "empty", "", "admin", "pw", now, false },
        { "sign", "-1.1800000000." + mac, "admin", "pw", now, false },
        { "the old enciphered pair", "k0puw..cqYv", "admin", "pw", now, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.valid, interface_login_token_valid(c.token, c.user, c.password, c.at));
    }
}

TEST_F(InterfaceTest, GuessingIsSlowed)
{
    /* Each row: seconds since the start, the pair right or not, what the
     * guard makes of it, and the wait a failure starts. */
    const struct {
        double at;
        bool right;
        interface_attempt_result result;
        int wait;
    } steps[] = {
        { 0, false, INTERFACE_ATTEMPT_FAILED, 0 },
        { 10, false, INTERFACE_ATTEMPT_FAILED, 0 },
        { 20, false, INTERFACE_ATTEMPT_FAILED, 0 },
        { 30, false, INTERFACE_ATTEMPT_FAILED, 0 },
        { 40, false, INTERFACE_ATTEMPT_FAILED, 1 },     /* 5 within a minute */
        { 40.5, false, INTERFACE_ATTEMPT_LOCKED, 0 },   /* not checked */
        { 40.9, true, INTERFACE_ATTEMPT_LOCKED, 0 },    /* not even the right pair */
        { 41, false, INTERFACE_ATTEMPT_FAILED, 2 },     /* checked again; doubled */
        { 42, false, INTERFACE_ATTEMPT_LOCKED, 0 },
        { 43, false, INTERFACE_ATTEMPT_FAILED, 4 },
        { 47, false, INTERFACE_ATTEMPT_FAILED, 8 },
        { 55, false, INTERFACE_ATTEMPT_FAILED, 16 },
        { 71, false, INTERFACE_ATTEMPT_FAILED, 32 },
        { 103, false, INTERFACE_ATTEMPT_FAILED, 64 },
        { 167, false, INTERFACE_ATTEMPT_FAILED, 128 },
        { 295, false, INTERFACE_ATTEMPT_FAILED, 256 },
        { 551, false, INTERFACE_ATTEMPT_FAILED, 300 },  /* at most 5 minutes */
        { 851, false, INTERFACE_ATTEMPT_FAILED, 300 },
        { 1150, true, INTERFACE_ATTEMPT_LOCKED, 0 },
        { 1151, true, INTERFACE_ATTEMPT_ACCEPTED, 0 },  /* clears the address */
        { 1152, false, INTERFACE_ATTEMPT_FAILED, 0 },
    };
    // Times are milliseconds, so a row at 40.5 s is start + 40500.
    const int64_t start = 5000000;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.at);
        // wait is preset to -1, so every call must write it. Locked attempts write 0.
        int wait = -1;
        // The trace runs like this. Five failures within a minute (0 to 40 s) start a 1 s wait.
        // Attempts inside a wait are LOCKED and not checked, even with the right pair. At 41 s the
        // pair is checked again and a failure doubles the wait. An attempt exactly at the wait's
        // end is checked: 43 = 41 + 2, 47 = 43 + 4. The wait stops growing at 300 s, so 851 + 300
        // = 1151 still locks at 1150 and accepts at 1151.
        EXPECT_EQ(s.result, interface_login_attempt("192.0.2.1", s.right,
                                                    start + (int64_t)(s.at * 1000), &wait));
        EXPECT_EQ(s.wait, wait);
    }
    /* Another address is not held up by the first one's failures. */
    EXPECT_EQ(INTERFACE_ATTEMPT_ACCEPTED,
              interface_login_attempt("192.0.2.2", true, start + 1153000, nullptr));

    /* Failures spread over more than a minute start no wait, and an
     * address quiet for long starts afresh. */
    interface_login_attempts_clear();
    // The ten failures come 15001 ms apart, so any five of them span 60004 ms, just over a minute.
    // That is why none starts a wait and the final wait is 0.
    int wait = -1;
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(INTERFACE_ATTEMPT_FAILED,
                  interface_login_attempt("192.0.2.3", false, start + i * 15001, &wait));
    EXPECT_EQ(0, wait);
}

// Each of INTERFACE_LOGIN_ADDRESSES_MAX + 100 addresses fails once, 1 ms apart, which is more
// addresses than the table can hold.
TEST_F(InterfaceTest, GuessingGuardRemembersBoundedAddresses)
{
    const int64_t start = 5000000;
    for (int i = 0; i < INTERFACE_LOGIN_ADDRESSES_MAX + 100; i++)
        (void)interface_login_attempt("a" + std::to_string(i), false, start + i, nullptr);
    /* The newest addresses are still remembered: five failures of the
     * last one start its wait. */
    std::string last = "a" + std::to_string(INTERFACE_LOGIN_ADDRESSES_MAX + 99);
    int wait = 0;
    // The last address already has one failure, so four more make five. The wait of 1 proves it
    // was kept while older addresses were dropped.
    for (int i = 0; i < 4; i++)
        (void)interface_login_attempt(last, false, start + 5000 + i, &wait);
    EXPECT_EQ(1, wait);
}

TEST_F(InterfaceTest, GuessingGuardNeverForgetsAWaitingAddress)
{
    /* Every remembered address waits: each made its five failures. */
    const int64_t start = 5000000;
    // Every address makes INTERFACE_LOGIN_FAILURES failures within a few milliseconds, so each
    // ends up with a running wait.
    for (int i = 0; i < INTERFACE_LOGIN_ADDRESSES_MAX; i++)
        for (int k = 0; k < INTERFACE_LOGIN_FAILURES; k++)
            (void)interface_login_attempt("w" + std::to_string(i), false, start + k, nullptr);
    /* A flood of new addresses lifts no wait; they wait too, the first
     * reported once, and not even a right pair is checked. */
    EXPECT_EQ(INTERFACE_ATTEMPT_CROWDED, interface_login_attempt("n0", false, start + 10, nullptr));
    // Even-numbered rows carry the right pair; all of them are still LOCKED because the full table
    // has no room to count them.
    for (int i = 1; i < 100; i++)
        EXPECT_EQ(INTERFACE_ATTEMPT_LOCKED,
                  interface_login_attempt("n" + std::to_string(i), i % 2 == 0, start + 10, nullptr));
    // A remembered address is still inside its own wait, so even its right pair stays unchecked.
    EXPECT_EQ(INTERFACE_ATTEMPT_LOCKED, interface_login_attempt("w0", true, start + 10, nullptr));
    /* Once the waits end there is room again: a new address is counted,
     * and the table reports the next crowding again. */
    const int64_t later = start + 2000;
    // By start + 2000 ms the one-second waits have ended. n0, reported as crowded before, is now
    // counted as an ordinary failure.
    EXPECT_EQ(INTERFACE_ATTEMPT_FAILED, interface_login_attempt("n0", false, later, nullptr));
    EXPECT_EQ(INTERFACE_ATTEMPT_ACCEPTED, interface_login_attempt("n1", true, later, nullptr));
}

/* ---- Serving ---- */

TEST_F(InterfaceTest, TemplateFilesLoadForEverybody)
{
    // No permissions are set, so the template file is served to a client with none. The query
    // string does not stop the file from being found.
    Client client("GET http://quill.invalid/template/logo?cache=1 HTTP/1.1");
    Reply r = reply_parse(client.serve());
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("image/gif", r.field("Content-Type"));
    EXPECT_EQ(0, r.body.compare(0, 3, "GIF"));
    // A served file keeps the connection open for the next request.
    EXPECT_EQ(1, client.conn->keepalive_client);
}

TEST_F(InterfaceTest, UnknownTemplateIs404)
{
    Client client("GET http://quill.invalid/template/no-such-page HTTP/1.1");
    Reply r = reply_parse(client.serve());
    EXPECT_EQ(404, r.status);
    EXPECT_TRUE(has(r.body, "File not found"));
}

TEST_F(InterfaceTest, PagesNeedThePermission)
{
    // "/templatex" and "/template" without a slash are not template files. Like "/config" and "/",
    // they need ACCESS_INTERFACE, so this client without it gets 403 and no menu.
    const char *paths[] = { "/config", "/templatex", "/template", "/" };
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        Client client(std::string("GET http://quill.invalid") + path + " HTTP/1.1");
        Reply r = reply_parse(client.serve());
        EXPECT_EQ(403, r.status);
        EXPECT_TRUE(has(r.body, "Access denied"));
        EXPECT_FALSE(has(r.body, "Top Menu"));
    }
}

TEST_F(InterfaceTest, UserStatsWithoutPermissionOrLogin)
{
    Client client("GET http://quill.invalid/userstats HTTP/1.1");
    // A login pair is set but no login is sent. The statistics page still shows no login form, so
    // it does not depend on the pair.
    client.conn->interface_user = "admin";
    client.conn->interface_password = "pw";
    client.conn->userstats = userstats_init();
    // The tallied value is markup, and the page must show it escaped rather than as a live script
    // element.
    client.conn->userstats->Tally("hosts", "<script>alert(1)</script>");
    Reply r = reply_parse(client.serve());
    EXPECT_EQ(200, r.status);
    EXPECT_TRUE(has(r.body, "&lt;script&gt;alert(1)&lt;/script&gt;")) << r.body;
    EXPECT_FALSE(has(r.body, "<script>alert"));
    EXPECT_FALSE(has(r.body, "Top Menu"));
    EXPECT_FALSE(has(r.body, "Web interface login"));
}

TEST_F(InterfaceTest, OwnSiteWithoutSlashIsRedirected)
{
    // "/quill.invalid" without a trailing slash, from a client with the permission.
    Client client("GET /quill.invalid HTTP/1.0");
    client.conn->permissions = ACCESS_INTERFACE;
    Reply r = reply_parse(client.serve());
    EXPECT_EQ(302, r.status);
    // The Location is relative. Resolved against "/quill.invalid" it gives "/quill.invalid/", the
    // own site's root.
    EXPECT_EQ("quill.invalid/", r.field("Location"));
    EXPECT_EQ("0", r.field("Content-Length"));
    EXPECT_EQ("no-store", r.field("Cache-Control"));
}

TEST_F(InterfaceTest, FrameAndMenuWithoutLoginPair)
{
    // Quotes, angle brackets and '&' in the configured name must reach the page title escaped.
    s_strncpy(proxyhost, "<b>\"proxy\"&co", sizeof proxyhost);
    Client client("GET /quill.invalid/ HTTP/1.0");
    client.conn->permissions = ACCESS_INTERFACE;
    Reply r = reply_parse(client.serve());
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("text/html", r.field("Content-Type"));
    EXPECT_EQ("no-store", r.field("Cache-Control"));
    EXPECT_FALSE(r.field("Date").empty());
    // Without a login pair no login cookie is set.
    EXPECT_EQ("", r.field("Set-Cookie"));
    EXPECT_TRUE(has(r.body, "<title>Quillmere " QUILL_RELEASE
                            " web interface for &lt;b&gt;&quot;proxy&quot;&amp;co</title>"))
        << r.body;
    EXPECT_TRUE(has(r.body, "Top Menu"));
    // Each menu entry must be an anchor with exactly this relative href.
    const char *links[] = { "connections", "stats", "dnscache", "headers", "cache", "pool",
                            "prefetch", "urlbl", "config", "log", "save", "load", "tavrin" };
    for (const char *link : links)
        EXPECT_TRUE(has(r.body, std::string("<a href=\"") + link + "\">")) << link;
    EXPECT_TRUE(has(r.body, "</td></tr></table></body></html>\n"));
}

// The line starts with CRLF, so it can be appended straight after a request line or another header
// line.
const char kValidReferer[] = "\r\nReferer: http://quill.invalid/";

// The caller owns the returned Client and must give it a body with set_body or stream_body.
// Content-Length is taken from the body passed here, so the two must match.
Client *login_post(const std::string &body, const std::string &extra = kValidReferer)
{
    Client *client = new Client("POST http://quill.invalid/stats HTTP/1.1\r\nContent-Length: " +
                                std::to_string(body.size()) + extra);
    client->conn->permissions = ACCESS_INTERFACE;
    client->conn->interface_user = "admin";
    client->conn->interface_password = "pw";
    return client;
}

TEST_F(InterfaceTest, LoginFormWhenNotLoggedIn)
{
    // The path begins with two slashes, and its rest carries a quote and a script element.
    Client client("GET http://quill.invalid//evil.test/\"><script>x</script> HTTP/1.1");
    client.conn->permissions = ACCESS_INTERFACE;
    client.conn->interface_user = "admin";
    client.conn->interface_password = "pw";
    Reply r = reply_parse(client.serve());
    EXPECT_EQ(200, r.status);
    EXPECT_TRUE(has(r.body, "Web interface login"));
    EXPECT_FALSE(has(r.body, "Top Menu"));
    EXPECT_EQ("", r.field("Set-Cookie"));
    /* The action stays on this site and carries no markup. */
    EXPECT_TRUE(has(r.body, "<form action=\"/evil.test/&quot;&gt;&lt;script&gt;x&lt;/script&gt;\""
                            " method=\"POST\">"))
        << r.body;
}

TEST_F(InterfaceTest, LoginByFormSetsTheCookieAndShowsThePage)
{
    std::unique_ptr<Client> client(login_post("username=admin&password=pw"));
    client->set_body("username=admin&password=pw");
    Reply r = reply_parse(client->serve());
    EXPECT_EQ(200, r.status);
    EXPECT_TRUE(has(r.body, "Top Menu"));
    EXPECT_TRUE(has(r.body, "smalldialog"));   /* the statistics page */
    std::string cookie = r.field("Set-Cookie");
    ASSERT_EQ(0u, cookie.find("login=")) << cookie;
    // The token lies between the six characters of "login=" and the first ';'.
    std::string token = cookie.substr(6, cookie.find(';') - 6);
    // The cookie holds a token that is valid now for the same pair.
    EXPECT_TRUE(interface_login_token_valid(token, "admin", "pw", time(nullptr))) << cookie;
    EXPECT_TRUE(has(cookie, "; path=/; expires=")) << cookie;
    EXPECT_TRUE(has(cookie, " GMT; HttpOnly; SameSite=Strict")) << cookie;
    // A successful login keeps the connection open.
    EXPECT_EQ(1, client->conn->keepalive_client);
}

TEST_F(InterfaceTest, LoginFailures)
{
    // The rows cover a wrong password, a longer one, a shorter one, a missing one, and a right
    // pair whose form is refused by the Referer guard before it is read.
    const struct {
        const char *body;
        const char *extra;
        const char *log;
    } cases[] = {
        { "username=admin&password=wrong", kValidReferer, "web interface login failed" },
        { "username=admin&password=pwx", kValidReferer, "web interface login failed" },
        { "username=admin&password=p", kValidReferer, "web interface login failed" },
        { "username=admin", kValidReferer, "web interface login failed" },
        /* A form from a foreign page, or without Referer, is not read. */
        { "username=admin&password=pw", "", "web interface request without referer" },
        { "username=admin&password=pw", "\r\nReferer: http://evil.test/",
          "web interface request from invalid referer" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.body) + c.extra);
        test_log_clear();
        // The request is built from this row's body and extra lines, so its Content-Length
        // matches.
        std::unique_ptr<Client> client(login_post(c.body, c.extra));
        client->set_body(c.body);
        Reply r = reply_parse(client->serve());
        // A failed login still answers 200 with the login form, not an error status.
        EXPECT_EQ(200, r.status);
        EXPECT_TRUE(has(r.body, "Web interface login"));
        EXPECT_FALSE(has(r.body, "Top Menu"));
        EXPECT_EQ("", r.field("Set-Cookie"));
        EXPECT_TRUE(test_log_contains(c.log));
    }
}

TEST_F(InterfaceTest, CookieLogin)
{
    time_t now = time(nullptr);
    // The login and issue times are 100 s back, well inside both the hour and the eight hours.
    std::string token = interface_login_token("admin", "pw", now - 100, now - 100);
    // Only the first Cookie line, and in it only the first login pair, is read. The field name
    // must be exactly Cookie.
    const struct {
        std::string cookies;
        bool accepted;
    } cases[] = {
        { "Cookie: other=1; login=" + token, true },
        { "Cookie: login=" + token + "x", false },
        { "Cookie: login=" + interface_login_token("admin", "pw", now - 3700, now - 3700), false },
        { "Cookie: login=" + interface_login_token("admin", "other", now, now), false },
        /* Renewed a minute ago, but the login is 8 hours old. */
        { "Cookie: login=" + interface_login_token("admin", "pw", now - 8 * 3600, now - 60), false },
        { "Cookie: login=" + interface_login_token("admin", "pw", now - 7 * 3600, now - 60), true },
        { "Cookie: login=wrong; login=" + token, false },   /* only the first pair counts */
        { "Cookie: other=1\r\nCookie: login=" + token, false },   /* only the first line */
        { "X-Cookie: login=" + token, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cookies);
        Client client("GET http://quill.invalid/stats HTTP/1.1\r\n" + c.cookies);
        client.conn->permissions = ACCESS_INTERFACE;
        client.conn->interface_user = "admin";
        client.conn->interface_password = "pw";
        Reply r = reply_parse(client.serve());
        EXPECT_EQ(200, r.status);
        EXPECT_EQ(c.accepted, has(r.body, "Top Menu"));
        EXPECT_EQ(!c.accepted, has(r.body, "Web interface login"));
        std::string cookie = r.field("Set-Cookie");
        if (c.accepted) {
            /* Renewed with the login pair alone, by a token issued now. */
            ASSERT_EQ(0u, cookie.find("login=")) << cookie;
            std::string renewed = cookie.substr(6, cookie.find(';') - 6);
            EXPECT_TRUE(interface_login_token_valid(renewed, "admin", "pw", now)) << cookie;
            // The renewal is a fresh token whose issue time is no earlier than the test's clock.
            EXPECT_GE(token_time(renewed), (long long)now);
            /* The login's time stays: the renewal never moves its end. */
            std::string sent = c.cookies.substr(c.cookies.rfind("login=") + 6);
            // The first field, the login time, is carried over unchanged. Renewal therefore cannot
            // push the eight-hour end further out.
            EXPECT_EQ(sent.substr(0, sent.find('.')), renewed.substr(0, renewed.find('.')));
            EXPECT_TRUE(has(cookie, "; path=/; expires=")) << cookie;
            EXPECT_TRUE(has(cookie, "; HttpOnly; SameSite=Strict"));
            // Cookies the browser sent besides the login one are not echoed back.
            EXPECT_FALSE(has(cookie, "other"));
        } else {
            EXPECT_EQ("", cookie);
        }
    }
}

TEST_F(InterfaceTest, Dispatch)
{
    // The page is chosen by the whole path segment before '?', compared without case. "/statsx"
    // and "/stat" do not select it.
    const struct {
        const char *path;
        bool stats;
    } cases[] = {
        { "/stats", true }, { "/STATS", true }, { "/stats?x=1", true }, { "/s?x=1", false },
        { "/statsx", false }, { "/stat", false }, { "/config", false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Client client(std::string("GET http://quill.invalid") + c.path + " HTTP/1.1");
        client.conn->permissions = ACCESS_INTERFACE;
        Reply r = reply_parse(client.serve());
        EXPECT_EQ(200, r.status);
        EXPECT_TRUE(has(r.body, "Top Menu"));
        // "smalldialog" appears only on the statistics page. Every other path still gets the frame
        // and the menu.
        EXPECT_EQ(c.stats, has(r.body, "smalldialog"));
    }
    /* Inside the proxy's own site the host name is taken off the path. */
    Client own("GET /quill.invalid/stats HTTP/1.1\r\nHost: proxy.test:3128");
    // Host proxy.test:3128 makes this own-site request, and the "/quill.invalid" prefix is dropped
    // before the path is dispatched.
    own.conn->permissions = ACCESS_INTERFACE;
    EXPECT_TRUE(has(reply_parse(own.serve()).body, "smalldialog"));
}

TEST_F(InterfaceTest, PostBodyLimit)
{
    /* A form body exactly at the limit is read and used; one byte more is
     * neither read nor used, and the connection closes after the answer. */
    const struct {
        bool streamed;
        int64_t size;
        bool accepted;
    } cases[] = {
        { true, INTERFACE_POST_MAX, true },
        { true, INTERFACE_POST_MAX + 1, false },
        { false, INTERFACE_POST_MAX, true },
        { false, INTERFACE_POST_MAX + 1, false },
        { true, 26, true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.streamed) + " " + std::to_string(c.size));
        // The base login body is 26 characters. "&pad=" adds 5, so the padding is size - 26 - 5
        // 'x' characters and the total comes out exactly at the row's size. The row of 26 gets no
        // padding.
        std::string body = "username=admin&password=pw";
        if ((int64_t)body.size() < c.size)
            body += "&pad=" + std::string((size_t)(c.size - (int64_t)body.size() - 5), 'x');
        ASSERT_EQ(c.size, (int64_t)body.size());
        std::unique_ptr<Client> client(login_post(body));
        if (c.streamed)
            client->stream_body(body);
        else
            client->set_body(body);
        std::string sent = client->serve();
        // A rejected streamed body is never read, so the writer may be blocked mid-send. Shutting
        // the peer ends that send, and the destructor's join can then return.
        if (client->writer.joinable() && !c.accepted)
            shutdown(client->peer, SHUT_RDWR);   /* the unread rest: stop the writer */
        Reply r = reply_parse(sent);
        EXPECT_EQ(c.accepted, has(r.body, "Top Menu"));
        // Only a streamed body over the limit is left on the socket, so only that case closes. A
        // body already read is refused but the connection stays open.
        bool closes = c.streamed && !c.accepted;
        EXPECT_EQ(closes ? 0 : 1, client->conn->keepalive_client);
        if (!c.accepted) {
            // Both ways of delivering the body log the same message, which names the limit.
            EXPECT_TRUE(test_log_contains("over the limit of 1048576, arguments ignored"));
        }
    }
}

TEST_F(InterfaceTest, UnreadBodyClosesTheConnection)
{
    /* Every answer that leaves a body on the socket ends the connection. */
    const struct {
        const char *head;
        unsigned permissions;
    } cases[] = {
        { "POST http://quill.invalid/stats HTTP/1.1\r\nContent-Length: 5", ACCESS_INTERFACE },
        { "POST http://quill.invalid/stats HTTP/1.1\r\nContent-Length: 5\r\nReferer: "
          "http://evil.test/", ACCESS_INTERFACE },
        { "POST http://quill.invalid/config HTTP/1.1\r\nContent-Length: 5", 0 },
        { "POST http://quill.invalid/template/logo HTTP/1.1\r\nContent-Length: 5", 0 },
        { "POST /quill.invalid HTTP/1.0\r\nContent-Length: 5", ACCESS_INTERFACE },
        { "POST http://quill.invalid/stats HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
          "Referer: http://quill.invalid/", ACCESS_INTERFACE },
    };
    // Nothing is ever written to the peer, so each body stays unread on the socket. Every answer,
    // whatever its reason (no Referer, foreign Referer, no permission, template file, redirect,
    // chunked body), has to end the connection.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head);
        Client client(c.head);
        client.conn->permissions = c.permissions;
        client.conn->body = new Filebuf();
        client.conn->flags |= CONN_DIRECT_POST;
        Reply r = reply_parse(client.serve());
        EXPECT_NE(0, r.status);
        EXPECT_EQ(0, client.conn->keepalive_client);
        // The head must also tell the browser, with "Connection: close", not only the connection's
        // own flag.
        EXPECT_EQ("close", r.field("Connection"));
    }
}

TEST_F(InterfaceTest, QueryArgumentsNeedTheReferer)
{
    /* The login by query string works from the interface's own page only. */
    Client ok("GET http://quill.invalid/stats?username=admin&password=pw HTTP/1.1" +
              std::string(kValidReferer));
    // This row has the Referer line, so its query arguments log the user in.
    ok.conn->permissions = ACCESS_INTERFACE;
    ok.conn->interface_user = "admin";
    ok.conn->interface_password = "pw";
    EXPECT_TRUE(has(reply_parse(ok.serve()).body, "Top Menu"));

    Client foreign("GET http://quill.invalid/stats?username=admin&password=pw HTTP/1.1");
    foreign.conn->permissions = ACCESS_INTERFACE;
    foreign.conn->interface_user = "admin";
    foreign.conn->interface_password = "pw";
    // Without a Referer the same query is not read, and the login form is shown instead.
    EXPECT_FALSE(has(reply_parse(foreign.serve()).body, "Top Menu"));
}

/* ---- An action needs the form the interface served ---- */

/* A save with a valid login cookie and the interface's own Referer acts
 * only with the session's form value, and only when the browser does not
 * say another site made it; every refusal shows "not applied" and is
 * logged. The value is the one the served form carries, the same for
 * every token of the login. */
TEST_F(InterfaceTest, ActionsNeedTheFormValue)
{
    time_t now = time(nullptr);
    const std::string token = interface_login_token("admin", "pw", now - 100, now - 100);
    // The form value depends on user, password and login time, and the checks below show each of
    // them changes it. Tokens of one login all share this value.
    const std::string value = interface_form_value("admin", "pw", now - 100);
    ASSERT_EQ(64u, value.size());
    EXPECT_EQ(value, interface_form_value("admin", "pw", now - 100));
    EXPECT_NE(value, interface_form_value("admin", "pw", now - 99));
    EXPECT_NE(value, interface_form_value("admin", "pw2", now - 100));
    // An empty pair at time 0 still gives a value different from a real login's.
    EXPECT_NE(value, interface_form_value("", "", 0));

    /* The served form holds the value. */
    Client shown("GET http://quill.invalid/save HTTP/1.1\r\nCookie: login=" + token);
    shown.conn->permissions = ACCESS_INTERFACE;
    shown.conn->interface_user = "admin";
    shown.conn->interface_password = "pw";
    Reply form = reply_parse(shown.serve());
    EXPECT_TRUE(has(form.body, "<input type=\"hidden\" name=\"formkey\" value=\"" + value +
                                   "\">"))
        << form.body;
    // Same-origin only means the browser sends the Referer on the interface's own requests, which
    // the guard needs, and no Referer elsewhere.
    EXPECT_EQ("same-origin", form.field("Referrer-Policy"));

    const std::string dir = test_temp_dir();
    const struct {
        const char *what;
        bool post;
        std::string key;      /* "": none */
        const char *extra;    /* more header lines */
        const char *log;      /* NULL: acts */
    } cases[] = {
        { "post", true, value, "", nullptr },
        { "post from the same origin", true, value, "\r\nSec-Fetch-Site: same-origin", nullptr },
        { "post the user typed", true, value, "\r\nSec-Fetch-Site: none", nullptr },
        { "link", false, value, "", nullptr },
        { "post without", true, "", "", "web interface action without the form value of the session, "
                                         "not applied" },
        { "link without", false, "", "", "without the form value of the session" },
        { "post, wrong", true, value.substr(1) + "0", "", "web interface action with a wrong form "
                                                        "value, not applied" },
        { "another login's", false, interface_form_value("admin", "pw", now - 5000), "",
          "with a wrong form value" },
        { "another site", true, value, "\r\nSec-Fetch-Site: cross-site",
          "web interface request from another site (Sec-Fetch-Site: cross-site)" },
        { "a sibling site", false, value, "\r\nSec-Fetch-Site: same-site",
          "(Sec-Fetch-Site: same-site)" },
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test_log_clear();
        // Each row writes to its own file, so a file from an earlier row cannot make a later row
        // look saved.
        const std::string file = dir + "/saved" + std::to_string(n++) + ".xml";
        // A GET carries the fields in the query; a POST carries them in a body of matching
        // Content-Length.
        std::string fields = "filename=" + file + (c.key.empty() ? "" : "&formkey=" + c.key);
        std::string head = c.post ? "POST http://quill.invalid/save HTTP/1.1\r\nContent-Length: " +
                                        std::to_string(fields.size())
                                  : "GET http://quill.invalid/save?" + fields + " HTTP/1.1";
        // Every row has the interface's Referer and a valid login cookie, so only the form value
        // and Sec-Fetch-Site decide the outcome.
        Client client(head + "\r\nReferer: http://quill.invalid/save\r\nCookie: login=" + token +
                      c.extra);
        client.conn->permissions = ACCESS_INTERFACE;
        client.conn->interface_user = "admin";
        client.conn->interface_password = "pw";
        if (c.post)
            client.set_body(fields);
        Reply r = reply_parse(client.serve());
        EXPECT_TRUE(has(r.body, "Top Menu"));
        struct stat st;
        // The file's existence proves the save ran; the page text alone could not.
        bool written = stat(file.c_str(), &st) == 0;
        if (!c.log) {
            EXPECT_TRUE(has(r.body, "File saved")) << r.body;
            EXPECT_TRUE(written);
            EXPECT_FALSE(has(r.body, "The action was not applied"));
        } else {
            EXPECT_TRUE(has(r.body, "The action was not applied")) << r.body;
            EXPECT_FALSE(has(r.body, "File saved"));
            EXPECT_FALSE(written);
            EXPECT_TRUE(test_log_contains(c.log)) << c.log;
        }
    }

    /* Without a login pair the value is the process's own. */
    Client open("GET http://quill.invalid/save?filename=" + dir + "/open.xml&formkey=" +
                interface_form_value("", "", 0) + " HTTP/1.1\r\nReferer: http://quill.invalid/");
    // With no login pair set, the form value to send is the one for an empty pair at time 0.
    open.conn->permissions = ACCESS_INTERFACE;
    EXPECT_TRUE(has(reply_parse(open.serve()).body, "File saved"));
}

/* ---- The login token stays with the interface ---- */

TEST_F(InterfaceTest, LoginPairsCutFromCookies)
{
    time_t now = time(nullptr);
    // A valid token of this process's "admin"/"pw" pair.
    const std::string ours = interface_login_token("admin", "pw", now, now);
    /* Expired tokens of this process go too; another pair's, another
     * process's and other names stay. */
    const std::string old = interface_login_token("admin", "pw", now - 9 * 3600, now - 9 * 3600);
    const std::string other = interface_login_token("admin", "other", now, now);
    /* A token of any rule's pair goes, not only one of the first pair. */
    const std::string second = interface_login_token("root", "x", now, now);
    // Both pairs are checked, so a token of either one is cut.
    const std::vector<std::pair<std::string, std::string>> pairs = { { "admin", "pw" },
                                                                     { "root", "x" } };
    // The function returns true and writes out only when it removed something. Otherwise out keeps
    // "untouched". A pair goes only when its name is exactly "login" and its value is a token of
    // one of the pairs, even an expired one. Separators and spaces around the removed pair go with
    // it, and quoted values stay intact.
    const struct {
        std::string value;
        const char *out;   /* NULL: nothing cut */
    } cases[] = {
        { "a=1; login=" + second, "a=1" },
        { "login=" + ours, "" },
        { "a=1; login=" + ours + "; b=\"2 ;x\"", "a=1; b=\"2 ;x\"" },
        { "login=" + ours + ";  b=2;c=3", "b=2;c=3" },
        { "a=1;login = " + ours + " ", "a=1" },
        { "a=1; login=" + old, "a=1" },
        { "login=" + ours + "; login=" + ours + "; z", "z" },
        { "a=1; login=" + other, nullptr },
        { "a=1; Login=" + ours, nullptr },
        { "a=1; xlogin=" + ours, nullptr },
        { "a=1; login=" + ours + "0", nullptr },
        { "a=1; login=", nullptr },
        { "a=1;;b=2", nullptr },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        std::string out = "untouched";
        EXPECT_EQ(c.out != nullptr, interface_cookie_without_login(c.value, pairs, &out));
        EXPECT_EQ(c.out ? c.out : "untouched", out);
    }

    /* A request for a server: the Cookie line loses the pair, a line of it
     * alone goes; both as received and as the header rules kept them. The
     * pairs are the access rules', whichever rule took the request. */
    ASSERT_TRUE(test_description_load());
    // The section is made once and never deleted, so later tests may load into the same object.
    static AccessSection *rules = new AccessSection();   /* once per process */
    tinyxml2::XMLDocument doc;
    std::string rule = "<allow><enabled>true</enabled><comment></comment><log>false</log>"
                       "<profiles></profiles><interfaces></interfaces><addresses></addresses>"
                       "<pam>false</pam><username></username><password></password>"
                       "<permissions>proxy</permissions><bypass></bypass>"
                       "<interface-username>admin</interface-username>"
                       "<interface-password>pw</interface-password><add-profiles></add-profiles>"
                       "</allow>";
    ASSERT_EQ(tinyxml2::XML_SUCCESS,
              doc.Parse(("<quillmere><access><allow-first>true</allow-first>" + rule +
                         "</access></quillmere>").c_str()));
    // The rule gives the interface pair admin and pw, which is what interface_login_cookie_strip
    // takes from access_section.
    ASSERT_EQ(SECTION_LOADED, rules->load(&doc, CONFIG_LOAD_REPLACE));
    // access_section is set only around the strip call and cleared right after, so other tests do
    // not see these rules.
    access_section = rules;
    // A request to an ordinary server. The first Cookie line mixes another cookie with the login,
    // the second holds only the login, and X-Other carries the same text under another name.
    Client client("GET http://127.0.0.1:8080/x HTTP/1.1\r\nCookie: a=1; login=" + ours +
                  "\r\nCookie: login=" + ours + "\r\nX-Other: login=" + ours);
    // Both lists get the same lines, so the strip is checked on the received headers and on the
    // filtered ones.
    client.conn->header->filtered_headers = client.conn->header->headers;
    interface_login_cookie_strip(client.conn);
    access_section = nullptr;
    for (const HeaderList *list : { &client.conn->header->headers,
                                    &client.conn->header->filtered_headers }) {
        std::string lines;
        for (const HTTP_HEADER &line : *list)
            lines += line.name + ": " + line.value + "\n";
        // The mixed line keeps "a=1", the login-only line is gone, and X-Other is left alone.
        EXPECT_TRUE(has(lines, "Cookie: a=1\n")) << lines;
        EXPECT_FALSE(has(lines, "Cookie: login")) << lines;
        EXPECT_TRUE(has(lines, "X-Other: login=" + ours)) << lines;
    }
}

/* Inside the proxy's own site the cookie's path is the interface's prefix
 * as the request spelt it; under the interface host it is "/". */
TEST_F(InterfaceTest, CookiePathInsideTheOwnSite)
{
    const struct {
        const char *head;
        const char *path;
    } cases[] = {
        { "POST /quill.invalid/stats HTTP/1.1\r\nHost: 127.0.0.1:3128", "; path=/quill.invalid;" },
        { "POST /Quill.Invalid/stats HTTP/1.0", "; path=/Quill.Invalid;" },
        { "POST http://127.0.0.1:3128/quill.invalid/stats HTTP/1.1", "; path=/quill.invalid;" },
        { "POST http://quill.invalid/stats HTTP/1.1", "; path=/;" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head);
        const std::string body = "username=admin&password=pw";
        // Two Referer lines are sent, one naming the own site and one naming the interface host,
        // so each row's request has a line for its own origin.
        Client client(std::string(c.head) + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nReferer: http://127.0.0.1:3128/quill.invalid/" +
                      "\r\nReferer: http://quill.invalid/");
        client.conn->permissions = ACCESS_INTERFACE;
        client.conn->interface_user = "admin";
        client.conn->interface_password = "pw";
        client.set_body(body);
        Reply r = reply_parse(client.serve());
        // The own-site path keeps the spelling of the request, so "/Quill.Invalid" stays
        // capitalised. Under the interface host the path is "/".
        EXPECT_TRUE(has(r.field("Set-Cookie"), c.path)) << r.head;
    }
}

TEST_F(InterfaceTest, SendResponse)
{
    Client client("GET http://quill.invalid/ HTTP/1.1");
    // The log entry is reset so its status, size and type come from this response alone.
    client.conn->logentry.Reset();
    Filebuf page;
    ASSERT_EQ(FILEBUF_OK, page.Add("<p>hello</p>", 12));
    std::string sent;
    client.reader = std::thread([&] {
        char buf[4096];
        // The poll timeout of 10 s ends the reader if the end of the stream never arrives, instead
        // of hanging the test.
        struct pollfd p = { client.peer, POLLIN, 0 };
        while (poll(&p, 1, 10000) > 0) {
            ssize_t n = read(client.peer, buf, sizeof buf);
            if (n <= 0)
                break;
            sent.append(buf, (size_t)n);
        }
    });
    // The page is sent as given. Its 12 bytes ("<p>hello</p>" is 3 + 5 + 4) come back as the body
    // and as the logged size.
    interface_send_response(client.conn, &page);
    shutdown(client.conn->client->fd, SHUT_WR);
    client.reader.join();
    Reply r = reply_parse(sent);
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("text/html", r.field("Content-Type"));
    EXPECT_EQ("no-store", r.field("Cache-Control"));
    EXPECT_EQ("DENY", r.field("X-Frame-Options"));
    EXPECT_EQ("frame-ancestors 'none'", r.field("Content-Security-Policy"));
    EXPECT_EQ("<p>hello</p>", r.body);
    EXPECT_EQ(200, client.conn->logentry.status);
    EXPECT_EQ(12, client.conn->logentry.size);
    EXPECT_EQ("text/html", client.conn->logentry.mime);
}

/* Every kind of answer the interface gives forbids framing. */
TEST_F(InterfaceTest, NoAnswerMayBeFramed)
{
    // Each row reaches a different kind of answer through permissions, the login pair and the
    // path.
    const struct {
        const char *what;
        const char *head;
        unsigned permissions;
        const char *user;
        int status;
    } cases[] = {
        { "page", "GET http://quill.invalid/stats HTTP/1.1", ACCESS_INTERFACE, "", 200 },
        { "login form", "GET http://quill.invalid/stats HTTP/1.1", ACCESS_INTERFACE, "admin", 200 },
        { "redirect", "GET /quill.invalid HTTP/1.0", ACCESS_INTERFACE, "", 302 },
        { "no permission", "GET http://quill.invalid/config HTTP/1.1", 0, "", 403 },
        { "template file", "GET http://quill.invalid/template/logo HTTP/1.1", 0, "", 200 },
        { "unknown template", "GET http://quill.invalid/template/nothing HTTP/1.1", 0, "", 404 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Client client(c.head);
        client.conn->permissions = c.permissions;
        client.conn->interface_user = c.user;
        // An empty user gets an empty password, so no login is needed. "admin" without a cookie
        // gets the login form.
        client.conn->interface_password = *c.user ? "pw" : "";
        Reply r = reply_parse(client.serve());
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ("DENY", r.field("X-Frame-Options"));
        EXPECT_EQ("frame-ancestors 'none'", r.field("Content-Security-Policy"));
    }
}

}  // namespace
