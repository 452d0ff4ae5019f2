/* The redirect rules: in-place rewrites (sub-matches, ports, schemes, a
 * path-only result), client redirects with and without URL commands,
 * scopes, first match only, bypass, the codings, hostile bytes, long URLs,
 * a rule that matches its own result, and patterns that never apply. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policytest.h"
#include "redirect.h"
#include "test_support.h"

namespace {

// One redirect rule as configure writes it into the section's XML. A port of -1 leaves the rule
// without a port of its own, and by default a rule is enabled with request scope.
struct Rule {
    std::string pattern;
    std::string replacement;
    int port = -1;
    bool client = false;
    std::string options = "";
    std::string scope = "request";
    bool enabled = true;
};

// Replaces the redirect section's rules with the given ones. Pattern and replacement go through
// test_xml_text, while options and scope are inserted as they are. enabled switches the whole
// section, not a single rule.
void configure(const std::vector<Rule> &rules, bool enabled = true)
{
    policytest_ready([] { redirect_section = new RedirectSection(); });
    std::string body = std::string("<redirect><enabled>") + (enabled ? "true" : "false") + "</enabled>";
    for (const Rule &r : rules)
        body += std::string("<rule><enabled>") + (r.enabled ? "true" : "false") +
                "</enabled><comment>t</comment><profiles></profiles><pattern>" + test_xml_text(r.pattern) +
                "</pattern><replacement>" + test_xml_text(r.replacement) + "</replacement><port>" +
                std::to_string(r.port) + "</port><client-redirect>" + (r.client ? "true" : "false") +
                "</client-redirect><options>" + r.options + "</options><scope>" + r.scope +
                "</scope></rule>";
    // A load failure aborts only this helper, and the calling test goes on.
    ASSERT_EQ(SECTION_LOADED, policytest_load(redirect_section, body + "</redirect>"));
}

// An absolute-form GET whose Host header names a host no case uses, so the host under test always
// comes from the URL.
std::string get(const std::string &url)
{
    return "GET " + url + " HTTP/1.1\r\nHost: ignored.test\r\n\r\n";
}

}  // namespace

TEST(Redirect, RequestRewrites)
{
    struct Case {
        const char *name;
        Rule rule;
        std::string url;
        /* expected afterwards */
        std::string protocol, host, path;
        int port;
        bool ssl;
        std::string full;   /* the rebuilt URL */
        std::string logged;
    } cases[] = {
        { "sub-match and rule port", { "^http://a\\.test/x/(.*)$", "http://b.test/y/$1", 8080 },
          "http://a.test:81/x/page?q=1", "http", "b.test", "/y/page?q=1", 8080, false,
          "http://b.test:8080/y/page?q=1",
          "redirect: request for http://a.test/x/page?q=1 to http://b.test/y/page?q=1" },
        { "same scheme keeps the port", { "^http://a\\.test/(.*)$", "http://b.test/$1" },
          "http://a.test:81/p", "http", "b.test", "/p", 81, false, "http://b.test:81/p", "" },
        { "port in the new host", { "^http://a\\.test/(.*)$", "http://B.test:8082/$1" },
          "http://a.test/p", "http", "b.test", "/p", 8082, false, "http://b.test:8082/p",
          "redirect: request for http://a.test/p to http://b.test/p" },
        { "rule port wins", { "^http://a\\.test/(.*)$", "http://b.test:8082/$1", 9000 },
          "http://a.test/p", "http", "b.test", "/p", 9000, false, "http://b.test:9000/p", "" },
        { "https over TLS on 443", { "^http://a\\.test/(.*)$", "https://b.test/$1" },
          "http://a.test/p", "http", "b.test", "/p", 443, true, "http://b.test:443/p",
          "redirect: request for http://a.test/p to https://b.test/p" },
        { "ftp on 21", { "^http://a\\.test/(.*)$", "ftp://files.test/$1" },
          "http://a.test/f.txt", "ftp", "files.test", "/f.txt", 21, false,
          "ftp://files.test:21/f.txt", "" },
        { "no path", { "^http://a\\.test/.*$", "http://b.test" },
          "http://a.test/p", "http", "b.test", "/", 80, false, "http://b.test:80/", "" },
        { "path only keeps the host", { "/old/(.*)$", "/new/$1" },
          "http://a.test:81/old/p", "http", "a.test", "/new/p", 81, false,
          "http://a.test:81/new/p", "redirect: request for http://a.test/old/p to http://a.test/new/p" },
        { "scheme not fetched", { "^http://a\\.test/(.*)$", "gopher://b.test/$1" },
          "http://a.test/p", "http", "a.test", "/p", 80, false, "http://a.test:80/p",
          "cannot be fetched, request unchanged" },
        { "bad port", { "^http://a\\.test/(.*)$", "http://b.test:99999/$1" },
          "http://a.test/p", "http", "a.test", "/p", 80, false, "http://a.test:80/p",
          "cannot be fetched" },
        { "variables", { "^http://a\\.test/(.*)$", "http://@HTTP_HOST@.b.test/$$$1" },
          "http://a.test/p", "http", "a.test.b.test", "/$p", 80, false, "http://a.test.b.test:80/$p", "" },
        { "encode", { "^http://a\\.test/(.*)$", "http://b.test/$1", -1, false, "encode" },
          "http://a.test/x~y=z", "http", "b.test", "/x%7ey%3dz", 80, false,
          "http://b.test:80/x%7ey%3dz", "" },
        { "decode", { "^http://a\\.test/(.*)$", "http://b.test/$1", -1, false, "decode" },
          "http://a.test/x%7ey", "http", "b.test", "/x~y", 80, false, "http://b.test:80/x~y", "" },
        /* a decoded blank or line end never reaches the request line */
        { "decoded control bytes", { "^http://a\\.test/(.*)$", "http://b.test/$1", -1, false, "decode" },
          "http://a.test/x%0d%0aHost:%20evil", "http", "b.test", "/x%0D%0AHost:%20evil", 80, false,
          "http://b.test:80/x%0D%0AHost:%20evil", "" },
        /* extended: a literal blank is written "\ " */
        { "match decoded", { "/hello\\ world$", "/matched", -1, false, "match-decoded" },
          "http://a.test/hello%20world", "http", "a.test", "/matched", 80, false,
          "http://a.test:80/matched", "" },
        { "plain blank ignored by the pattern", { "/hello world$", "/matched", -1, false, "match-decoded" },
          "http://a.test/hello%20world", "http", "a.test", "/hello%20world", 80, false,
          "http://a.test:80/hello%20world", "" },
        /* the URL with its path as the server reads it matches too */
        { "escaped letter", { "^http://watch\\.test/watch", "http://b.test/" },
          "http://watch.test/%77atch", "http", "b.test", "/", 80, false, "http://b.test:80/",
          "redirect: request for http://watch.test/%77atch to http://b.test/" },
        { "doubled slash", { "^http://watch\\.test/watch", "http://b.test/" },
          "http://watch.test//watch", "http", "b.test", "/", 80, false, "http://b.test:80/", "" },
        { "dot segment", { "^http://watch\\.test/watch", "http://b.test/" },
          "http://watch.test/./watch", "http", "b.test", "/", 80, false, "http://b.test:80/", "" },
        { "dot segment matched decoded", { "^http://watch\\.test/watch", "http://b.test/", -1,
                                           false, "match-decoded" },
          "http://watch.test/x/%2e%2e/watch", "http", "b.test", "/", 80, false,
          "http://b.test:80/", "" },
        { "normal form of an unmatched URL changes nothing", { "^http://a\\.test/watch", "http://b.test/" },
          "http://watch.test/./x", "http", "watch.test", "/./x", 80, false,
          "http://watch.test:80/./x", "" },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Each case loads its own single rule, replacing the previous case's rules.
        configure({ k.rule });
        PolicyClient c(get(k.url));
        // The @HTTP_HOST@ variable in a replacement expands from this entry, which holds the URL's
        // host, "a.test".
        c.conn->variables["HTTP_HOST"] = c.conn->header->host;
        test_log_clear();
        // An in-place rewrite returns 0; a client redirect returns 1.
        EXPECT_EQ(0, redirect_section->redirect_do(c.conn, REDIRECT_REQUEST));
        const HEADER *h = c.conn->header;
        EXPECT_EQ(k.protocol, h->protocol);
        EXPECT_EQ(k.host, h->host);
        EXPECT_EQ(k.path, h->path);
        EXPECT_EQ(k.port, h->port);
        EXPECT_EQ(k.ssl, (c.conn->flags & CONN_SSL) != 0);
        // Even a path-only result leaves the header in absolute form with a rebuilt URL.
        EXPECT_EQ(HEADER_ABSOLUTE, h->type);
        EXPECT_EQ(k.full, h->url);
        // An empty logged string skips the log check.
        if (!k.logged.empty()) {
            EXPECT_TRUE(test_log_contains(k.logged)) << k.logged;
        }
        EXPECT_EQ(0, c.status());
    }
}

