/* Text, URL, time and FTP helpers, and template variables. */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filebuf.h"
#include "misc.h"

namespace {

/* Takes a new text from a helper and frees it. */
std::string take(char *text)
{
    EXPECT_NE(nullptr, text);
    std::string s = text ? text : "";
    free(text);
    return s;
}

std::vector<std::string> pieces(char **array)
{
    std::vector<std::string> v;
    for (size_t i = 0; array && array[i]; i++)
        v.push_back(array[i]);
    return v;
}

}  // namespace

/* ---------------------------------------------------------------- strings */

struct BreakCase {
    const char *in;
    char sep;
    std::vector<std::string> out;
};

TEST(MiscStrings, StringBreakDropsEmptyPiecesButNeverGivesNone)
{
    const BreakCase cases[] = {
        {"/pub//linux/", '/', {"pub", "linux"}},
        {"", '/', {""}},
        {"///", '/', {""}},
        {"abc", '/', {"abc"}},
        {"a b  c ", ' ', {"a", "b", "c"}},
    };
    for (const BreakCase &c : cases) {
        SCOPED_TRACE(c.in);
        char **a = string_break(c.in, c.sep);
        EXPECT_EQ(c.out, pieces(a));
        EXPECT_EQ(c.out.size(), array_length(a));
        array_free(a);
    }
    EXPECT_EQ(0u, array_length(nullptr));
    array_free(nullptr);
}

TEST(MiscStrings, ArrayMergeJoinsWithCharacter)
{
    char **a = string_break("x,y,z", ',');
    EXPECT_EQ("x.y.z", take(array_merge(a, '.')));
    array_free(a);
    EXPECT_EQ("", take(array_merge(nullptr, '.')));
}

TEST(MiscStrings, BoundedCopyAndAppendAlwaysTerminate)
{
    std::string long_text(300, 'x');
    char dst[256];
    memset(dst, 'z', sizeof dst);
    EXPECT_EQ(255u, s_strncpy(dst, long_text.c_str(), sizeof dst));
    EXPECT_EQ(255u, strlen(dst));

    char one[1] = {'q'};
    EXPECT_EQ(0u, s_strncpy(one, "abc", 1));
    EXPECT_EQ('\0', one[0]);

    char none[1] = {'q'};
    EXPECT_EQ(0u, s_strncpy(none, "abc", 0));
    EXPECT_EQ('q', none[0]);   /* size 0: nothing may be written */

    char buf[8] = "abc";
    EXPECT_EQ(7u, s_strncat(buf, "defghij", sizeof buf));
    EXPECT_STREQ("abcdefg", buf);
    EXPECT_EQ(7u, s_strncat(buf, "more", sizeof buf));   /* full: unchanged */
    EXPECT_STREQ("abcdefg", buf);

    EXPECT_EQ(3u, s_strnlen("abc", 10));
    EXPECT_EQ(2u, s_strnlen("abc", 2));
}

TEST(MiscStrings, CaseInsensitiveSearchAndLowerCase)
{
    const char *hay = "Content-Type: Text/HTML";
    EXPECT_EQ(hay + 14, s_strcasestr(hay, "text/html"));
    EXPECT_EQ(nullptr, s_strcasestr(hay, "xml"));
    EXPECT_EQ(hay, s_strcasestr(hay, ""));
    EXPECT_EQ(nullptr, s_strcasestr("", ""));

    char text[] = "MiXeD 1";
    EXPECT_STREQ("mixed 1", string_tolower(text));

    char *grown = string_append(nullptr, "ab");
    grown = string_append(grown, "cd");
    EXPECT_EQ("abcd", take(grown));
}

TEST(MiscStrings, IsEmptyAndIsIp)
{
    struct { const char *in; size_t n; int empty; } empties[] = {
        {"", 10, 1}, {" \t\r\n", 10, 1}, {"  x", 10, 0}, {"  x", 2, 1}, {"\x01\x7f", 5, 1},
    };
    for (const auto &c : empties) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.empty, isempty(c.in, c.n));
    }

    struct { const char *in; int ip; } ips[] = {
        {"192.168.1.2", 1}, {"0.0.0.0", 1}, {"255.255.255.255", 1}, {"999.1.1.1", 0},
        {"1.2.3.256", 0}, {"1.2.3", 0}, {"1.2.3.4.5", 0}, {"1.2.3.a", 0}, {"", 0},
        {"...", 0}, {"1..2.3", 0}, {"1.2.3.4.", 0}, {"0001.2.3.4", 0},
    };
    for (const auto &c : ips) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.ip, isip(c.in));
    }
}

