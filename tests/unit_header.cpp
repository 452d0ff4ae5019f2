/* The header model: request and status lines, header lines and framing,
 * limits, serialisation by send kind, the helpers, and reading a block
 * from a socket. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "connection.h"
#include "cookies.h"
#include "filebuf.h"
#include "header.h"
#include "header_io.h"
#include "misc.h"
#include "network.h"
#include "options.h"
#include "socket.h"
#include "test_support.h"

using HeaderPtr = std::unique_ptr<HEADER, void (*)(HEADER *)>;

static HeaderPtr parse_request(const std::string &text, int *rc)
{
    return HeaderPtr(http_header_parse_request(text.c_str(), rc), http_header_free);
}

static HeaderPtr parse_response(const std::string &text, int *rc)
{
    return HeaderPtr(http_header_parse_response(text.c_str(), rc), http_header_free);
}

static std::string text_or_null(const char *text)
{
    return text ? std::string(text) : std::string("(null)");
}

/* The received lines as "pass name=[value]" lines. */
static std::string listing(const HeaderList &list)
{
    std::string out;
    for (const HTTP_HEADER &line : list)
        out += std::to_string(line.pass_through) + " " + line.name + "=[" + line.value + "]\n";
    return out;
}

static std::string serialise(const HEADER *header, CONNECTION_T *conn, int kind)
{
    Filebuf buffer;
    EXPECT_EQ(FILEBUF_OK, header_send_filebuf(&buffer, header, conn, kind));
    return std::string(buffer.data ? buffer.data : "", (size_t)buffer.size);
}