// A client rule answers with a 302 instead of rewriting. When the new URL keeps the request's
// scheme, the client's command labels go in front of the new host. A path or another scheme gets
// none, and a replacement with no scheme gets them before the whole string.
TEST(Redirect, ClientRedirects)
{
    struct Case {
        const char *name;
        std::string replacement;
        std::string commands;   /* "" or a host carrying command labels */
        std::string location;
    } cases[] = {
        { "plain", "http://b.test:8081/y/$1", "", "http://b.test:8081/y/p" },
        { "commands follow", "http://b.test/y/$1", "xx--fresh.xx--offline.a.test",
          "http://xx--fresh.xx--offline.b.test/y/p" },
        { "never to a path", "/y/$1", "xx--fresh.a.test", "/y/p" },
        { "not to another scheme", "https://b.test/y/$1", "xx--fresh.a.test", "https://b.test/y/p" },
        { "no scheme: before the whole URL", "b.test/y/$1", "xx--fresh.a.test", "xx--fresh.b.test/y/p" },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        configure({ { "^http://a\\.test/x/(.*)$", k.replacement, -1, true } });
        PolicyClient c(get("http://a.test/x/p"));
        if (!k.commands.empty()) {
            // url_command_parse is given a writable copy, so the case's string is never passed to
            // it directly.
            std::string text = k.commands;
            c.conn->urlcommands = url_command_parse(&text[0]);
            ASSERT_NE(nullptr, c.conn->urlcommands);
        }
        test_log_clear();
        // 1 means the client was answered and the request is not forwarded.
        EXPECT_EQ(1, redirect_section->redirect_do(c.conn, REDIRECT_REQUEST));
        std::string sent = c.received();
        EXPECT_EQ(0u, sent.find("HTTP/1.1 302 "));
        EXPECT_NE(std::string::npos, sent.find("Content-Length: 0\r\n"));
        EXPECT_NE(std::string::npos, sent.find("\r\nLocation: " + k.location + "\r\n")) << sent;
        EXPECT_TRUE(test_log_contains("redirect: sent 302 redirect for request for http://a.test/x/p to "));
        /* the request itself is unchanged */
        EXPECT_STREQ("a.test", c.conn->header->host);
    }
}