TEST(MiscStrings, Md5IsLowerCaseHex)
{
    char out[33];
    md5_string("", out);
    EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", out);
    md5_string("http://example.com/", out);
    EXPECT_EQ(32u, strlen(out));
    md5_string("abc", out);
    EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", out);
    /* By length: a NUL inside the bytes counts. */
    ASSERT_TRUE(md5_hex("a\0c", 3, out));
    EXPECT_STREQ("e8f0fb27685d3a22ae089e4bdd2fbd29", out);
    EXPECT_FALSE(md5_hex("abc", -1, out));
}

TEST(MiscStrings, HexDigitsEitherCaseOnly)
{
    const char *digits = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(i, hex_digit(digits[i]));
        EXPECT_EQ(i, hex_digit(toupper((unsigned char)digits[i])));
    }
    for (int c : { (int)'g', (int)'G', (int)' ', (int)'/', (int)':', (int)'@', (int)'`', 0, 0x80, 0xff })
        EXPECT_EQ(-1, hex_digit(c)) << c;
}

TEST(MiscHttp, ReasonPhrasesAndTemplateNames)
{
    struct { int code; const char *text; } phrases[] = {
        {200, "OK"}, {301, "Document Moved"}, {302, "Found"}, {304, "Not Modified"},
        {400, "Bad Request"}, {401, "Authentication required"},
        {407, "Authentication required"}, {403, "Forbidden"}, {404, "Not Found"},
        {500, "Internal Error"}, {501, "Not Implemented"}, {502, "Connection Failed"},
        {503, "Service Temporarily Unavailable"}, {-1, "Unknown"}, {0, "Unknown"}, {999, "Unknown"},
        /* every status a server may send has a text of its own or of its class */
        {100, "Continue"}, {206, "Partial Content"}, {204, "No Content"}, {307, "Temporary Redirect"},
        {416, "Range Not Satisfiable"}, {504, "Gateway Timeout"}, {418, "Client Error"},
        {299, "Success"}, {599, "Server Error"}, {199, "Informational"}, {399, "Redirection"},
    };
    for (const auto &c : phrases)
        EXPECT_STREQ(c.text, code_to_error(c.code)) << c.code;

    EXPECT_STREQ("badauth", error_to_template(-4));
    EXPECT_STREQ("nodns", error_to_template(-3));
    EXPECT_STREQ("noconnect", error_to_template(-2));
    EXPECT_STREQ("unknown", error_to_template(-1));
    EXPECT_STREQ("unknown", error_to_template(0));
}

/* ------------------------------------------------------------------- URLs */

struct UrlCase {
    const char *in;
    bool ok;
    const char *protocol = nullptr, *user = nullptr, *password = nullptr, *host = nullptr,
               *path = nullptr;
    int port = 0;
};

static const std::string user128(128, 'u');
static const std::string user129(129, 'u');