/* A connection record released with everything the tests hang on it. */
struct ConnDeleter {
    void operator()(CONNECTION_T *conn) const
    {
        http_header_free(conn->header);
        http_header_free(conn->rheader);
        delete conn->client;
        delete conn->server;
        conn->header = conn->rheader = nullptr;
        conn->client = conn->server = nullptr;
        connection_free(conn);
    }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnDeleter>;

/* ---- Request lines ---- */

struct RequestCase {
    const char *text;
    int rc;
    int type;
    int version;
    const char *protocol;
    const char *host;
    int port;
    const char *path;
    const char *url;
    const char *user;
    const char *password;
    unsigned flags;
};

static const RequestCase request_cases[] = {
    { "GET http://Example.COM:8080/a%20b#frag HTTP/1.1\r\n\r\n", HEADER_OK, HEADER_ABSOLUTE, 2,
      "http", "example.com", 8080, "/a%20b", "http://example.com:8080/a%20b", nullptr, nullptr, 0 },
    { "CONNECT host.example:443 HTTP/1.0\r\n\r\n", HEADER_OK, HEADER_CONNECT, 1, "connect",
      "host.example", 443, "/", "connect://host.example:443/", nullptr, nullptr, 0 },
    { "CONNECT host.example HTTP/1.1\r\n\r\n", HEADER_OK, HEADER_CONNECT, 2, "connect",
      "host.example", 443, "/", "connect://host.example:443/", nullptr, nullptr,
      HEADER_DEFAULT_PORT },
    { "GET ftp://user:pa%40ss@host/f HTTP/1.0\r\n\r\n", HEADER_OK, HEADER_ABSOLUTE, 1, "ftp",
      "host", 21, "/f", "ftp://host:21/f", "user", "pa@ss", HEADER_DEFAULT_PORT },
    { "GET / HTTP/1.1 extra\r\n\r\n", HEADER_OK, HEADER_ORIGIN, 1, "http", nullptr, 80, "/",
      nullptr, nullptr, nullptr, 0 },
    { "get /x?y#z http/1.1\n\n", HEADER_OK, HEADER_ORIGIN, 2, "http", nullptr, 80, "/x?y",
      nullptr, nullptr, nullptr, 0 },
    { "GET   http://host   HTTP/1.1\r\n\r\n", HEADER_OK, HEADER_ABSOLUTE, 2, "http", "host", 80,
      "/", "http://host:80/", nullptr, nullptr, HEADER_DEFAULT_PORT },
    { "GET HTTP://host?q=1 HTTP/1.1\r\n\r\n", HEADER_OK, HEADER_ABSOLUTE, 2, "http", "host", 80,
      "/?q=1", "http://host:80/?q=1", nullptr, nullptr, HEADER_DEFAULT_PORT },
    { "GET http://Ex%41mple.com/ HTTP/1.1\r\n\r\n", HEADER_OK, HEADER_ABSOLUTE, 2, "http",
      "example.com", 80, "/", "http://example.com:80/", nullptr, nullptr, HEADER_DEFAULT_PORT },
    { "GET http://[::1]:8080/ HTTP/1.1\r\n\r\n", HEADER_OK, HEADER_ABSOLUTE, 2, "http", "[::1]",
      8080, "/", "http://[::1]:8080/", nullptr, nullptr, 0 },
    { "GET http://[FE80::A]/ HTTP/1.1\r\n\r\n", HEADER_OK, HEADER_ABSOLUTE, 2, "http",
      "[fe80::a]", 80, "/", "http://[fe80::a]:80/", nullptr, nullptr, HEADER_DEFAULT_PORT },
    { "GET http://h:65535/ HTTP/1.1\r\n\r\n", HEADER_OK, HEADER_ABSOLUTE, 2, "http", "h", 65535,
      "/", "http://h:65535/", nullptr, nullptr, 0 },
    { "GET http://h:1/ HTTP/1.1\r\n\r\n", HEADER_OK, HEADER_ABSOLUTE, 2, "http", "h", 1, "/",
      "http://h:1/", nullptr, nullptr, 0 },
    { "GET https://h/ HTTP/1.1\r\n\r\n", HEADER_OK, HEADER_ABSOLUTE, 2, "https", "h", 0, "/",
      "https://h:0/", nullptr, nullptr, HEADER_DEFAULT_PORT },
    { "GET http://a:b@h/ HTTP/1.1\r\n\r\n", HEADER_OK, HEADER_ABSOLUTE, 2, "http", "h", 80, "/",
      "http://h:80/", "a", "b", HEADER_DEFAULT_PORT },
    { "GET http://a@h/ HTTP/1.1\r\n\r\n", HEADER_OK, HEADER_ABSOLUTE, 2, "http", "h", 80, "/",
      "http://h:80/", nullptr, nullptr, HEADER_DEFAULT_PORT },
    { "GET http://a+b:%7e@h/ HTTP/1.1\r\n\r\n", HEADER_OK, HEADER_ABSOLUTE, 2, "http", "h", 80,
      "/", "http://h:80/", "a b", "~", HEADER_DEFAULT_PORT },
    /* DEL is a control character: gone from the path like the others */
    { "GET /a\x7f" "b\x01" "c HTTP/1.1\r\n\r\n", HEADER_OK, HEADER_ORIGIN, 2, "http", nullptr, 80,
      "/abc", nullptr, nullptr, nullptr, 0 },
    { "GET http://h/\x7f" "x\x7f HTTP/1.1\r\n\r\n", HEADER_OK, HEADER_ABSOLUTE, 2, "http", "h",
      80, "/x", "http://h:80/x", nullptr, nullptr, HEADER_DEFAULT_PORT },

    /* request lines that do not parse */
    { "", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0 },
    { "GET\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0 },
    { "GET http HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr, nullptr,
      nullptr, nullptr, 0 },
    { "GET http:/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr, nullptr,
      nullptr, nullptr, 0 },
    { "GET 1http://h/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr, nullptr,
      nullptr, nullptr, 0 },
    { "G<T / HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
      nullptr, 0 },
    { "GET\x01 / HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr, nullptr,
      nullptr, nullptr, 0 },
    /* hosts that are empty or illegal after decoding */
    { "GET http:/// HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr, nullptr,
      nullptr, nullptr, 0 },
    { "GET http://u:p@/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr, nullptr,
      nullptr, nullptr, 0 },
    { "GET http://evil.com%00.good.com/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0,
      nullptr, nullptr, nullptr, nullptr, 0 },
    { "GET http://a%0d%0aX-Evil:1/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0,
      nullptr, nullptr, nullptr, nullptr, 0 },
    { "GET http://a%20b/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    { "GET http://a+b/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr, nullptr,
      nullptr, nullptr, 0 },
    { "GET http://a%2fb/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    { "GET http://a\x01" "b/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    { "GET http://a\x7f" "b/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    { "GET http://a%7fb/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    { "GET http://a<b>/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    { "GET http://%e4%f6/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    { "GET http://[zz]/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    { "GET http://[::1]x/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    { "GET http://[]/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr, nullptr,
      nullptr, nullptr, 0 },
    { "CONNECT :443 HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr, nullptr,
      nullptr, nullptr, 0 },
    /* ports outside 1-65535, never wrapped */
    { "GET http://h:0/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr, nullptr,
      nullptr, nullptr, 0 },
    { "GET http://h:65536/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    { "GET http://h:4294967376/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    { "CONNECT h: HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr, nullptr,
      nullptr, nullptr, 0 },
    { "GET http://h:80a/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    { "GET http://h:-1/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    { "GET http://h:+80/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    /* credentials with CR, LF or other control characters */
    { "GET http://u%0a:p@h/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    { "GET http://u:p%0d@h/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    { "GET http://u:%00@h/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
    { "GET http://u%7f:p@h/ HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0, nullptr, nullptr, 0, nullptr,
      nullptr, nullptr, nullptr, 0 },
};

TEST(HeaderRequest, RequestLines)
{
    for (const RequestCase &c : request_cases) {
        SCOPED_TRACE(c.text);
        int rc = -1;
        HeaderPtr h = parse_request(c.text, &rc);
        EXPECT_EQ(c.rc, rc);
        ASSERT_EQ(c.rc == HEADER_OK, h != nullptr);
        if (!h)
            continue;
        EXPECT_EQ(c.type, h->type);
        EXPECT_EQ(c.version, h->version);
        EXPECT_EQ(text_or_null(c.protocol), text_or_null(h->protocol));
        EXPECT_EQ(text_or_null(c.host), text_or_null(h->host));
        EXPECT_EQ(c.port, h->port);
        EXPECT_EQ(text_or_null(c.path), text_or_null(h->path));
        EXPECT_EQ(text_or_null(c.url), text_or_null(h->url));
        EXPECT_EQ(text_or_null(c.user), text_or_null(h->user));
        EXPECT_EQ(text_or_null(c.password), text_or_null(h->password));
        EXPECT_EQ(c.flags, h->flags);
        EXPECT_EQ(-1, h->status);
    }
}

/* One spelling of every host, whatever form names it: a trailing dot
 * goes, a host of dots or with an empty label inside is refused on its
 * own code, an IPv4 literal in any form inet_aton reads becomes its dotted
 * quad; the URL, the Host header's reading and the forwarded Host line
 * all carry that spelling. */
TEST(HeaderRequest, CanonicalHost)
{
    struct HostCase {
        const char *target;   /* after "GET " (or the CONNECT target) */
        bool connect;
        int rc;
        const char *host;
        const char *url;
    };
    static const HostCase cases[] = {
        { "http://bad.test./", false, HEADER_OK, "bad.test", "http://bad.test:80/" },
        { "http://BAD.Test.:8080/x", false, HEADER_OK, "bad.test", "http://bad.test:8080/x" },
        { "http://bad.test%2e/", false, HEADER_OK, "bad.test", "http://bad.test:80/" },
        { "ftp://bad.test./f", false, HEADER_OK, "bad.test", "ftp://bad.test:21/f" },
        { "bad.test.:443", true, HEADER_OK, "bad.test", "connect://bad.test:443/" },
        { "http://xx--nocache.bad.test./", false, HEADER_OK, "xx--nocache.bad.test",
          "http://xx--nocache.bad.test:80/" },
        { "http://bad.test../", false, HEADER_BAD_HOST, nullptr, nullptr },
        { "http://bad..test/", false, HEADER_BAD_HOST, nullptr, nullptr },
        { "http://./", false, HEADER_BAD_HOST, nullptr, nullptr },
        { "http://.../", false, HEADER_BAD_HOST, nullptr, nullptr },
        { "..:443", true, HEADER_BAD_HOST, nullptr, nullptr },
        { "http://2130706445/", false, HEADER_OK, "127.0.0.13", "http://127.0.0.13:80/" },
        { "http://127.13/", false, HEADER_OK, "127.0.0.13", "http://127.0.0.13:80/" },
        { "http://127.0.13/", false, HEADER_OK, "127.0.0.13", "http://127.0.0.13:80/" },
        { "http://0x7f.0.0.0xd/", false, HEADER_OK, "127.0.0.13", "http://127.0.0.13:80/" },
        { "http://0177.0.0.015/", false, HEADER_OK, "127.0.0.13", "http://127.0.0.13:80/" },
        { "http://0X7F00000D:81/", false, HEADER_OK, "127.0.0.13", "http://127.0.0.13:81/" },
        { "http://127.0.0.13./", false, HEADER_OK, "127.0.0.13", "http://127.0.0.13:80/" },
        { "http://127.0.0.015/", false, HEADER_OK, "127.0.0.13", "http://127.0.0.13:80/" },
        { "http://127.000.0.13/", false, HEADER_OK, "127.0.0.13", "http://127.0.0.13:80/" },
        { "http://10.20.30.40/", false, HEADER_OK, "10.20.30.40", "http://10.20.30.40:80/" },
        { "2130706445:443", true, HEADER_OK, "127.0.0.13", "connect://127.0.0.13:443/" },
        /* names that only look like numbers stay names */
        { "http://08.test/", false, HEADER_OK, "08.test", "http://08.test:80/" },
        { "http://1.2.3.4.5/", false, HEADER_OK, "1.2.3.4.5", "http://1.2.3.4.5:80/" },
        { "http://256.1.1.1/", false, HEADER_OK, "256.1.1.1", "http://256.1.1.1:80/" },
        { "http://[::1]/", false, HEADER_OK, "[::1]", "http://[::1]:80/" },
    };
    for (const HostCase &c : cases) {
        SCOPED_TRACE(c.target);
        std::string text = std::string(c.connect ? "CONNECT " : "GET ") + c.target + " HTTP/1.1\r\n\r\n";
        int rc = -1;
        HeaderPtr h = parse_request(text.c_str(), &rc);
        EXPECT_EQ(c.rc, rc);
        if (!h)
            continue;
        EXPECT_EQ(text_or_null(c.host), text_or_null(h->host));
        EXPECT_EQ(text_or_null(c.url), text_or_null(h->url));
        if (!c.connect) {
            std::string out = serialise(h.get(), nullptr, HEADER_SEND_ORIGIN);
            EXPECT_NE(std::string::npos, out.find(std::string("\r\nHost: ") + c.host)) << out;
        }
    }

    /* A Host header read for an origin-form request: the same spelling. */
    struct HostHeaderCase {
        const char *value;
        int rc;
        const char *host;
        int port;
    };
    static const HostHeaderCase headers[] = {
        { "bad.test.", HEADER_OK, "bad.test", 80 },
        { "Bad.Test.:8080", HEADER_OK, "bad.test", 8080 },
        { "127.13:81", HEADER_OK, "127.0.0.13", 81 },
        { "bad.test..", HEADER_BAD_HOST, nullptr, 80 },
        { "..:80", HEADER_BAD_HOST, nullptr, 80 },
        { "bad.test:0", HEADER_BAD, nullptr, 80 },
    };
    for (const HostHeaderCase &c : headers) {
        SCOPED_TRACE(c.value);
        char *host = nullptr;
        int port = 80;
        bool explicit_port = false;
        EXPECT_EQ(c.rc, header_hostport_parse(c.value, strlen(c.value), &host, &port, &explicit_port));
        EXPECT_EQ(text_or_null(c.host), text_or_null(host));
        EXPECT_EQ(c.port, port);
        free(host);
    }
}

/* Methods and targets are never cut: at the limit they are kept whole,
 * one byte past it they are refused. */
TEST(HeaderRequest, MethodAndTargetLimits)
{
    int rc;
    std::string method(HEADER_METHOD_MAX, 'M');
    HeaderPtr h = parse_request(method + " / HTTP/1.1\r\n\r\n", &rc);
    ASSERT_TRUE(h);
    EXPECT_EQ(method, h->method);
    EXPECT_FALSE(parse_request(method + "M / HTTP/1.1\r\n\r\n", &rc));
    EXPECT_EQ(HEADER_BAD, rc);

    std::string path = "/" + std::string(HEADER_TARGET_MAX - 1, 'p');
    h = parse_request("GET " + path + " HTTP/1.1\r\n\r\n", &rc);
    ASSERT_TRUE(h);
    EXPECT_EQ(path, h->path);
    EXPECT_FALSE(parse_request("GET " + path + "p HTTP/1.1\r\n\r\n", &rc));
    EXPECT_EQ(HEADER_TOO_LARGE, rc);

    /* an absolute target at the limit keeps its whole path in path and url */
    std::string prefix = "http://example.com";
    std::string target = prefix + "/" + std::string(HEADER_TARGET_MAX - prefix.size() - 1, 'q');
    h = parse_request("GET " + target + " HTTP/1.1\r\n\r\n", &rc);
    ASSERT_TRUE(h);
    EXPECT_EQ(target.substr(prefix.size()), h->path);
    EXPECT_EQ("http://example.com:80" + target.substr(prefix.size()), h->url);
    EXPECT_FALSE(parse_request("GET " + target + "q HTTP/1.1\r\n\r\n", &rc));
    EXPECT_EQ(HEADER_TOO_LARGE, rc);
}

/* Credentials longer than 128 characters are not taken, but the host
 * after them still is. */
TEST(HeaderRequest, LongCredentialsDropped)
{
    int rc;
    std::string user(HEADER_USERINFO_MAX, 'u');
    HeaderPtr h = parse_request("GET http://" + user + ":p@h/ HTTP/1.1\r\n\r\n", &rc);
    ASSERT_TRUE(h);
    EXPECT_EQ(user, text_or_null(h->user));
    h = parse_request("GET http://" + user + "u:p@h/ HTTP/1.1\r\n\r\n", &rc);
    ASSERT_TRUE(h);
    EXPECT_EQ(nullptr, h->user);
    EXPECT_EQ(nullptr, h->password);
    EXPECT_STREQ("h", h->host);
}

/* ---- Header lines and framing ---- */

struct FramingCase {
    const char *lines;
    int request_rc;
    int response_rc;
};

static const FramingCase framing_cases[] = {
    { "Content-Length: 5\r\n", HEADER_OK, HEADER_OK },
    { "Content-Length: 5, 5\r\n", HEADER_OK, HEADER_OK },
    { "Content-Length: 5\r\nContent-Length: 5\r\n", HEADER_OK, HEADER_OK },
    { "Content-Length:  7 \r\n", HEADER_OK, HEADER_OK },
    { "Content-Length: 9223372036854775807\r\n", HEADER_OK, HEADER_OK },
    { "Content-Length: 9223372036854775808\r\n", HEADER_BAD_FRAMING, HEADER_BAD_FRAMING },
    { "Content-Length: 5\r\nContent-Length: 6\r\n", HEADER_BAD_FRAMING, HEADER_BAD_FRAMING },
    { "Content-Length: 5, 6\r\n", HEADER_BAD_FRAMING, HEADER_BAD_FRAMING },
    { "Content-Length: 5,\r\n", HEADER_BAD_FRAMING, HEADER_BAD_FRAMING },
    { "Content-Length: 5abc\r\n", HEADER_BAD_FRAMING, HEADER_BAD_FRAMING },
    { "Content-Length: -1\r\n", HEADER_BAD_FRAMING, HEADER_BAD_FRAMING },
    { "Content-Length: +5\r\n", HEADER_BAD_FRAMING, HEADER_BAD_FRAMING },
    { "Content-Length: 0x10\r\n", HEADER_BAD_FRAMING, HEADER_BAD_FRAMING },
    { "Content-Length: \r\n", HEADER_BAD_FRAMING, HEADER_BAD_FRAMING },
    { "Transfer-Encoding: chunked\r\n", HEADER_OK, HEADER_OK },
    { "Transfer-Encoding: Chunked \r\n", HEADER_OK, HEADER_OK },
    { "Transfer-Encoding: gzip, chunked\r\n", HEADER_BAD_FRAMING, HEADER_OK },
    { "Transfer-Encoding: chunked, gzip\r\n", HEADER_BAD_FRAMING, HEADER_OK },
    { "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", HEADER_BAD_FRAMING,
      HEADER_BAD_FRAMING },
    { "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", HEADER_BAD_FRAMING,
      HEADER_BAD_FRAMING },
    { "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", HEADER_BAD_FRAMING,
      HEADER_BAD_FRAMING },
    { "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", HEADER_BAD_FRAMING,
      HEADER_BAD_FRAMING },
    { "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", HEADER_BAD_FRAMING,
      HEADER_BAD_FRAMING },
    { "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", HEADER_BAD_FRAMING,
      HEADER_BAD_FRAMING },
    { "Content-Length : 5\r\n", HEADER_BAD_FRAMING, HEADER_OK },
    { "Transfer-Encoding\t: chunked\r\n", HEADER_BAD_FRAMING, HEADER_OK },
    { "X-A: 1\r\n continued\r\n", HEADER_BAD_FRAMING, HEADER_OK },
    { "X-A: 1\r\n\tcontinued\r\n", HEADER_BAD_FRAMING, HEADER_OK },
    { "Host: a\r\nHost: b\r\n", HEADER_BAD, HEADER_OK },
    { "Host: a\r\nHost: A\r\n", HEADER_OK, HEADER_OK },
    { "Bad Name: x\r\n", HEADER_BAD, HEADER_OK },
    { ": x\r\n", HEADER_BAD, HEADER_OK },
    { "X\x01: x\r\n", HEADER_BAD, HEADER_OK },
    { "a line without colon\r\n", HEADER_OK, HEADER_OK },
};

TEST(HeaderLines, Framing)
{
    for (const FramingCase &c : framing_cases) {
        SCOPED_TRACE(c.lines);
        int rc = -1;
        HeaderPtr req = parse_request(std::string("POST / HTTP/1.1\r\n") + c.lines + "\r\n", &rc);
        EXPECT_EQ(c.request_rc, rc);
        EXPECT_EQ(c.request_rc == HEADER_OK, req != nullptr);
        HeaderPtr resp = parse_response(std::string("HTTP/1.1 200 OK\r\n") + c.lines + "\r\n", &rc);
        EXPECT_EQ(c.response_rc, rc);
        EXPECT_EQ(c.response_rc == HEADER_OK, resp != nullptr);
    }
}

TEST(HeaderLines, LengthAndCoding)
{
    int rc;
    HeaderPtr h = parse_response("HTTP/1.1 200 OK\r\nContent-Length:  7 \r\n\r\n", &rc);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->flags & HEADER_HAS_LENGTH);
    EXPECT_EQ(7, h->content_length);
    EXPECT_EQ(0, h->chunked);

    h = parse_response("HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n", &rc);
    ASSERT_TRUE(h);
    EXPECT_EQ(INT64_MAX, h->content_length);

    /* a response's other codings travel as ordinary lines */
    h = parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", &rc);
    ASSERT_TRUE(h);
    EXPECT_EQ(0, h->chunked);
    EXPECT_EQ("1 Transfer-Encoding=[gzip, chunked]\n", listing(h->headers));

    h = parse_request("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", &rc);
    ASSERT_TRUE(h);
    EXPECT_EQ(1, h->chunked);
    EXPECT_EQ(0u, h->flags & HEADER_HAS_LENGTH);
    EXPECT_EQ("0 Transfer-Encoding=[chunked]\n", listing(h->headers));
}

/* Responses are repaired where requests are refused: whitespace before the
 * colon goes, and folded lines join the line before with one blank. */
TEST(HeaderLines, ResponseRepairs)
{
    int rc;
    HeaderPtr h = parse_response("HTTP/1.1 200 OK\r\n"
                                 " folded after the status line: dropped\r\n"
                                 "Content-Type  : text/x\r\n"
                                 "X-A: one  \r\n"
                                 "   two\r\n"
                                 "\tthree\r\n"
                                 "X-B: b\r\n\r\n", &rc);
    ASSERT_TRUE(h);
    EXPECT_STREQ("text/x", h->content_type);
    EXPECT_EQ("0 Content-Type=[text/x]\n1 X-A=[one two three]\n1 X-B=[b]\n", listing(h->headers));
}

struct FieldCase {
    const char *name;
    char *HEADER::*field;
};

static const FieldCase field_cases[] = {
    { "Content-Encoding", &HEADER::content_encoding },
    { "Accept-Encoding", &HEADER::accept_encoding },
    { "Location", &HEADER::location },
    { "Host", &HEADER::host_header },
    { "WWW-Authenticate", &HEADER::www_authenticate },
    { "Authorization", &HEADER::authorization },
    { "Proxy-Authenticate", &HEADER::proxy_authenticate },
    { "Proxy-Authorization", &HEADER::proxy_authorization },
    { "Referer", &HEADER::referer },
    { "user-agent", &HEADER::user_agent },
    { "Cache-Control", &HEADER::cache_control },
    { "Expires", &HEADER::expires },
    { "If-Modified-Since", &HEADER::if_modified_since },
    { "Last-Modified", &HEADER::last_modified },
    { "Range", &HEADER::range },
    { "X-CACHE", &HEADER::x_cache },
    { "Via", &HEADER::via },
    { "Encapsulated", &HEADER::encapsulated },
    { "X-Forwarded-For", &HEADER::x_forwarded_for },
};

/* Each header the proxy handles itself fills its field and is listed with
 * pass_through 0. A repeated list field is joined with ", "; a repeated
 * challenge keeps the first in the field and passes every line; X-Cache
 * keeps the first; any other later line replaces the field. */
TEST(HeaderLines, Fields)
{
    static const char *const lists[] = { "Content-Encoding", "Accept-Encoding", "Cache-Control",
                                         "Via", "X-Forwarded-For" };
    for (const FieldCase &c : field_cases) {
        SCOPED_TRACE(c.name);
        int rc;
        std::string name = c.name;
        HeaderPtr h = parse_response("HTTP/1.1 200 OK\r\n" + name + ": one\r\n" + name +
                                         ": two\r\n\r\n", &rc);
        ASSERT_TRUE(h);
        bool xcache = strcasecmp(c.name, "X-Cache") == 0;
        bool every = strcasecmp(c.name, "WWW-Authenticate") == 0 ||
                     strcasecmp(c.name, "Proxy-Authenticate") == 0;
        bool list = false;
        for (const char *l : lists)
            list = list || strcasecmp(c.name, l) == 0;
        EXPECT_STREQ(list ? "one, two" : xcache || every ? "one" : "two", h.get()->*c.field);
        EXPECT_EQ((every ? "1 " : "0 ") + name + "=[one]\n" + (xcache || every ? "1 " : "0 ") +
                      name + "=[two]\n",
                  listing(h->headers));
    }
}

TEST(HeaderLines, ListingAndKeepAlive)
{
    int rc;
    HeaderPtr h = parse_request("GET / HTTP/1.1\r\n"
                                "Content-Type: text/html; charset=utf-8\r\n"
                                "content-type: text/plain;q=1\r\n"
                                "Empty:\r\n"
                                "Space: \r\n"
                                "Connection: close\r\n"
                                "Proxy-Connection:  Keep-Alive\r\n"
                                "TE: trailers\r\n"
                                "Keep-Alive: 300\r\n"
                                "Upgrade: h2c\r\n"
                                "Trailers: x\r\n"
                                "X-Foo:  two spaces\r\n"
                                "no colon\r\n"
                                "\r\n"
                                "X-After-Blank: not a header\r\n", &rc);
    ASSERT_TRUE(h);
    EXPECT_STREQ("text/plain;q=1", h->content_type);
    EXPECT_STREQ("text/plain", h->mime);
    EXPECT_EQ(0, h->keepalive);
    EXPECT_EQ(1, h->proxy_keepalive);
    EXPECT_EQ("0 Content-Type=[text/html; charset=utf-8]\n"
              "0 content-type=[text/plain;q=1]\n"
              "1 Space=[]\n"
              "0 Connection=[close]\n"
              "0 Proxy-Connection=[ Keep-Alive]\n"
              "0 TE=[trailers]\n"
              "0 Keep-Alive=[300]\n"
              "0 Upgrade=[h2c]\n"
              "0 Trailers=[x]\n"
              "1 X-Foo=[ two spaces]\n",
              listing(h->headers));
    EXPECT_STREQ("GET / HTTP/1.1\r\nContent-Type: text/html; charset=utf-8\r\n"
                 "content-type: text/plain;q=1\r\nEmpty:\r\nSpace: \r\nConnection: close\r\n"
                 "Proxy-Connection:  Keep-Alive\r\nTE: trailers\r\nKeep-Alive: 300\r\n"
                 "Upgrade: h2c\r\nTrailers: x\r\nX-Foo:  two spaces\r\nno colon\r\n\r\n",
                 h->raw);

    h = parse_request("GET / HTTP/1.1\r\nConnection: Upgrade\r\n\r\n", &rc);
    ASSERT_TRUE(h);
    EXPECT_EQ(-1, h->keepalive);
    EXPECT_EQ(-1, h->proxy_keepalive);
}

/* A block of 256 lines and 65536 bytes parses; one more line or byte is
 * refused. */
TEST(HeaderLines, BlockLimits)
{
    int rc;
    std::string lines;
    for (int i = 0; i < HEADER_LINES_MAX; i++)
        lines += "X-" + std::to_string(i) + ": v\r\n";
    HeaderPtr h = parse_request("GET / HTTP/1.1\r\n" + lines + "\r\n", &rc);
    ASSERT_TRUE(h);
    EXPECT_EQ((size_t)HEADER_LINES_MAX, h->headers.size());
    EXPECT_FALSE(parse_request("GET / HTTP/1.1\r\n" + lines + "X-Last: v\r\n\r\n", &rc));
    EXPECT_EQ(HEADER_TOO_LARGE, rc);
    EXPECT_FALSE(parse_response("HTTP/1.1 200 OK\r\n" + lines + "X-Last: v\r\n\r\n", &rc));
    EXPECT_EQ(HEADER_TOO_LARGE, rc);

    std::string start = "GET / HTTP/1.1\r\nX-Big: ";
    std::string big(HEADER_BLOCK_MAX - start.size() - 4, 'b');
    std::string text = start + big + "\r\n\r\n";
    ASSERT_EQ((size_t)HEADER_BLOCK_MAX, text.size());
    h = parse_request(text, &rc);
    ASSERT_TRUE(h);
    EXPECT_EQ(big, h->headers.front().value);
    EXPECT_FALSE(parse_request(start + big + "b\r\n\r\n", &rc));
    EXPECT_EQ(HEADER_TOO_LARGE, rc);
}

/* ---- Status lines ---- */

struct StatusCase {
    const char *text;
    int rc;
    int status;
    int version;
};

static const StatusCase status_cases[] = {
    { "HTTP/1.1 200 OK\r\n\r\n", HEADER_OK, 200, 2 },
    { "http/1.1 204 No Content\r\n\r\n", HEADER_OK, 204, 2 },
    { "HTTP/1.0 404 Not Found\r\n\r\n", HEADER_OK, 404, 1 },
    { "HTTP/1.1 200\r\n\r\n", HEADER_OK, 200, 2 },
    { "HTTP/1.1 100 Continue\n\n", HEADER_OK, 100, 2 },
    { "HTTP/1.1 999 Whatever\r\n\r\n", HEADER_OK, 999, 2 },
    { "ICAP/1.0 204 No Content\r\n\r\n", HEADER_OK, 204, 1 },
    { "RTSP/1.0 302 Moved\r\n\r\n", HEADER_OK, 302, 1 },
    /* no status line at all: HTTP/0.9, everything is body */
    { "<html>hello</html>\n", HEADER_OK, 200, 0 },
    { "hello world\r\n\r\n", HEADER_OK, 200, 0 },
    /* a status line that does not parse is a bad response */
    { "HTTP/1.1 099 Low\r\n\r\n", HEADER_BAD, 0, 0 },
    { "HTTP/1.1 1000 High\r\n\r\n", HEADER_BAD, 0, 0 },
    { "HTTP/1.1 0 Zero\r\n\r\n", HEADER_BAD, 0, 0 },
    { "HTTP/1.1 -200 OK\r\n\r\n", HEADER_BAD, 0, 0 },
    { "HTTP/1.1 2147483848 OK\r\n\r\n", HEADER_BAD, 0, 0 },
    { "HTTP/1.1 abc\r\n\r\n", HEADER_BAD, 0, 0 },
    { "HTTP/1.1 200OK\r\n\r\n", HEADER_BAD, 0, 0 },
    { "HTTP/1.1\r\n\r\n", HEADER_BAD, 0, 0 },
    { "HTTP/11 200 OK\r\n\r\n", HEADER_BAD, 0, 0 },
    { "HTTP/ 200 OK\r\n\r\n", HEADER_BAD, 0, 0 },
    { "ICAP/1.0 OK\r\n\r\n", HEADER_BAD, 0, 0 },
    { "RTSP/1.0 0 Zero\r\n\r\n", HEADER_BAD, 0, 0 },
    { "RTSP/1.0 12345678901 Long\r\n\r\n", HEADER_BAD, 0, 0 },
    { "HTTP/1.1 200 OK", HEADER_BAD, 0, 0 },
    { "", HEADER_BAD, 0, 0 },
};

TEST(HeaderResponse, StatusLines)
{
    for (const StatusCase &c : status_cases) {
        SCOPED_TRACE(c.text);
        int rc = -1;
        HeaderPtr h = parse_response(c.text, &rc);
        EXPECT_EQ(c.rc, rc);
        ASSERT_EQ(c.rc == HEADER_OK, h != nullptr);
        if (!h)
            continue;
        EXPECT_EQ(HEADER_RESPONSE, h->type);
        EXPECT_EQ(c.status, h->status);
        EXPECT_EQ(c.version, h->version);
        if (c.version == 0) {
            EXPECT_STREQ("HTTP/1.1 200 OK\r\n\r\n", h->raw);
            EXPECT_TRUE(h->headers.empty());
        }
    }
}

TEST(HeaderResponse, StatusLineLimit)
{
    int rc;
    std::string line = "HTTP/1.1 200 ";
    line += std::string(HEADER_STATUS_LINE_MAX - line.size() - 2, 'r') + "\r\n";
    ASSERT_EQ((size_t)HEADER_STATUS_LINE_MAX, line.size());
    EXPECT_TRUE(parse_response(line + "\r\n", &rc));
    line.insert(13, "r");
    EXPECT_FALSE(parse_response(line + "\r\n", &rc));
    EXPECT_EQ(HEADER_BAD, rc);
}

TEST(HeaderResponse, RawStopsAtBlankLine)
{
    int rc;
    HeaderPtr h = parse_response("HTTP/1.1 200 OK\r\nA: b\r\n\r\nBODY\r\n\r\n", &rc);
    ASSERT_TRUE(h);
    EXPECT_STREQ("HTTP/1.1 200 OK\r\nA: b\r\n\r\n", h->raw);
}

struct LengthCase {
    const char *text;
    size_t limit;
    int64_t length;
};

static const LengthCase length_cases[] = {
    { "a\n\nb", 100, 3 },
    { "a\r\n\r\nb", 100, 5 },
    { "a\r\n\r\r\nb", 100, 6 },      /* carriage returns do not break the row */
    { "a\r\nb\r\n", 100, 6 },        /* no blank line: up to the end */
    { "a\r\nb\r\n\r\n", 4, 4 },      /* the limit */
    { "abc", 0, 0 },
    { "", 10, 0 },
};

TEST(HeaderResponse, HeaderLength)
{
    for (const LengthCase &c : length_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.length, header_length(c.text, c.limit));
    }
}

/* ---- Serialisation ---- */

struct SendCase {
    const char *in;
    bool response;
    int kind;
    int keepalive_client;
    const char *out;
};

static const SendCase send_cases[] = {
    /* hop-by-hop lines are dropped, field lines regenerated after the
     * passing lines, cookie lines written as received */
    { "GET http://Example.com/a?b HTTP/1.0\r\nX-Foo: bar\r\nUser-Agent: ua\r\n"
      "Connection: close\r\nKeep-Alive: 300\r\nTE: trailers\r\nUpgrade: x\r\n"
      "Proxy-Connection: close\r\nHost: other\r\nCookie: $Version=1; sid=abc; $Path=/\r\n"
      "Referer: r\r\n\r\n",
      false, HEADER_SEND_ORIGIN, 0,
      "GET /a?b HTTP/1.1\r\nX-Foo: bar\r\nCookie: $Version=1; sid=abc; $Path=/\r\nReferer: r\r\n"
      "User-Agent: ua\r\nHost: example.com\r\nConnection: keep-alive\r\n\r\n" },
    { "GET http://Example.com/a?b HTTP/1.0\r\nX-Foo: bar\r\nUser-Agent: ua\r\n"
      "Cache-Control: no-cache\r\n\r\n",
      false, HEADER_SEND_PROXY, 0,
      "GET http://example.com:80/a?b HTTP/1.1\r\nX-Foo: bar\r\nProxy-Connection: keep-alive\r\n"
      "Cache-Control: no-cache\r\nUser-Agent: ua\r\nHost: example.com\r\n"
      "Connection: keep-alive\r\n\r\n" },
    { "POST http://h:8080/f HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
      "Authorization: Basic x\r\nIf-Modified-Since: d\r\nRange: bytes=1-\r\n"
      "Accept-Encoding: gzip\r\nX-Forwarded-For: 1.2.3.4\r\nVia: 1.0 a\r\n\r\n",
      false, HEADER_SEND_ORIGIN, 0,
      "POST /f HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
      "Authorization: Basic x\r\nIf-Modified-Since: d\r\nRange: bytes=1-\r\n"
      "Accept-Encoding: gzip\r\nHost: h:8080\r\nConnection: keep-alive\r\n"
      "X-Forwarded-For: 1.2.3.4\r\nVia: 1.0 a\r\n\r\n" },
    { "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
      false, HEADER_SEND_ORIGIN, 0,
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: h\r\nConnection: keep-alive\r\n\r\n" },
    { "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n",
      false, HEADER_SEND_PROXY, 0,
      "CONNECT h:443 HTTP/1.1\r\nProxy-Connection: keep-alive\r\nHost: h:443\r\n"
      "Connection: keep-alive\r\n\r\n" },
    /* credentials are percent-encoded so that none of their bytes can move
     * the boundaries of the URL */
    { "GET http://a%20b:p%40s%2fs%2B%3a@h/x HTTP/1.1\r\n\r\n",
      false, HEADER_SEND_PROXY, 0,
      "GET http://a%20b:p%40s%2fs%2b%3a@h:80/x HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
      "Host: h\r\nConnection: keep-alive\r\n\r\n" },
    /* responses: every field line regenerated, keep-alive from the client */
    { "HTTP/1.0 200 Fine\r\nServer: s\r\nSet-Cookie: id=42; Path=/; HttpOnly; Secure\r\n"
      "Set-Cookie: sid=; Max-Age=0\r\nset-cookie2: a=b; SameSite=Strict\r\n"
      "Content-Type: text/html\r\nContent-Length: 5\r\nConnection: keep-alive\r\n"
      "Keep-Alive: timeout=5\r\nCache-Control: private\r\nLast-Modified: lm\r\n"
      "Expires: 0\r\nLocation: /x\r\nWWW-Authenticate: Basic\r\nProxy-Authenticate: Basic\r\n"
      "Content-Encoding: gzip\r\nX-Cache: up\r\nX-Cache: second\r\n\r\n",
      true, HEADER_SEND_RESPONSE, 0,
      "HTTP/1.1 200 OK\r\nServer: s\r\nSet-Cookie: id=42; Path=/; HttpOnly; Secure\r\n"
      "Set-Cookie: sid=; Max-Age=0\r\nset-cookie2: a=b; SameSite=Strict\r\nX-Cache: second\r\n"
      "Content-Type: text/html\r\nContent-Length: 5\r\nCache-Control: private\r\n"
      "Expires: 0\r\nLast-Modified: lm\r\nLocation: /x\r\nWWW-Authenticate: Basic\r\n"
      "Proxy-Authenticate: Basic\r\nContent-Encoding: gzip\r\nConnection: close\r\n"
      "Proxy-Connection: close\r\nX-Cache: up\r\n\r\n" },
    { "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n",
      true, HEADER_SEND_RESPONSE, 1,
      "HTTP/1.1 304 Not Modified\r\nConnection: keep-alive\r\nProxy-Connection: keep-alive\r\n\r\n" },
    { "HTTP/1.1 201 Created\r\n\r\n",
      true, HEADER_SEND_ICAP_RESPONSE, 0,
      "HTTP/1.1 201 Created\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n" },
    { "<html>old server</html>\n",
      true, HEADER_SEND_RESPONSE, 0,
      "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n" },
};

TEST(HeaderSend, ByKind)
{
    for (const SendCase &c : send_cases) {
        SCOPED_TRACE(c.in);
        int rc;
        HeaderPtr h = c.response ? parse_response(c.in, &rc) : parse_request(c.in, &rc);
        ASSERT_TRUE(h);
        ConnPtr conn(connection_new());
        conn->keepalive_client = c.keepalive_client;
        std::string out = serialise(h.get(), conn.get(), c.kind);
        EXPECT_EQ(c.out, out);
        /* a serialised request parses again to the same target */
        if (!c.response) {
            HeaderPtr again = parse_request(out, &rc);
            ASSERT_TRUE(again);
            EXPECT_EQ(text_or_null(h->path), text_or_null(again->path));
            if (c.kind == HEADER_SEND_PROXY) {
                EXPECT_EQ(text_or_null(h->user), text_or_null(again->user));
                EXPECT_EQ(text_or_null(h->password), text_or_null(again->password));
            }
        }
    }
}

/* Toward an upstream proxy the connection's own upstream credentials win;
 * the client's Proxy-Authorization goes on unless this proxy's access rule
 * consumed it; an origin server never sees either. */
TEST(HeaderSend, ProxyAuthorization)
{
    struct Case {
        const char *upstream;
        unsigned auth_flags;
        int kind;
        const char *expected;   /* the Proxy-Authorization line, or "" */
    };
    const Case cases[] = {
        { nullptr, 0, HEADER_SEND_PROXY, "Proxy-Authorization: Basic client\r\n" },
        { "Basic upstream", 0, HEADER_SEND_PROXY, "Proxy-Authorization: Basic upstream\r\n" },
        { nullptr, AUTH_CREDENTIALS_USED, HEADER_SEND_PROXY, "" },
        { "NTLM up", AUTH_CREDENTIALS_USED, HEADER_SEND_PROXY, "Proxy-Authorization: NTLM up\r\n" },
        { nullptr, 0, HEADER_SEND_ORIGIN, "" },
        { "Basic upstream", 0, HEADER_SEND_ORIGIN, "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.upstream ? c.upstream : "-") + " kind " + std::to_string(c.kind));
        int rc;
        ConnPtr conn(connection_new());
        conn->header = http_header_parse_request(
            "GET http://h/ HTTP/1.1\r\nProxy-Authorization: Basic client\r\n\r\n", &rc);
        ASSERT_TRUE(conn->header);
        if (c.upstream)
            conn->upstream_authorization = strdup(c.upstream);
        conn->auth_flags = c.auth_flags;
        std::string out = serialise(conn->header, conn.get(), c.kind);
        size_t at = out.find("Proxy-Authorization");
        std::string line = at == std::string::npos ? "" : out.substr(at, out.find("\r\n", at) + 2 - at);
        EXPECT_EQ(c.expected, line);
        EXPECT_EQ(out.find("Proxy-Authorization"), out.rfind("Proxy-Authorization"));
    }
}

TEST(HeaderSend, FilteredListAndIcap)
{
    int rc;
    HeaderPtr h = parse_request("GET http://h/ HTTP/1.1\r\nX-Dropped: 1\r\n\r\n", &rc);
    ASSERT_TRUE(h);
    h->filtered_headers.push_back(HTTP_HEADER{ 1, "X-Kept", "2" });
    h->filtered_headers.push_back(HTTP_HEADER{ 0, "X-Held", "3" });
    h->flags |= HEADER_FILTERED;
    EXPECT_EQ("GET / HTTP/1.1\r\nX-Kept: 2\r\nHost: h\r\nConnection: keep-alive\r\n\r\n",
              serialise(h.get(), nullptr, HEADER_SEND_ORIGIN));

    HeaderPtr icap(header_new(), http_header_free);
    icap->type = HEADER_ICAP_REQUEST;
    header_field_set(&icap->method, "REQMOD");
    header_field_set(&icap->protocol, "icap");
    header_field_set(&icap->host, "icap.example");
    header_field_set(&icap->path, "/req");
    icap->port = 1344;
    header_complete(icap.get());
    icap->headers.push_back(HTTP_HEADER{ 1, "X-Client-IP", "10.0.0.1" });
    icap->headers.push_back(HTTP_HEADER{ 1, "Cookie", "a=b" });
    header_field_set(&icap->encapsulated, "req-hdr=0, null-body=75");
    EXPECT_EQ("REQMOD icap://icap.example:1344/req ICAP/1.0\r\nX-Client-IP: 10.0.0.1\r\n"
              "Cookie: a=b\r\nHost: icap.example:1344\r\nConnection: keep-alive\r\n"
              "Encapsulated: req-hdr=0, null-body=75\r\n\r\n",
              serialise(icap.get(), nullptr, HEADER_SEND_ORIGIN));

    icap->type = HEADER_ICAP_RESPONSE;
    icap->status = 200;
    icap->headers.clear();
    EXPECT_EQ("ICAP/1.0 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n",
              serialise(icap.get(), nullptr, HEADER_SEND_ICAP_RESPONSE));
}

/* Values set by the proxy's own code can never add a line, and long values
 * are written whole. */
TEST(HeaderSend, NoLineInjectionNoTruncation)
{
    int rc;
    HeaderPtr h = parse_request("GET http://h/ HTTP/1.1\r\n\r\n", &rc);
    ASSERT_TRUE(h);
    header_field_set(&h->via, "1.0 a\r\nX-Evil: 1");
    h->headers.push_back(HTTP_HEADER{ 1, "X-Name\n", "v\rX-Evil2: 2" });
    std::string big(20000, 'v');
    h->headers.push_back(HTTP_HEADER{ 1, "X-Big", big });
    std::string out = serialise(h.get(), nullptr, HEADER_SEND_ORIGIN);
    EXPECT_EQ(out.size(), (size_t)header_length(out.c_str(), out.size()));
    EXPECT_EQ(std::string::npos, out.find("\r\nX-Evil"));
    EXPECT_NE(std::string::npos, out.find("Via: 1.0 a  X-Evil: 1\r\n"));
    EXPECT_NE(std::string::npos, out.find("X-Big: " + big + "\r\n"));
}

/* ---- Records and helpers ---- */

TEST(HeaderRecord, NewDupFree)
{
    HeaderPtr fresh(header_new(), http_header_free);
    EXPECT_EQ(-1, fresh->status);
    EXPECT_EQ(-1, fresh->keepalive);
    EXPECT_EQ(-1, fresh->proxy_keepalive);
    EXPECT_EQ(0, fresh->chunked);
    EXPECT_EQ(0u, fresh->flags);
    EXPECT_EQ(nullptr, fresh->raw);

    int rc;
    HeaderPtr h = parse_request("GET http://u:p@h:81/x HTTP/1.1\r\nX-A: 1\r\nReferer: r\r\n\r\n",
                                &rc);
    ASSERT_TRUE(h);
    h->filtered_headers.push_back(HTTP_HEADER{ 1, "F", "f" });
    HeaderPtr copy(http_header_dup(h.get()), http_header_free);
    ASSERT_TRUE(copy);
    EXPECT_NE(h->url, copy->url);
    EXPECT_STREQ(h->url, copy->url);
    EXPECT_STREQ("u", copy->user);
    EXPECT_STREQ("r", copy->referer);
    EXPECT_EQ(81, copy->port);
    EXPECT_EQ(listing(h->headers), listing(copy->headers));
    EXPECT_EQ(listing(h->filtered_headers), listing(copy->filtered_headers));
    header_field_set(&copy->referer, "changed");
    copy->headers.clear();
    EXPECT_STREQ("r", h->referer);
    EXPECT_EQ(2u, h->headers.size());

    EXPECT_EQ(nullptr, http_header_dup(nullptr));
    http_header_free(nullptr);
}

TEST(HeaderHelpers, Variables)
{
    ConnPtr conn(connection_new());
    HeaderList list;
    list.push_back(HTTP_HEADER{ 1, "User-Agent", "ua 1" });
    list.push_back(HTTP_HEADER{ 0, "HOST", "h" });
    list.push_back(HTTP_HEADER{ 1, "user-agent", "ua 2" });
    list.push_back(HTTP_HEADER{ 1, std::string(HEADER_VARIABLE_NAME_MAX + 10, 'N'), "long" });
    header_variables(conn.get(), "CLIENT", list);
    /* The values are the lines' as they were set, whatever the lines hold
     * when the variables are read. */
    list.front().value = "changed later";
    VariableMap &variables = connection_variables(conn.get());
    EXPECT_EQ("ua 2", variables["CLIENT[user-agent]"]);
    EXPECT_EQ("h", variables["CLIENT[host]"]);
    EXPECT_EQ("long", variables["CLIENT[" + std::string(HEADER_VARIABLE_NAME_MAX, 'n') + "]"]);
    EXPECT_EQ(3u, variables.size());

    /* Set again, before and after a read: a later value replaces an
     * earlier one, other variables stay, and a name read meanwhile keeps
     * the value set last. */
    HeaderList response{ HTTP_HEADER{ 1, "Server", "s 1" } };
    header_variables(conn.get(), "SERVER", response);
    response.front().value = "s 2";
    response.push_back(HTTP_HEADER{ 1, "Age", "7" });
    header_variables(conn.get(), "SERVER", response);
    HeaderList again{ HTTP_HEADER{ 1, "Host", "h 2" } };
    header_variables(conn.get(), "CLIENT", again);
    VariableMap &read = connection_variables(conn.get());
    EXPECT_EQ(&variables, &read);
    EXPECT_EQ("s 2", read["SERVER[server]"]);
    EXPECT_EQ("7", read["SERVER[age]"]);
    EXPECT_EQ("h 2", read["CLIENT[host]"]);
    EXPECT_EQ("ua 2", read["CLIENT[user-agent]"]);
    EXPECT_EQ(5u, read.size());
    EXPECT_TRUE(conn->variables_pending.empty());

    /* Single variables join in the same order: the last value set wins,
     * also over a value written into the map before the read, and an empty
     * value is kept as set. */
    connection_variable_set(conn.get(), "URL", "http://a/1");
    read["FILTER"] = "kept";
    read["HTTP_HOST"] = "written before";
    connection_variable_set(conn.get(), "HTTP_HOST", "");
    connection_variable_set(conn.get(), "URL", "http://a/2");
    VariableMap &last = connection_variables(conn.get());
    EXPECT_EQ("http://a/2", last["URL"]);
    EXPECT_EQ("", last.at("HTTP_HOST"));
    EXPECT_EQ("kept", last["FILTER"]);
    EXPECT_EQ("h 2", last["CLIENT[host]"]);
    EXPECT_EQ(8u, last.size());
}

TEST(HeaderHelpers, ViaXCacheConditional)
{
    int rc;
    ConnPtr conn(connection_new());
    conn->interface = strdup("10.0.0.1");
    conn->port = 8080;
    via_header_update(conn.get());   /* no request header: nothing */
    xcache_header_update(conn.get(), 1);

    conn->header = http_header_parse_request("GET http://h/ HTTP/1.1\r\n\r\n", &rc);
    via_header_update(conn.get());
    /* The tag: random hex, the same for every entry of this process. */
    const std::string tag = via_tag();
    EXPECT_EQ((size_t)VIA_TAG_BYTES * 2, tag.size());
    EXPECT_EQ(std::string::npos, tag.find_first_not_of("0123456789abcdef"));
    EXPECT_EQ(std::string("10.0.0.1:8080 (Quillmere ") + QUILL_RELEASE + "; " + tag + ")",
              conn->header->via);
    http_header_free(conn->header);
    conn->header = http_header_parse_request("GET http://h/ HTTP/1.1\r\nVia: 1.1 up\r\n\r\n", &rc);
    via_header_update(conn.get());
    EXPECT_EQ(std::string("1.1 up, 10.0.0.1:8080 (Quillmere ") + QUILL_RELEASE + "; " + tag + ")",
              conn->header->via);
    header_field_set(&conn->header->via, std::string(2000, 'v').c_str());
    via_header_update(conn.get());
    EXPECT_EQ((size_t)HEADER_VIA_MAX, strlen(conn->header->via));

    conn->rheader = http_header_parse_response("HTTP/1.1 200 OK\r\n\r\n", &rc);
    xcache_header_update(conn.get(), 1);
    EXPECT_EQ(std::string("MISS from Quillmere ") + QUILL_RELEASE, conn->rheader->x_cache);
    http_header_free(conn->rheader);
    conn->rheader = http_header_parse_response("HTTP/1.1 200 OK\r\nX-Cache: MISS from up\r\n\r\n",
                                               &rc);
    xcache_header_update(conn.get(), 0);
    EXPECT_EQ(std::string("MISS from up, HIT from Quillmere ") + QUILL_RELEASE,
              conn->rheader->x_cache);

    /* The copy's validators replace the client's conditions; none clears
     * them. */
    http_header_free(conn->header);
    conn->header = http_header_parse_request("GET http://h/ HTTP/1.1\r\nIf-None-Match: \"mine\"\r\n"
                                             "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n",
                                             &rc);
    conditional_header(conn->header, "\"v2\"", "Wed, 09 Jun 2021 10:18:14 GMT");
    std::string text = serialise(conn->header, conn.get(), HEADER_SEND_ORIGIN);
    EXPECT_NE(std::string::npos, text.find("\r\nIf-None-Match: \"v2\"\r\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("mine")) << text;
    EXPECT_NE(std::string::npos, text.find("\r\nIf-Modified-Since: Wed, 09 Jun 2021 10:18:14 GMT\r\n"))
        << text;
    conditional_header(conn->header, nullptr, "");
    text = serialise(conn->header, conn.get(), HEADER_SEND_ORIGIN);
    EXPECT_EQ(std::string::npos, text.find("If-None-Match")) << text;
    EXPECT_EQ(std::string::npos, text.find("If-Modified-Since")) << text;
}

/* ---- Reading from sockets ---- */

/* A connection whose client and server sockets each have a peer descriptor
 * that the test writes to and closes. Every case runs with blocking
 * sockets (polled before each read) and with non-blocking ones, as the
 * proxy's own are, both reading first and polling first (after a read
 * first found nothing). */
enum { GET_BLOCKING, GET_READ_FIRST, GET_POLL_FIRST };
class HeaderGet : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { reopen(); }
    void TearDown() override { close_peers(); }

    /* Fresh sockets, so that nothing a refused block left behind is read. */
    void reopen()
    {
        close_peers();
        conn.reset(connection_new());
        conn->ip = strdup("10.9.8.7");
        int a[2], b[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, a));
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, b));
        conn->client = new Socket(a[0]);
        client_peer = a[1];
        conn->server = new Socket(b[0]);
        server_peer = b[1];
        for (Socket *s : { conn->client, conn->server }) {
            ASSERT_EQ(0, s->Blocking(GetParam() == GET_BLOCKING));
            if (GetParam() == GET_POLL_FIRST) {
                ASSERT_EQ(SOCKET_WOULD_BLOCK, s->ReadNow(nullptr, -1));
                ASSERT_FALSE(s->ReadFirst());
            }
        }
        int size = 1 << 20;
        setsockopt(client_peer, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(server_peer, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    void close_peers()
    {
        if (client_peer >= 0)
            close(client_peer);
        if (server_peer >= 0)
            close(server_peer);
        client_peer = server_peer = -1;
    }
    static void send_all(int fd, const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += (size_t)n;
        }
    }
    static void shut(int &fd)
    {
        close(fd);
        fd = -1;
    }
    std::string get(int side, int timeout, int *rc)
    {
        char *text = header_get(conn.get(), side, timeout, rc);
        std::string out = text ? text : "(null)";
        free(text);
        return out;
    }

    ConnPtr conn{ nullptr };
    int client_peer = -1;
    int server_peer = -1;
};

/* Blank lines before the request are skipped, the closing blank line
 * becomes "\r\n", and the body stays in the socket for the body reader. */
TEST_P(HeaderGet, RequestBlockAndBodyLeftInSocket)
{
    send_all(client_peer, "\r\n\nPOST / HTTP/1.1\nContent-Length: 4\n\nBODY");
    int rc = -1;
    EXPECT_EQ("POST / HTTP/1.1\nContent-Length: 4\n\r\n", get(SIDE_CLIENT, 5, &rc));
    EXPECT_EQ(HEADER_OK, rc);
    char body[5] = { 0 };
    EXPECT_EQ(4, conn->client->Read(body, 4, 5));
    EXPECT_STREQ("BODY", body);
}

/* A block of exactly HEADER_BLOCK_MAX bytes and HEADER_LINES_MAX lines is
 * read; one byte or one line more is refused. */
TEST_P(HeaderGet, BlockLimits)
{
    std::string start = "GET / HTTP/1.1\r\nX-Big: ";
    std::string big(HEADER_BLOCK_MAX - start.size() - 4, 'b');
    int rc = -1;
    send_all(client_peer, start + big + "\r\n\r\n");
    EXPECT_EQ((size_t)HEADER_BLOCK_MAX, get(SIDE_CLIENT, 5, &rc).size());
    EXPECT_EQ(HEADER_OK, rc);
    test_log_clear();
    send_all(client_peer, start + big + "b\r\n\r\n");
    EXPECT_EQ("(null)", get(SIDE_CLIENT, 5, &rc));
    EXPECT_EQ(HEADER_TOO_LARGE, rc);
    EXPECT_TRUE(test_log_contains("[IP:10.9.8.7] request header over 65536 bytes or 256 lines"));

    std::string lines;
    for (int i = 0; i < HEADER_LINES_MAX; i++)
        lines += "X: v\r\n";
    reopen();
    send_all(client_peer, "GET / HTTP/1.1\r\n" + lines + "\r\n");
    EXPECT_NE("(null)", get(SIDE_CLIENT, 5, &rc));
    EXPECT_EQ(HEADER_OK, rc);
    send_all(client_peer, "GET / HTTP/1.1\r\n" + lines + "X: v\r\n\r\n");
    EXPECT_EQ("(null)", get(SIDE_CLIENT, 5, &rc));
    EXPECT_EQ(HEADER_TOO_LARGE, rc);
}

/* Lines of "X-Pad: aaa...\r\n" after first, together exactly size bytes
 * (size - first.size() at least 10). */
static std::string padded_head(const std::string &first, size_t size)
{
    std::string head = first;
    while (head.size() < size) {
        size_t left = size - head.size();
        size_t line = left <= 1000 ? left : (left - 1000 >= 10 ? 1000 : left - 10);
        head += "X-Pad: " + std::string(line - 9, 'a') + "\r\n";
    }
    return head;
}

/* A head whose lines fill the block to two bytes short of its size, closed
 * by a bare "\n": the closing "\r\n" and the terminator fit, on both sides
 * and at every size the block grows through. */
TEST_P(HeaderGet, BareNewlineClosesAFullBlock)
{
    for (size_t block = 1024; block <= HEADER_BLOCK_MAX; block *= 2) {
        for (int side : { SIDE_CLIENT, SIDE_SERVER }) {
            SCOPED_TRACE(std::to_string(block) + (side == SIDE_CLIENT ? " client" : " server"));
            reopen();
            std::string head = padded_head(side == SIDE_CLIENT ? "GET http://h.test/ HTTP/1.1\r\n"
                                                               : "HTTP/1.1 200 OK\r\n",
                                           block - 2);
            ASSERT_EQ(block - 2, head.size());
            send_all(side == SIDE_CLIENT ? client_peer : server_peer, head + "\nBODY");
            int rc = -1;
            EXPECT_EQ(head + "\r\n", get(side, 5, &rc));
            EXPECT_EQ(HEADER_OK, rc);
        }
    }
}

/* How an exchange ends, each row on fresh sockets: a request or a reply
 * whose peer closes, or whose time runs out, before the blank line is
 * refused, not taken as complete; nothing at all is "none"; a NUL byte or
 * a status line longer than the whole block is refused; a reply without
 * a status line (HTTP/0.9) is returned as far as it came. */
TEST_P(HeaderGet, Outcomes)
{
    struct Case {
        const char *name;
        int side;
        std::string input;
        bool peer_closes;
        int timeout;
        const char *text;
        int rc;
    };
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n";
    const Case cases[] = {
        { "request, time out", SIDE_CLIENT, request, false, 0, "(null)", HEADER_INCOMPLETE },
        { "request, close", SIDE_CLIENT, request, true, 5, "(null)", HEADER_INCOMPLETE },
        { "nothing, time out", SIDE_CLIENT, "", false, 0, "(null)", HEADER_NONE },
        { "nothing, close", SIDE_CLIENT, "", true, 5, "(null)", HEADER_NONE },
        { "NUL byte", SIDE_CLIENT, std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), false, 5,
          "(null)", HEADER_BAD },
        { "HTTP/0.9 reply", SIDE_SERVER, "hello\nworld\n", true, 5, "hello\nworld\n", HEADER_OK },
        { "status line past the block", SIDE_SERVER,
          "HTTP/1.1 200 " + std::string(HEADER_BLOCK_MAX, 'r'), false, 5, "(null)",
          HEADER_TOO_LARGE },
        { "reply, close", SIDE_SERVER, "HTTP/1.1 200 OK\r\nServer: s\r\n", true, 5, "(null)",
          HEADER_INCOMPLETE },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        int &peer = c.side == SIDE_CLIENT ? client_peer : server_peer;
        send_all(peer, c.input);
        if (c.peer_closes)
            shut(peer);
        int rc = -1;
        EXPECT_EQ(c.text, get(c.side, c.timeout, &rc));
        EXPECT_EQ(c.rc, rc);
    }
}

/* While the server's header is awaited, what the client sends is kept, but
 * only up to the cap. */
TEST_P(HeaderGet, OtherSideBufferedUpToCap)
{
    send_all(client_peer, std::string(3 * HEADER_OTHER_BUFFER_MAX, 'c'));
    send_all(server_peer, "HTTP/1.1 204 No Content\r\n\r\n");
    int rc = -1;
    EXPECT_EQ("HTTP/1.1 204 No Content\r\n\r\n", get(SIDE_SERVER, 5, &rc));
    EXPECT_EQ(HEADER_OK, rc);
    EXPECT_LE(conn->client->read_length, (int64_t)HEADER_OTHER_BUFFER_MAX + BLOCKSIZE);
}

/* The client going away ends the wait for the server's header; the server
 * going away while the client's header is awaited only drops the server. */
TEST_P(HeaderGet, OtherSideCloses)
{
    shut(client_peer);
    int rc = -1;
    EXPECT_EQ("(null)", get(SIDE_SERVER, 5, &rc));
    EXPECT_EQ(HEADER_NONE, rc);

    reopen();
    send_all(server_peer, "stray");
    shut(server_peer);
    send_all(client_peer, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ("GET / HTTP/1.1\r\n\r\n", get(SIDE_CLIENT, 5, &rc));
    EXPECT_EQ(HEADER_OK, rc);
}

TEST_P(HeaderGet, ServerDroppedWhileClientAwaited)
{
    shut(server_peer);
    int rc = -1;
    EXPECT_EQ("(null)", get(SIDE_CLIENT, 0, &rc));
    EXPECT_EQ(nullptr, conn->server);
    send_all(client_peer, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ("GET / HTTP/1.1\r\n\r\n", get(SIDE_CLIENT, 5, &rc));
}

TEST_P(HeaderGet, SendWritesSerialisedHeader)
{
    int rc;
    HeaderPtr h = parse_response("HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n", &rc);
    ASSERT_TRUE(h);
    conn->keepalive_client = 1;
    EXPECT_EQ(0, header_send(h.get(), conn.get(), SIDE_CLIENT, HEADER_SEND_RESPONSE));
    std::string expected = "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: keep-alive\r\n"
                           "Proxy-Connection: keep-alive\r\n\r\n";
    std::string got(expected.size(), '\0');
    ASSERT_EQ((ssize_t)expected.size(), read(client_peer, &got[0], got.size()));
    EXPECT_EQ(expected, got);

    /* no client to write to: nothing is sent */
    conn->flags |= CONN_NOCLIENT;
    EXPECT_EQ(0, header_send(h.get(), conn.get(), SIDE_CLIENT, HEADER_SEND_RESPONSE));
    Filebuf body;
    ASSERT_EQ(FILEBUF_OK, body.Add("x", 1));
    EXPECT_EQ(0, net_filebuf_send(&body, conn.get(), SIDE_CLIENT));
    fcntl(client_peer, F_SETFL, O_NONBLOCK);
    char c;
    EXPECT_EQ(-1, read(client_peer, &c, 1));

    /* no server socket: a failure */
    delete conn->server;
    conn->server = nullptr;
    EXPECT_EQ(-1, header_send(h.get(), conn.get(), SIDE_SERVER, HEADER_SEND_ORIGIN));
}

/* A header that arrives in parts waits for the rest with the time left
 * of the whole block; a peer that closes meanwhile ends the wait at once,
 * and one that stalls is given up at the limit. */
TEST_P(HeaderGet, HeaderInPartsThenTheRestACloseOrNothing)
{
    enum { REST, CLOSE, STALL };
    for (int after : { REST, CLOSE, STALL }) {
        SCOPED_TRACE(after);
        reopen();
        send_all(client_peer, "GET / HTTP/1.1\r\nHo");
        std::thread peer([&] {
            usleep(300000);
            if (after == REST)
                send_all(client_peer, "st: h\r\n\r\n");
            else if (after == CLOSE)
                shutdown(client_peer, SHUT_WR);
        });
        int rc = -1;
        int64_t start = monotonic_ms();
        std::string got = get(SIDE_CLIENT, after == STALL ? 1 : 30, &rc);
        int64_t took = monotonic_ms() - start;
        peer.join();
        if (after == REST) {
            EXPECT_EQ("GET / HTTP/1.1\r\nHost: h\r\n\r\n", got);
            EXPECT_EQ(HEADER_OK, rc);
        } else {
            EXPECT_EQ("(null)", got);
            EXPECT_EQ(HEADER_INCOMPLETE, rc);
        }
        if (after == CLOSE) {
            EXPECT_LT(took, 25000);   /* the close, not the time-out */
        } else if (after == STALL) {
            EXPECT_GE(took, 900);
        }
    }
}

static std::string header_get_mode_name(const ::testing::TestParamInfo<int> &info)
{
    static const char *const names[] = { "Blocking", "ReadFirst", "PollFirst" };
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Modes, HeaderGet, ::testing::Values(GET_BLOCKING, GET_READ_FIRST, GET_POLL_FIRST),
                         header_get_mode_name);

/* A Set-Cookie whose expiry no format reads is logged once when
 * the response arrives; writing the response again logs nothing more. */
TEST(HeaderCookies, UnreadableExpiryWarnsOncePerResponse)
{
    /* The cookie rules' watcher, as their section registers it at start-up. */
    cookie_header_hooks_register();
    test_log_clear();
    HEADER *h = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nSet-Cookie: s=1; expires=soon\r\nContent-Length: 0\r\n\r\n");
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(test_log_contains("failed to parse cookie expiry time: soon"));
    test_log_clear();
    std::string first = serialise(h, nullptr, HEADER_SEND_RESPONSE);
    std::string second = serialise(h, nullptr, HEADER_SEND_RESPONSE);
    EXPECT_EQ(first, second);
    EXPECT_FALSE(test_log_contains("failed to parse cookie expiry time"));
    http_header_free(h);
}