// Matching sees the decoded CR LF, but the Location written out keeps them as %0D%0A, so no line
// break can start an extra header.
TEST(Redirect, HostileBytesNeverSplitTheLocation)
{
    configure({ { "^http://a\\.test/go/(.*)$", "http://b.test/$1", -1, true, "match-decoded" } });
    PolicyClient c(get("http://a.test/go/x%0d%0aSet-Cookie:%20evil=1%20"));
    EXPECT_EQ(1, redirect_section->redirect_do(c.conn, REDIRECT_REQUEST));
    std::string sent = c.received();
    EXPECT_EQ(std::string::npos, sent.find("\r\nSet-Cookie"));
    EXPECT_NE(std::string::npos, sent.find("Location: http://b.test/x%0D%0ASet-Cookie:%20evil=1%20\r\n")) << sent;
}

// Every case runs twice: request mode on the request path and location mode on a 302's Location.
// The pattern "old|/p" matches both "/p" in the request and "old" in the Location, so the scope
// alone decides which one a rule changes. Only the first enabled rule with a valid, non-empty
// pattern applies. BYPASS_REDIRECT or a disabled section leaves both sides unchanged.
TEST(Redirect, ScopesFirstMatchBypassAndSwitches)
{
    const char *location_reply = "HTTP/1.1 302 Found\r\nLocation: http://old.test/p\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        const char *name;
        std::vector<Rule> rules;
        bool enabled;
        unsigned bypass;
        std::string request_path;   /* after request mode */
        std::string location;       /* after location mode */
    } cases[] = {
        { "request scope", { { "old|/p", "/new" } }, true, 0, "/new", "http://old.test/p" },
        { "location scope", { { "old|/p", "http://new.test/q", -1, false, "", "location" } }, true, 0,
          "/p", "http://new.test/q" },
        { "both", { { "old\\.test/p|a\\.test/p", "http://new.test/q", -1, false, "", "both" } }, true, 0,
          "/q", "http://new.test/q" },
        /* only the first matching rule, even when a later one would match
         * its result */
        { "first match only", { { "/p$", "/second" }, { "/second$", "/third" }, { "/p$", "/fourth" } },
          true, 0, "/second", "http://old.test/p" },
        { "disabled rule skipped", { { "/p$", "/off", -1, false, "", "request", false }, { "/p$", "/on" } },
          true, 0, "/on", "http://old.test/p" },
        { "bypass r", { { "/p$", "/new", -1, false, "", "both" } }, true, BYPASS_REDIRECT, "/p",
          "http://old.test/p" },
        { "section off", { { "/p$", "/new", -1, false, "", "both" } }, false, 0, "/p", "http://old.test/p" },
        { "invalid pattern never applies", { { "(unclosed", "/bad" }, { "/p$", "/good" } }, true, 0,
          "/good", "http://old.test/p" },
        { "empty pattern never applies", { { "", "/bad" } }, true, 0, "/p", "http://old.test/p" },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        configure(k.rules, k.enabled);
        PolicyClient c(get("http://a.test/p"));
        // The bypass bits are set on both connections, so both modes must honour them.
        c.conn->bypass = k.bypass;
        EXPECT_EQ(0, redirect_section->redirect_do(c.conn, REDIRECT_REQUEST));
        EXPECT_EQ(k.request_path, c.conn->header->path);

        PolicyClient r(get("http://a.test/p"));
        r.conn->bypass = k.bypass;
        r.conn->rheader = http_header_parse_response(location_reply);
        ASSERT_NE(nullptr, r.conn->rheader);
        test_log_clear();
        EXPECT_EQ(0, redirect_section->redirect_do(r.conn, REDIRECT_LOCATION));
        EXPECT_EQ(k.location, r.conn->rheader->location);
        // The log line is expected only when the Location was actually changed.
        if (k.location != "http://old.test/p") {
            EXPECT_TRUE(test_log_contains("redirect: 302 redirect for http://old.test/p to " + k.location));
        }
    }
}