TEST(MiscUrl, ParseTable)
{
    const std::string at_user_limit = "ftp://" + user128 + ":" + user128 + "@h/";
    const std::string past_user_limit = "ftp://" + user129 + ":p@h/";
    const std::string past_pass_limit = "ftp://u:" + user129 + "@h/";
    const UrlCase cases[] = {
        {"ftp://anonymous:me@ftp.Example.org:2121/pub/#frag", true, "ftp", "anonymous", "me",
         "ftp.example.org", "/pub/", 2121},
        {"http://WWW.Example.COM/a b", true, "http", nullptr, nullptr, "www.example.com", "/ab",
         80},
        {"HTTP://host", true, "http", nullptr, nullptr, "host", "/", 80},
        {"ftp://host/x", true, "ftp", nullptr, nullptr, "host", "/x", 21},
        {"gopher://host/x", true, "gopher", nullptr, nullptr, "host", "/x", 0},
        {"http://host:8080", true, "http", nullptr, nullptr, "host", "/", 8080},
        {"http://host:1/", true, "http", nullptr, nullptr, "host", "/", 1},
        {"http://host:65535/a:b", true, "http", nullptr, nullptr, "host", "/a:b", 65535},
        {"http://u:p:q@host/", true, "http", "u", "p:q", "host", "/", 80},
        {"http://host/a@b", true, "http", nullptr, nullptr, "host", "/a@b", 80},
        {"http://u:@host/", true, "http", "u", "", "host", "/", 80},
        {at_user_limit.c_str(), true, "ftp", user128.c_str(), user128.c_str(), "h", "/", 21},
        {past_user_limit.c_str(), false},
        {past_pass_limit.c_str(), false},
        {"http://host/wiki/Special:Random", true, "http", nullptr, nullptr, "host",
         "/wiki/Special:Random", 80},     /* a colon in the path is the path's */
        {"http://host/a:80", true, "http", nullptr, nullptr, "host", "/a:80", 80},
        {"http://host:8080/a:b:c", true, "http", nullptr, nullptr, "host", "/a:b:c", 8080},
        {"http://host:8080:9/", false},
        {"http://host:65536/", false},
        {"http://host:0/", false},
        {"http://host:99999999999999999999999/", false},
        {"http://host:-1/", false},
        {"http://host:/", false},
        {"http://host:80x/", false},
        {"http://user@host/", false},     /* user info without a colon */
        {"http://u:p@q@host/", false},    /* two at-signs */
        {"http://", false},
        {"http:/", false},
        {"http:", false},
        {"://host/", false},
        {"host/path", false},
        {"http:///path", false},
        {"http://\x01\x02/", false},      /* nothing left of the host */
        {"", false},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.in);
        URL *u = url_parse(c.in);
        ASSERT_EQ(c.ok, u != nullptr);
        if (!u)
            continue;
        EXPECT_STREQ(c.protocol, u->protocol);
        if (c.user) {
            ASSERT_NE(nullptr, u->user);
            EXPECT_STREQ(c.user, u->user);
            ASSERT_NE(nullptr, u->password);
            EXPECT_STREQ(c.password, u->password);
        } else {
            EXPECT_EQ(nullptr, u->user);
            EXPECT_EQ(nullptr, u->password);
        }
        EXPECT_STREQ(c.host, u->host);
        EXPECT_STREQ(c.path, u->path);
        EXPECT_EQ(c.port, u->port);
        url_free(u);
    }
    url_free(nullptr);
}

TEST(MiscUrl, LongPathsAreKeptWholeOrRefused)
{
    URL *u = url_parse("http://host/p");
    ASSERT_NE(nullptr, u);
    EXPECT_EQ("http://host:80/p", take(url_create(u)));
    url_free(u);

    /* A path up to the limit is kept whole, in the URL and in the key built
     * from it; one byte more is refused, not cut. */
    std::string at_limit = "/" + std::string(URL_PATH_MAX - 1, 'a');
    u = url_parse(("http://host" + at_limit + "#fragment").c_str());
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(at_limit, u->path);
    EXPECT_EQ("http://host:80" + at_limit, take(url_create(u)));
    url_free(u);
    EXPECT_EQ(nullptr, url_parse(("http://host" + at_limit + "a").c_str()));

    EXPECT_EQ(80, protocol_port("HTTP"));
    EXPECT_EQ(21, protocol_port("Ftp"));
    EXPECT_EQ(0, protocol_port("https"));
}

TEST(MiscUrl, StripAndPathFix)
{
    char text[] = "a b\tc\x7f\x80\xff" "d";
    EXPECT_STREQ("abcd", url_strip(text));

    EXPECT_EQ("/ab", take(url_path_fix("/a b#frag")));
    EXPECT_EQ("", take(url_path_fix("#x")));

    /* The limit counts what precedes the fragment; past it there is no
     * path, never a shortened one. */
    std::string at_limit(URL_PATH_MAX, 'p');
    EXPECT_EQ(at_limit, take(url_path_fix(at_limit.c_str())));
    EXPECT_EQ(at_limit, take(url_path_fix((at_limit + "#" + at_limit).c_str())));
    EXPECT_EQ(nullptr, url_path_fix((at_limit + "q").c_str()));
}

struct CodingCase {
    std::string in;
    size_t n;
    std::string out;
};

TEST(MiscUrl, EncodeTable)
{
    const CodingCase cases[] = {
        {"a b&~_", 100, "a+b%26%7e%5f"},
        {"+,-./09azAZ", 100, "+,-./09azAZ"},
        {"\xe9\x80", 100, "\xe9\x80"},          /* bytes above 127 stay */
        {"%\"<\n", 100, "%25%22%3c%0a"},
        {"abcdef", 3, "abc"},                   /* at most n characters */
        {"", 5, ""},
    };
    for (const CodingCase &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, take(url_encode(c.in.c_str(), c.n)));
    }
}

TEST(MiscUrl, DecodeTable)
{
    const CodingCase cases[] = {
        {"%41+%4", 100, "A \x04"},
        {"%4a%4A", 100, "JJ"},
        {"%", 100, "%"},                        /* a percent at the end stays */
        {"a%", 100, "a%"},
        {"%4g", 100, "\x04"},                   /* leading hex digits only */
        {"%zzb", 100, ""},                      /* no digits: byte 0 ends the text */
        {"%41%42", 3, "A"},                     /* at most n characters */
        {"%41%42", 4, "A%"},
        {"%41%42", 5, "A\x04"},
        {"plain", 100, "plain"},
    };
    for (const CodingCase &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, take(url_decode(c.in.c_str(), c.n)));
    }
}

/* The strict decoder of the header and FTP paths: only "%" with two hex
 * digits is decoded, by length, so a decoded zero byte stays in the text
 * for the caller to judge. */
TEST(MiscUrl, PercentDecodeTable)
{
    struct PercentCase {
        std::string in;
        bool plus_blank;
        std::string out;
    };
    const PercentCase cases[] = {
        {"%41+%4a%4A", true, "A JJ"},
        {"a+b", false, "a+b"},
        {"%4", true, "%4"},                          /* one digit: the percent stays */
        {"%4g%zz%", true, "%4g%zz%"},
        {"x%00y", true, std::string("x\0y", 3)},
        {std::string("a\0%41", 5), false, std::string("a\0A", 3)},
        {"%0d%0A", false, "\r\n"},
    };
    for (const PercentCase &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, url_percent_decode(c.in.data(), c.in.size(), c.plus_blank));
    }
}

/* The path a server reads: escapes decoded ("/" too, never a zero byte),
 * runs of "/" merged, dot segments resolved, the query left alone. */
TEST(MiscUrl, PathNormalTable)
{
    struct NormalCase {
        const char *in;
        const char *out;
    };
    static const NormalCase cases[] = {
        {"/secret", "/secret"},
        {"/%73ecret", "/secret"},
        {"//secret", "/secret"},
        {"/./secret", "/secret"},
        {"/x/../secret", "/secret"},
        {"/%2fsecret", "/secret"},
        {"/%2Fx%2F..%2Fsecret", "/secret"},
        {"/x/%2e%2E/secret", "/secret"},
        {"/a/b/../../../../secret", "/secret"},
        {"/a//..//secret", "/secret"},
        {"/a/./b/.", "/a/b/"},
        {"/a/b/..", "/a/"},
        {"/..", "/"},
        {"/.", "/"},
        {"/a.b/..c/.d", "/a.b/..c/.d"},
        {"/hello%20world", "/hello world"},
        {"/x%00y", "/x%00y"},
        {"/%zz%4", "/%zz%4"},
        {"/x/../a?q=/../%73", "/a?q=/../%73"},
        {"/%3fsecret?x", "/?secret?x"},
        {"/", "/"},
        {"", "/"},
        /* Paths already normal, also with a query that is not. */
        {"/a/b/c.html", "/a/b/c.html"},
        {"/a/b/", "/a/b/"},
        {"/a/b.c?x=//../%41", "/a/b.c?x=//../%41"},
        {"x/y", "/x/y"},
        {"/a/b//", "/a/b/"},
        {"/a/b/.", "/a/b/"},
    };
    for (const NormalCase &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, url_path_normal(c.in));
    }
    /* A long run of dot segments costs no more than its length. */
    std::string deep;
    for (int i = 0; i < 4000; i++)
        deep += "/a/..";
    EXPECT_EQ("/", url_path_normal(deep.c_str()));
}