// The pattern also matches its own result, so a second pass would double "self" again. The cases
// check that the result holds at "/self/self/f.txt".
TEST(Redirect, SelfMatchingRuleAppliesOnce)
{
    configure({ { "^(.*)/self/(.*)$", "$1/self/self/$2" } });
    /* proxy form: one pass */
    PolicyClient a(get("http://a.test/self/f.txt"));
    EXPECT_EQ(0, redirect_section->redirect_do(a.conn, REDIRECT_REQUEST));
    EXPECT_STREQ("/self/self/f.txt", a.conn->header->path);
    /* origin form: the path at the first pass, the full URL at the second,
     * which leaves a rewritten request alone */
    PolicyClient o("GET /self/f.txt HTTP/1.1\r\nHost: a.test\r\n\r\n");
    // In origin form the first pass rewrites only the path and leaves host null and the type
    // HEADER_ORIGIN.
    EXPECT_EQ(0, redirect_section->redirect_do(o.conn, REDIRECT_REQUEST));
    EXPECT_STREQ("/self/self/f.txt", o.conn->header->path);
    EXPECT_EQ(nullptr, o.conn->header->host);
    EXPECT_EQ(HEADER_ORIGIN, o.conn->header->type);
    // With the host filled in, the second pass sees the full URL and must leave the rewritten path
    // alone.
    header_field_set(&o.conn->header->host, "a.test");
    EXPECT_EQ(0, redirect_section->redirect_do(o.conn, REDIRECT_REQUEST));
    EXPECT_STREQ("/self/self/f.txt", o.conn->header->path);
}