TEST(MiscUrl, PathToUrlBuildsEscapedTrail)
{
    EXPECT_EQ("<a href=\"/\">/</a><a href=\"/pub/\">pub/</a>"
              "<a href=\"/pub/linux/\">linux/</a>",
              take(path_to_url("/pub/linux")));
    EXPECT_EQ("<a href=\"/\">/</a>", take(path_to_url("")));
    EXPECT_EQ("<a href=\"/\">/</a>", take(path_to_url("/")));

    /* A path from a request URL must not open markup of its own. */
    std::string html = take(path_to_url("/a\"><b>/"));
    EXPECT_EQ(std::string::npos, html.find("<b>"));
    EXPECT_NE(std::string::npos, html.find("a&quot;&gt;&lt;b&gt;/</a>"));

    /* The accumulated path stops before it would exceed 1023 characters. */
    std::string piece(500, 'd');
    std::string deep = "/" + piece + "/" + piece + "/" + piece;
    std::string trail = take(path_to_url(deep.c_str()));
    size_t links = 0;
    for (size_t p = trail.find("<a "); p != std::string::npos; p = trail.find("<a ", p + 1))
        links++;
    EXPECT_EQ(3u, links);   /* the root and two pieces; the third would pass the limit */
}

/* ------------------------------------------------------------------- HTML */

struct HtmlCase {
    const char *in;
    int flags;
    int line_length;
    const char *out;
};

TEST(MiscHtml, StringToHtmlTable)
{
    const HtmlCase cases[] = {
        {"<a href=\"x\">&</a>", 0, 0, "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
        {"a\nb c", 0, 0, "a\nb c"},
        {"a\nb c", 1, 0, "a<br>b c"},
        {"a\nb c", 2, 0, "a\nb&nbsp;c"},
        {"a\nb c", 3, 0, "a<br>b&nbsp;c"},
        {"it's a.b/c", 4, 0, "it\\'s a\\.b\\/c"},
        {"';.?/\\[]{}()+*|$", 4, 0, "\\'\\;\\.\\?\\/\\\\\\[\\]\\{\\}\\(\\)\\+\\*\\|\\$"},
        {"x\n\"", 5, 0, "x<br>&quot;"},
        /* Wrapping only with flags exactly 1: every L characters from the
         * last blank, the blank counting as the first. */
        {"abcdefg", 1, 3, "abc<br>def<br>g"},
        {"ab cdefg", 1, 3, "ab cd<br>efg<br>"},
        {"abcdefg", 3, 3, "abcdefg"},
        {"abcdefg", 1, 0, "abcdefg"},
        {"abcdefg", 1, -5, "abcdefg"},
        {"a&b", 1, 2, "a&amp;<br>b"},
        {"", 1, 3, ""},
    };
    for (const HtmlCase &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, take(string_to_html(c.in, c.flags, c.line_length)));
    }
}

/* ------------------------------------------------------------------- Time */

static struct tm make_tm(int year, int mon, int mday, int wday, int hour, int min)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
}

static tm_partial bound(int year, int mon, int mday, int hour, int min)
{
    tm_partial p;
    memset(&p, 0, sizeof p);
    if (year >= 0) { p.year_set = true; p.year = year - 1900; }
    if (mon >= 0) { p.month_set = true; p.month = mon - 1; }
    if (mday >= 0) { p.mday_set = true; p.mday = mday; }
    if (hour >= 0) { p.hour_set = true; p.hour = hour; }
    if (min >= 0) { p.minute_set = true; p.minute = min; }
    return p;
}

struct WindowCase {
    const char *what;
    struct tm t;
    int absolute;
    int recurring;
};

TEST(MiscTime, WindowsAbsoluteAgainstRecurring)
{
    /* 2011-03-05 22:00 to 2011-03-07 06:00. */
    tm_partial from = bound(2011, 3, 5, 22, 0);
    tm_partial to = bound(2011, 3, 7, 6, 0);
    const WindowCase cases[] = {
        {"inside overnight", make_tm(2011, 3, 6, 0, 3, 0), 1, 0},
        {"at the start", make_tm(2011, 3, 5, 6, 22, 0), 1, 0},
        {"at the end", make_tm(2011, 3, 7, 1, 6, 0), 1, 0},
        {"one minute past the end", make_tm(2011, 3, 7, 1, 6, 1), 0, 0},
        {"one minute before the start", make_tm(2011, 3, 5, 6, 21, 59), 0, 0},
        {"a year later", make_tm(2012, 3, 6, 2, 3, 0), 0, 0},
    };
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.absolute, in_absolutetimerange(&c.t, &from, &to));
        EXPECT_EQ(c.recurring, in_alltimerange(&c.t, &from, &to));
    }
}