TEST(Redirect, LongUrlsWholeOrNotAtAll)
{
    // $1$1 doubles the captured path. 2000 'z' give a 4000-byte path, which is applied whole.
    configure({ { "^http://a\\.test/long/(.*)$", "http://b.test/$1$1" } });
    std::string four(4000, 'z');
    PolicyClient a(get("http://a.test/long/" + four.substr(0, 2000)));
    EXPECT_EQ(0, redirect_section->redirect_do(a.conn, REDIRECT_REQUEST));
    EXPECT_EQ("/" + four, a.conn->header->path);   /* 4 KiB, whole */
    /* a result over 8 KiB is not applied */
    PolicyClient b(get("http://a.test/long/" + four + four.substr(0, 200)));
    test_log_clear();
    EXPECT_EQ(0, redirect_section->redirect_do(b.conn, REDIRECT_REQUEST));
    EXPECT_STREQ("a.test", b.conn->header->host);
    EXPECT_TRUE(test_log_contains("not applied"));
}

TEST(Redirect, Codings)
{
    // Only the path after the host is coded. Under encode, a blank becomes '+' and '~' becomes
    // %7e; a path-only URL is coded too, a URL without a path is unchanged, and options 0 change
    // nothing.
    struct Case {
        const char *url;
        unsigned options;
        const char *coded;
    } cases[] = {
        { "http://h.test/a b/c~d", REDIRECT_ENCODE, "http://h.test/a+b/c%7ed" },
        { "http://h.test/a%20b", REDIRECT_DECODE, "http://h.test/a b" },
        { "/a b", REDIRECT_ENCODE, "/a+b" },
        { "http://h.test", REDIRECT_ENCODE, "http://h.test" },
        { "http://h.test/a b", 0, "http://h.test/a b" },
    };
    for (const Case &k : cases)
        EXPECT_EQ(k.coded, redirect_path_code(k.url, k.options)) << k.url;
    // The escape writes upper-case hex for a blank, CR, LF, DEL and TAB.
    EXPECT_EQ("/a%20b%0D%0A%7F%09", redirect_url_escape("/a b\r\n\x7f\t"));
    // The prefix goes before the host only when the schemes match, compared without regard to
    // case. Another scheme, a bare path or an empty prefix leaves the location as it was.
    EXPECT_EQ("http://xx--a.b.test/p", redirect_location("http://b.test/p", "HTTP", "xx--a."));
    EXPECT_EQ("ftp://b.test/p", redirect_location("ftp://b.test/p", "http", "xx--a."));
    EXPECT_EQ("/p", redirect_location("/p", "http", "xx--a."));
    EXPECT_EQ("http://b.test/p", redirect_location("http://b.test/p", "http", ""));
}