TEST(MiscTime, RecurringWindowIgnoresUnsetComponents)
{
    tm_partial from = bound(-1, -1, -1, 9, -1);
    tm_partial to = bound(-1, -1, -1, 17, -1);
    struct tm morning = make_tm(1999, 12, 31, 5, 9, 0);
    struct tm evening = make_tm(2030, 1, 1, 2, 17, 59);
    struct tm night = make_tm(2030, 1, 1, 2, 18, 0);
    EXPECT_EQ(1, in_alltimerange(&morning, &from, &to));
    EXPECT_EQ(1, in_alltimerange(&evening, &from, &to));
    EXPECT_EQ(0, in_alltimerange(&night, &from, &to));

    tm_partial none;
    memset(&none, 0, sizeof none);
    EXPECT_EQ(1, in_alltimerange(&night, &none, &none));
    EXPECT_EQ(1, in_absolutetimerange(&night, &none, &none));
}

struct DiffCase {
    long long a_sec, a_usec, b_sec, b_usec;
    int64_t ms;
};

TEST(MiscTime, TimevalDiffTable)
{
    const DiffCase cases[] = {
        {1000, 0, 4600, 0, 3600000},               /* over an hour, not negative */
        {0, 0, 0, 1999, 1},                         /* truncated */
        {0, 1999, 0, 0, -1},                        /* truncated toward zero */
        {10, 999999, 11, 0, 0},
        {11, 0, 10, 999999, 0},
        {10, 500000, 12, 0, 1500},
        {12, 0, 10, 500000, -1500},
        {0, 0, 100LL * 365 * 86400, 0, 100LL * 365 * 86400 * 1000},
        {LLONG_MIN, 0, LLONG_MAX, 0, INT64_MAX},  /* does not fit: saturates */
        {LLONG_MAX, 0, LLONG_MIN, 0, INT64_MIN},
        {0, 0, INT64_MAX / 1000, 807000, INT64_MAX},
        {0, 0, INT64_MAX / 1000 + 1, 0, INT64_MAX},
    };
    for (const DiffCase &c : cases) {
        SCOPED_TRACE(c.ms);
        struct timeval a = {(time_t)c.a_sec, (suseconds_t)c.a_usec};
        struct timeval b = {(time_t)c.b_sec, (suseconds_t)c.b_usec};
        EXPECT_EQ(c.ms, timeval_diff_ms(&a, &b));
    }
}

TEST(MiscTime, CompareFormatPowerAndNow)
{
    struct timeval a = {10, 5}, b = {12, 1}, c = {10, 9};
    EXPECT_LT(timeval_cmp(&a, &b), 0);
    EXPECT_GT(timeval_cmp(&b, &a), 0);
    EXPECT_LT(timeval_cmp(&a, &c), 0);
    EXPECT_EQ(0, timeval_cmp(&a, &a));
    struct timeval lo = {(time_t)LLONG_MIN, 0}, hi = {(time_t)LLONG_MAX, 0};
    EXPECT_LT(timeval_cmp(&lo, &hi), 0);
    EXPECT_GT(timeval_cmp(&hi, &lo), 0);

    struct timeval d = {3 * 3600 + 4 * 60 + 5, 678901};
    EXPECT_EQ("03:04:05.67", take(timeval_to_string(&d)));
    struct timeval big = {123 * 3600, 0};
    EXPECT_EQ("123:00:00.00", take(timeval_to_string(&big)));

    EXPECT_EQ(1, xpow(0));
    EXPECT_EQ(1, xpow(-3));
    EXPECT_EQ(2, xpow(1));
    EXPECT_EQ(1024, xpow(10));
    EXPECT_EQ((int64_t)1 << 40, xpow(40));

    time_t stored = 0;
    time_t before = time(nullptr);
    time_t now = utc_time(&stored);
    EXPECT_EQ(now, stored);
    EXPECT_GE(now, before);
    EXPECT_LE(now, time(nullptr));   /* gmtoffset is 0 here */
}

/* ------------------------------------------------------------------ FTP */

TEST(MiscFtp, PortArgumentRoundTrip)
{
    struct sockaddr_in in;
    memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.2", &in.sin_addr);
    in.sin_port = htons(1025);
    EXPECT_EQ("192,168,1,2,4,1", take(ftpport_create(&in)));

    struct { const char *in; const char *ip; int port; } cases[] = {
        {"192,168,1,2,4,1", "192.168.1.2", 1025},
        {"192,168,1,2,4,1).", "192.168.1.2", 1025},     /* rest of a 227 line */
        {" 10, 0,0,1 ,255,255\r\n", "10.0.0.1", 65535},
        {"192,168,1,2,4", nullptr, 0},                  /* five numbers */
        {"1,2,3,4,5,6,7", nullptr, 0},                  /* seven */
        {"256,1,1,1,1,1", nullptr, 0},                  /* not a byte */
        {"1,1,1,1,1,256", nullptr, 0},
        {"1,1,1,1,0,0", nullptr, 0},                    /* port 0 */
        {"1,1,1,1,0001,1", nullptr, 0},
        {"1,1,,1,1,1", nullptr, 0},
        {"a,b,c,d,e,f", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        struct sockaddr_in *a = ftpport_parse(c.in);
        ASSERT_EQ(c.ip != nullptr, a != nullptr);
        if (!a)
            continue;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
        EXPECT_STREQ(c.ip, ip);
        EXPECT_EQ(c.port, ntohs(a->sin_port));
        EXPECT_EQ(AF_INET, a->sin_family);
        free(a);
    }
}

TEST(MiscFtp, ModeStringsAndFileSizes)
{
    struct { const char *in; int mode; } modes[] = {
        {"-rwsr-xr-t", 05755},
        {"drwxr-xr-x", 0755},
        {"-rw-r--r--", 0644},
        {"drwxr-sr-x", 02755},       /* setgid with execute */
        {"drwxr-Sr-x", 02755},
        {"----------", 0},
        {"-rwxrwxrw", 0},            /* nine characters */
        {"", 0},
    };
    for (const auto &c : modes) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.mode, mode_parse(c.in));
    }

    struct { int64_t bytes; const char *text; } sizes[] = {
        {0, "0.0 B"}, {1023, "1023.0 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
        {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {(int64_t)5 << 40, "5120.0 GB"},
    };
    for (const auto &c : sizes)
        EXPECT_EQ(c.text, take(filesize(c.bytes))) << c.bytes;
}

/* -------------------------------------------------------------- Templates */

struct VarCase {
    std::string in;
    std::string out;
};

TEST(MiscTemplates, VariablesParseTable)
{
    const std::string name62(62, 'n');
    const std::string name63(63, 'n');
    const VarCase cases[] = {
        {"Hello @NAME@!", "Hello World!"},
        {"a@@b", "a@b"},
        {"@@@NAME@", "@World"},
        {"@EMPTY@x", "x"},
        {"@missing@x", "x"},
        {"@name@x", "x"},                       /* names keep their case */
        {"@" + name62 + "@.", "long."},         /* a name at its limit */
        {"@" + name63 + "@.", "@" + name63 + "@."},  /* past it: copied as is */
        {"tail@", "tail@"},
        {"open @NAME and on", "open @NAME and on"},
        {"@NAME@@NAME@", "WorldWorld"},
        {std::string("a\0@NAME@b", 9), std::string("a\0Worldb", 8)},
        {"", ""},
    };
    for (const VarCase &c : cases) {
        SCOPED_TRACE(c.in);
        VariableMap vars = {{"NAME", "World"}, {"EMPTY", ""}, {name62, "long"}};
        Filebuf buf;
        ASSERT_EQ(FILEBUF_OK, buf.Add(c.in.data(), (int64_t)c.in.size()));
        ASSERT_EQ(FILEBUF_OK, variables_parse(vars, &buf));
        EXPECT_EQ(c.out, std::string(buf.data ? buf.data : "", (size_t)buf.size));
    }
}

TEST(MiscTemplates, UnknownNameJoinsTheMapEmpty)
{
    VariableMap vars;
    Filebuf buf;
    ASSERT_EQ(FILEBUF_OK, buf.Add("x@WHO@y", 7));
    ASSERT_EQ(FILEBUF_OK, variables_parse(vars, &buf));
    ASSERT_EQ(1u, vars.count("WHO"));
    EXPECT_EQ("", vars["WHO"]);
}

TEST(MiscTemplates, ResultOverLimitLeavesBufferUnchanged)
{
    VariableMap vars = {{"V", std::string(100, 'v')}};
    Filebuf buf(103);
    ASSERT_EQ(FILEBUF_OK, buf.Add("@V@", 3));
    /* 100 bytes plus "..." is exactly the limit. */
    ASSERT_EQ(FILEBUF_OK, buf.Add("...", 3));
    ASSERT_EQ(FILEBUF_OK, variables_parse(vars, &buf));
    EXPECT_EQ(103, buf.size);

    Filebuf over(102);
    ASSERT_EQ(FILEBUF_OK, over.Add("@V@...", 6));
    EXPECT_EQ(FILEBUF_TOO_BIG, variables_parse(vars, &over));
    EXPECT_EQ("@V@...", std::string(over.data, (size_t)over.size));
}

/* ------------------------------------------------------------------ Fuzz */

/* Random and mutated byte strings must never crash the parsers, read past
 * their input (each input sits in a heap block of its exact size, so the
 * address sanitizer sees an over-read) or break the parsers' promises. */
TEST(MiscFuzz, ParsersSurviveGarbage)
{
    std::mt19937 rng(20240611);
    const char *seeds[] = {
        "http://user:pass@Host.Example:8080/path?q=1#frag", "ftp://a:b@h:21/x/y",
        "http://h/%41%zz+%", "@NAME@ @@ @", "1,2,3,4,5,6)", "-rwxr-xr-x",
    };
    const char alphabet[] = ":/@%+#?&=.,-_ azAZ09\x01\x7f\x80\xff";

    for (int round = 0; round < 20000; round++) {
        std::string s;
        if (round % 2 == 0) {
            size_t len = rng() % 80;
            for (size_t i = 0; i < len; i++)
                s += (rng() % 4 == 0) ? (char)(rng() % 256)
                                      : alphabet[rng() % (sizeof alphabet - 1)];
        } else {
            s = seeds[rng() % (sizeof seeds / sizeof seeds[0])];
            int edits = 1 + rng() % 4;
            for (int e = 0; e < edits && !s.empty(); e++) {
                size_t at = rng() % s.size();
                switch (rng() % 3) {
                case 0: s[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
                case 1: s.erase(at, 1 + rng() % 3); break;
                case 2: s.insert(at, std::string(1 + rng() % 200, (char)(rng() % 256))); break;
                }
            }
        }
        size_t len = strlen(s.c_str());   /* up to an embedded NUL */
        std::unique_ptr<char[]> exact(new char[len + 1]);
        memcpy(exact.get(), s.c_str(), len + 1);
        const char *in = exact.get();

        URL *u = url_parse(in);
        if (u) {
            ASSERT_NE('\0', u->host[0]);
            ASSERT_EQ('/', u->path[0]);
            ASSERT_GE(u->port, 0);
            ASSERT_LE(u->port, 65535);
            for (const char *p = u->host; *p; p++) {
                ASSERT_GT((unsigned char)*p, 32);
                ASSERT_LT((unsigned char)*p, 127);
                ASSERT_FALSE(isupper((unsigned char)*p));
            }
            if (u->user) {
                ASSERT_LE(strlen(u->user), (size_t)URL_USERINFO_MAX);
                ASSERT_LE(strlen(u->password), (size_t)URL_USERINFO_MAX);
            }
            free(url_create(u));
            url_free(u);
        }
        free(url_decode(in, len + 5));
        free(url_decode(in, rng() % (len + 1)));
        char *enc = url_encode(in, len);
        char *round_trip = url_decode(enc, strlen(enc));
        if (!strchr(in, '+')) {   /* "+" is kept by one and turned into a blank by the other */
            ASSERT_STREQ(in, round_trip);
        }
        free(enc);
        free(round_trip);
        free(url_path_fix(in));
        free(string_to_html(in, (int)(rng() % 8), (int)(rng() % 5)));
        free(path_to_url(in));
        free(ftpport_parse(in));
        (void)mode_parse(in);

        VariableMap vars = {{"NAME", "x"}};
        Filebuf buf;
        ASSERT_EQ(FILEBUF_OK, buf.Add(s.data(), (int64_t)s.size()));
        buf.Shorten();   /* data of the exact size, so over-reads show */
        ASSERT_EQ(FILEBUF_OK, variables_parse(vars, &buf));
    }
}
