/*
 * The administration web interface. A browser that uses the proxy reaches
 * it under a host name that never resolves, so only the proxy can answer
 * it; a browser that talks to the proxy directly reaches it as a path
 * under the proxy's own site, and a proxy request for one of the proxy's
 * own listeners is that site too, never sent out to come back. Every
 * request proves itself again: the login cookie holds the login's time,
 * its own issue time and a MAC over the access rule's login pair and those
 * times, keyed with a secret drawn at start, so the proxy keeps no
 * sessions, a token is worthless to any other process, it expires an hour
 * after it was issued and eight hours after the login however often it was
 * renewed, and a changed pair or a restart voids every cookie. A proxy
 * request for the proxy's own site is served only under the proxy's own
 * names, so a name that an attacker points at this host (DNS rebinding)
 * never reads it. Failed logins from one address in
 * quick succession make its further attempts wait, unchecked, for a
 * doubling time; an address that waits is never forgotten to make room
 * for others. No answer may be shown inside another page's frame. Form
 * arguments act only when the request comes from a form the interface
 * served: its Referer is a page of the interface (read exactly as it
 * came), the browser does not say it came from another site
 * (Sec-Fetch-Site), and it carries the session's form value, an HMAC of
 * the login's time and pair that every form and acting link holds. A
 * redirect or a link that leads the administrator's browser here, even
 * from a page of the interface, carries none; any request without it keeps
 * only the arguments that choose what is shown, and the page says the
 * action was not applied. The cookie is SameSite=Strict, limited to the
 * interface's prefix inside the proxy's own site, and the token is cut out
 * of every request the proxy passes on to a server. Every value that
 * comes from a request or the configuration is HTML-escaped where it lands
 * in a page, control bytes never reach a log line, and a form body has a
 * size limit; a body left unread on the client socket closes the
 * connection, so its bytes are never taken for a next request.
 */
#include "interface.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "access.h"
#include "connection.h"
#include "cookies.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "header_io.h"
#include "locks.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "options.h"
#include "network.h"
#include "proto_http.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"

static void interface_serve(CONNECTION_T *conn, bool *body_taken);
static bool interface_path_names_host(const char *path);
static bool interface_path_form(const HEADER *request);
static bool interface_addressed_to_proxy(const CONNECTION_T *conn, const HEADER *header);
static bool interface_is_proxy_name(const CONNECTION_T *conn, const std::string &host);
static bool interface_referer_origin(const char *referer, std::string *host, int *port);
static int interface_request_port(const HEADER *header);
static bool interface_body_unread(const CONNECTION_T *conn);
static void interface_post_arguments(CONNECTION_T *conn, CGIMap &args, bool *body_taken);
static void interface_actions_drop(const std::string &path, CGIMap *args);
static bool interface_fetch_site_own(const CONNECTION_T *conn);
static void interface_form_judge(const CONNECTION_T *conn, const std::string &path, CGIMap *args);
static Filebuf *interface_body_read(CONNECTION_T *conn, int64_t length);
static void interface_send_template(CONNECTION_T *conn, const std::string &name);
static void interface_send_empty(CONNECTION_T *conn, int status);
static void interface_frame_open(CONNECTION_T *conn, Filebuf *page);
static void interface_menu(Filebuf *page);
static void interface_dispatch(const std::string &path, Filebuf *page, CGIMap &args,
                               CONNECTION_T *conn);
static void interface_append(Filebuf *page, const std::string &text);
static void interface_set_cookie(HEADER *response, const CONNECTION_T *conn, time_t login,
                                 time_t now);
static void interface_date(HEADER *response);
static const HeaderList &interface_frame_lines();
static bool interface_equal(const std::string &a, const std::string &b);
static std::string interface_form_action(const char *path);
static const char *interface_ip(const CONNECTION_T *conn);

/* Log lines show at most this much of a text a client sent. */
#define INTERFACE_LOG_TEXT_MAX 256
/* The debug line of form arguments shows at most this much. */
#define INTERFACE_LOG_ARGS_MAX 4096

static const size_t interface_host_length = sizeof INTERFACE_HOST - 1;

/* ---- Helpers ---- */

std::string interface_html(const std::string &value)
{
    return TemplateSection::escape(value, TEMPLATE_ESCAPE_HTML);
}

std::string interface_proxy_host()
{
    std::string name = proxyhost;
    if (name.empty() && general_section)
        name = general_section->hostname_get();
    if (name.size() > INTERFACE_HOSTNAME_MAX)
        name.resize(INTERFACE_HOSTNAME_MAX);
    return name;
}

int xatoi(const std::string &value)
{
    if (value.empty())
        return -1;
    long long number = strtoll(value.c_str(), nullptr, 10);
    if (number > INT_MAX)
        return INT_MAX;
    if (number < INT_MIN)
        return INT_MIN;
    return (int)number;
}

static const char *interface_ip(const CONNECTION_T *conn)
{
    return conn->ip ? conn->ip : "";
}

/* Appends text to the page; a page that cannot grow stays short (logged). */
static void interface_append(Filebuf *page, const std::string &text)
{
    if (text.empty())
        return;
    if (page->Add(text.data(), (int64_t)text.size()) != FILEBUF_OK)
        putlog(LOG_ERROR, "web interface: a page could not be built");
}

/* Equal texts, compared in time that does not depend on where they differ,
 * so a login token or password cannot be guessed byte by byte. */
static bool interface_equal(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

/* ---- Recognising interface requests ---- */

/* True when path is "/" followed by the interface host name (without
 * case). */
static bool interface_path_names_host(const char *path)
{
    return path && path[0] != '\0' && strncasecmp(path + 1, INTERFACE_HOST,
                                                  interface_host_length) == 0;
}

/* True when the request names the interface in its path, as inside the
 * proxy's own site ("/<interface host>/page"), rather than as its host. */
static bool interface_path_form(const HEADER *request)
{
    return request && interface_path_names_host(request->path) &&
           !(request->type == HEADER_ABSOLUTE && request->host &&
             strcasecmp(request->host, INTERFACE_HOST) == 0);
}

/* True when host (a host name or address without port) names the proxy:
 * its host name, or the local address the client connected to. */
static bool interface_is_proxy_name(const CONNECTION_T *conn, const std::string &host)
{
    if (host.empty())
        return false;
    std::string name = interface_proxy_host();
    if (!name.empty() && strcasecmp(host.c_str(), name.c_str()) == 0)
        return true;
    return conn->interface && conn->interface[0] != '\0' &&
           strcasecmp(host.c_str(), conn->interface) == 0;
}

/* True when an origin-form request is addressed to the proxy itself: it
 * has no Host header, or its Host names the proxy (host name or listening
 * address) with the listening port (80 when it names none). A request that
 * reached the proxy transparently names the site it was meant for, and its
 * paths belong to that site. */
static bool interface_addressed_to_proxy(const CONNECTION_T *conn, const HEADER *header)
{
    if (!header->host_header)
        return true;
    char *host = nullptr;
    int port = 80;
    bool explicit_port = false;
    if (header_hostport_parse(header->host_header, strlen(header->host_header), &host, &port,
                              &explicit_port) != HEADER_OK)
        return false;
    std::unique_ptr<char, void (*)(void *)> hold(host, free);
    return port == conn->port && interface_is_proxy_name(conn, host);
}

/* How a request names the interface. */
enum interface_addressing {
    INTERFACE_NOT = 0,      /* not for the interface */
    INTERFACE_DIRECT,       /* as it stands: absolute form, or the proxy's own site */
    INTERFACE_HOST_HEADER,  /* origin form whose Host names the interface */
    INTERFACE_FOREIGN,      /* the proxy's own site under a name not its own */
};

/* True when host, the host of a proxy request for one of the proxy's own
 * listeners, is a name of the proxy's own: its configured host name or a
 * numeric address. Any other name, even one that resolves to this host
 * now, belongs to whoever holds its zone, who may point it here only for
 * a while (DNS rebinding): a page of that name must never read ours. */
static bool interface_own_name(const char *host)
{
    struct in_addr address;
    if (inet_aton(host, &address) == 1)
        return true;
    std::string name = interface_proxy_host();
    return !name.empty() && strcasecmp(host, name.c_str()) == 0;
}

/* Classifies conn's request without changing it; *port receives the Host
 * header's port for INTERFACE_HOST_HEADER. */
static int interface_addressing_of(const CONNECTION_T *conn, int *port)
{
    const HEADER *header = conn->header;
    if (!header)
        return INTERFACE_NOT;

    switch ((header_type)header->type) {
    case HEADER_ORIGIN: {
        if (interface_path_names_host(header->path) && interface_addressed_to_proxy(conn, header))
            return INTERFACE_DIRECT;
        if (!header->host_header)
            return INTERFACE_NOT;
        char *host = nullptr;
        bool explicit_port = false;
        *port = 80;
        if (header_hostport_parse(header->host_header, strlen(header->host_header), &host, port,
                                  &explicit_port) != HEADER_OK)
            return INTERFACE_NOT;
        std::unique_ptr<char, void (*)(void *)> hold(host, free);
        return strcasecmp(host, INTERFACE_HOST) == 0 ? INTERFACE_HOST_HEADER : INTERFACE_NOT;
    }
    case HEADER_ABSOLUTE:
        if (header->host && strcasecmp(header->host, INTERFACE_HOST) == 0)
            return INTERFACE_DIRECT;
        /* A proxy request for this proxy's own site (one of its listeners,
         * in any spelling) is served here, never sent out to come back;
         * under a name not the proxy's own it is refused. */
        if (!interface_path_names_host(header->path) ||
            !net_addresses_proxy(conn, header->host, header->port))
            return INTERFACE_NOT;
        return interface_own_name(header->host) ? INTERFACE_DIRECT : INTERFACE_FOREIGN;
    case HEADER_CONNECT:
    case HEADER_RESPONSE:
    case HEADER_ICAP_REQUEST:
    case HEADER_ICAP_RESPONSE:
        return INTERFACE_NOT;
    }
    return INTERFACE_NOT;
}

bool interface_request_test(const CONNECTION_T *conn)
{
    int port = 80;
    return interface_addressing_of(conn, &port) != INTERFACE_NOT;
}

interface_route interface_request(CONNECTION_T *conn)
{
    int port = 80;
    switch ((interface_addressing)interface_addressing_of(conn, &port)) {
    case INTERFACE_NOT:
        return INTERFACE_ROUTE_NOT;
    case INTERFACE_FOREIGN:
        return INTERFACE_ROUTE_FOREIGN;
    case INTERFACE_DIRECT:
        return INTERFACE_ROUTE_SERVE;
    case INTERFACE_HOST_HEADER: {
        /* From here on a request for http://<interface host>/path, as a
         * browser sends it to a proxy. */
        HEADER *header = conn->header;
        header->type = HEADER_ABSOLUTE;
        header_field_set(&header->host, INTERFACE_HOST);
        header->port = port;
        header_complete(header);
        return INTERFACE_ROUTE_SERVE;
    }
    }
    return INTERFACE_ROUTE_NOT;
}

/* ---- The Referer guard ---- */

/* Reads the host and port of an "http://host[:port]/..." Referer. False
 * for any other scheme, user information, a port that is not 1-65535, or
 * an authority that is not followed by "/". */
static bool interface_referer_origin(const char *referer, std::string *host, int *port)
{
    static const char scheme[] = "http://";
    if (strncasecmp(referer, scheme, sizeof scheme - 1) != 0)
        return false;
    const char *start = referer + sizeof scheme - 1;
    const char *end = strchr(start, '/');
    if (!end || end == start)
        return false;

    const char *colon = nullptr;
    for (const char *p = start; p < end; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == ':' && !colon)
            colon = p;
        else if (colon ? !isdigit(c) : !(isalnum(c) || c == '.' || c == '-' || c == '_'))
            return false;
    }
    const char *host_end = colon ? colon : end;
    if (host_end == start)
        return false;
    *port = 80;
    if (colon) {
        if (end - colon < 2 || end - colon > 6)
            return false;
        long value = strtol(colon + 1, nullptr, 10);
        if (value < 1 || value > 65535)
            return false;
        *port = (int)value;
    }
    host->assign(start, (size_t)(host_end - start));
    return true;
}

/* The port under which the client reached the interface host: the
 * request's own for a request to that host, else the default. */
static int interface_request_port(const HEADER *header)
{
    if (header->host && strcasecmp(header->host, INTERFACE_HOST) == 0)
        return header->port;
    return 80;
}

int interface_check_referer(CONNECTION_T *conn)
{
    const HEADER *header = conn->header;
    if (!header || !header->referer) {
        putlog(LOG_SECURITY, "web interface request without referer");
        return 0;
    }

    std::string host;
    int port = 0;
    if (interface_referer_origin(header->referer, &host, &port)) {
        if (strcasecmp(host.c_str(), INTERFACE_HOST) == 0 &&
            port == interface_request_port(header))
            return 1;
        if (port == conn->port && interface_is_proxy_name(conn, host))
            return 1;
    }
    putlog(LOG_SECURITY, "web interface request from invalid referer (%s)",
           log_text(header->referer, INTERFACE_LOG_TEXT_MAX).c_str());
    return 0;
}

/* ---- Form arguments ---- */

/* The arguments a page takes from a link that did not come from a page of
 * the interface: the ones that only choose what is shown. Every other
 * argument, of any page old or new, is dropped from such a link. A row
 * whose name is NULL lets every argument of its page through: the page
 * only ever searches and shows. */
struct interface_shown_argument {
    const char *page;   /* the page path, without case */
    const char *name;   /* the argument, or NULL for all of the page's */
};

static const interface_shown_argument interface_shown_arguments[] = {
    { "/config", "section" },    { "/config", "matchname" }, { "/config", "matchvalue" },
    { "/config", "dialog" },     { "/config", "subsection" }, { "/config", "id" },
    { "/log", "pattern" },       { "/cache", "pattern" },    { "/cache", "show" },
    { "/cache", "allsizes" },    { "/cache", "minsize" },    { "/cache", "maxsize" },
    { "/tavrin", "domain" },     { "/urlbl", nullptr },
};

/* True when the cache browser's date fields name the argument: a prefix
 * of its four dates followed by a part of the date, or a date's box. */
static bool interface_cache_date_argument(const std::string &name)
{
    static const char *const boxes[] = { "maepoch", "mbcurtime", "aaepoch", "abcurtime" };
    static const char *const parts[] = { "month", "day", "year", "hour", "minute" };
    for (const char *box : boxes)
        if (name == box)
            return true;
    if (name.size() < 3 || (name.compare(0, 2, "ma") != 0 && name.compare(0, 2, "mb") != 0 &&
                            name.compare(0, 2, "aa") != 0 && name.compare(0, 2, "ab") != 0))
        return false;
    for (const char *part : parts)
        if (name.compare(2, std::string::npos, part) == 0)
            return true;
    return false;
}

/* True when the page at path (its query cut off) shows what the argument
 * name chooses and changes nothing for it. */
static bool interface_argument_shown(const std::string &path, const std::string &name)
{
    for (const interface_shown_argument &row : interface_shown_arguments) {
        if (strcasecmp(path.c_str(), row.page) != 0)
            continue;
        if (!row.name || name == row.name)
            return true;
    }
    return strcasecmp(path.c_str(), "/cache") == 0 && interface_cache_date_argument(name);
}

/* Keeps of args only the arguments that choose what the page at path
 * shows, so the page looks as it always does; any other is dropped, and
 * the page says so. The login pair and the form value are dropped without
 * a word: they asked for nothing. For a request that no form of the
 * interface made (typed, bookmarked, followed from another site or
 * redirected there). */
static void interface_actions_drop(const std::string &path, CGIMap *args)
{
    std::string bare = path.substr(0, path.find('?'));
    for (auto it = args->begin(); it != args->end();) {
        if (interface_argument_shown(bare, it->first)) {
            ++it;
            continue;
        }
        if (it->first != "username" && it->first != "password" &&
            it->first != INTERFACE_FORM_ARGUMENT)
            args->unapplied = true;
        it = args->erase(it);
    }
}

/* The arguments of a link that did not come from a page of the interface:
 * the ones that only choose what is shown. */
static void interface_link_arguments(const std::string &path, const char *query, CGIMap *args)
{
    args->parse(query);
    interface_actions_drop(path, args);
}

/* True when the browser says the request was made by a page of this same
 * origin or by the user (Sec-Fetch-Site "same-origin" or "none"), or says
 * nothing. Anything else (a page of another site, a redirect through one)
 * is logged and never acts. */
static bool interface_fetch_site_own(const CONNECTION_T *conn)
{
    for (const HTTP_HEADER &line : conn->header->headers) {
        if (strcasecmp(line.name.c_str(), "Sec-Fetch-Site") != 0)
            continue;
        if (line.value == "same-origin" || line.value == "none")
            continue;
        putlog(LOG_SECURITY, "[IP:%s] web interface request from another site (Sec-Fetch-Site: %s)",
               interface_ip(conn), log_text(line.value.c_str(), INTERFACE_LOG_TEXT_MAX).c_str());
        return false;
    }
    return true;
}

/* Lets the arguments of a request that came from a page of the interface
 * act only when they carry this session's form value (args->form_value,
 * set by now): without it, or with another, the request is taken for a
 * link and the refusal is logged. The value itself is taken out. */
static void interface_form_judge(const CONNECTION_T *conn, const std::string &path, CGIMap *args)
{
    auto sent = args->find(INTERFACE_FORM_ARGUMENT);
    bool right = sent != args->end() && interface_equal(sent->second, args->form_value);
    if (right) {
        args->erase(sent);
        return;
    }
    bool missing = sent == args->end();
    interface_actions_drop(path, args);
    if (args->unapplied)
        putlog(LOG_SECURITY, "[IP:%s] web interface action %s, not applied", interface_ip(conn),
               missing ? "without the form value of the session" : "with a wrong form value");
}

CGIMap::CGIMap(const char *arguments)
{
    parse(arguments);
}

void CGIMap::parse(const char *arguments)
{
    if (!arguments || arguments[0] == '\0')
        return;

    std::string text = arguments;
    std::string shown;   /* the text for the debug log, passwords hidden */
    size_t start = 0;
    for (;;) {
        size_t amp = text.find('&', start);
        size_t end = amp == std::string::npos ? text.size() : amp;
        std::string piece = text.substr(start, end - start);
        if (start > 0)
            shown += '&';

        size_t eq = piece.rfind('=');
        if (eq == std::string::npos) {
            shown += piece;
        } else {
            /* Every decoded byte is kept: a NUL stays in the value, where
             * a reader can see it, rather than cutting it short. */
            std::string name = url_decode_bytes(piece.c_str(), eq);
            std::string value = url_decode_bytes(piece.c_str() + eq + 1, piece.size() - eq - 1);
            bool secret = s_strcasestr(name.c_str(), "pass") != nullptr ||
                          name == INTERFACE_FORM_ARGUMENT;
            shown += secret ? piece.substr(0, eq + 1) + "*" : piece;
            (*this)[name] = value;
        }
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    if (log_wanted(LOG_DEBUG))
        putlog(LOG_DEBUG, "cgi arguments: %s",
               log_text(shown.c_str(), INTERFACE_LOG_ARGS_MAX).c_str());
}

/* True when the request announced a body that is still, wholly or in
 * part, on the client socket. */
static bool interface_body_unread(const CONNECTION_T *conn)
{
    const HEADER *header = conn->header;
    if (!header)
        return false;
    if (header->chunked || (conn->flags & CONN_DIRECT_POST))
        return true;
    if ((header->flags & HEADER_HAS_LENGTH) && header->content_length > 0)
        return !conn->body || conn->body->size < header->content_length;
    return false;
}

/* Reads length bytes of body from the client socket, all within the
 * general rule's time-out. Returns a new buffer (the caller deletes it)
 * holding the whole body, or NULL when the client stopped or took too
 * long. */
static Filebuf *interface_body_read(CONNECTION_T *conn, int64_t length)
{
    if (!conn->client)
        return nullptr;
    int timeout = general_section ? general_section->timeout_get(conn) : 60;
    time_t deadline = time(nullptr) + (timeout > 0 ? timeout : 60);
    std::unique_ptr<Filebuf> body(new Filebuf(INTERFACE_POST_MAX + 1));
    char area[8192];
    while (body->size < length) {
        time_t left = deadline - time(nullptr);
        if (left <= 0)
            return nullptr;
        int64_t want = std::min<int64_t>((int64_t)sizeof area, length - body->size);
        int64_t got = conn->client->Read(area, want, (int)left);
        if (got <= 0)
            return nullptr;
        if (body->Add(area, got) != FILEBUF_OK)
            return nullptr;
    }
    return body.release();
}

/* The arguments of a POST: its body, whether the pipeline read it already
 * or it waits on the client socket (read here). A body over
 * INTERFACE_POST_MAX, a chunked body or one that does not arrive whole
 * gives no arguments. *body_taken is set when the body was read here. */
static void interface_post_arguments(CONNECTION_T *conn, CGIMap &args, bool *body_taken)
{
    const HEADER *header = conn->header;
    int64_t length = (header->flags & HEADER_HAS_LENGTH) ? header->content_length : 0;
    if (header->chunked) {
        putlog(LOG_SECURITY, "[IP:%s] web interface form with a chunked body, arguments ignored",
               interface_ip(conn));
        return;
    }

    std::unique_ptr<Filebuf> body;
    if (conn->flags & CONN_DIRECT_POST) {
        if (length > INTERFACE_POST_MAX) {
            putlog(LOG_SECURITY,
                   "[IP:%s] web interface form of %lld bytes over the limit of %lld, arguments "
                   "ignored", interface_ip(conn), (long long)length,
                   (long long)INTERFACE_POST_MAX);
            args.refused = true;
            return;
        }
        body.reset(interface_body_read(conn, length));
        if (!body) {
            putlog(LOG_WARNING, "[IP:%s] web interface form body not received, arguments ignored",
                   interface_ip(conn));
            return;
        }
        *body_taken = true;
    } else {
        if (!conn->body || conn->body->size == 0)
            return;
        if (conn->body->size > INTERFACE_POST_MAX) {
            putlog(LOG_SECURITY,
                   "[IP:%s] web interface form of %lld bytes over the limit of %lld, arguments "
                   "ignored", interface_ip(conn), (long long)conn->body->size,
                   (long long)INTERFACE_POST_MAX);
            args.refused = true;
            return;
        }
        body.reset(conn->body->Dup());
        body->set_limit(INTERFACE_POST_MAX + 1);
    }
    if (body->size == 0)
        return;
    if (body->Add("", 1) != FILEBUF_OK)
        return;
    args.parse(body->data);
}

/* ---- Login ---- */

/* The secret key of the login tokens: drawn once, at start. */
static unsigned char interface_secret[INTERFACE_SECRET_BYTES];
static std::once_flag interface_secret_once;

static void interface_secret_draw()
{
    random_fill(interface_secret, sizeof interface_secret, "interface_secret_init");
}

void interface_secret_init()
{
    std::call_once(interface_secret_once, interface_secret_draw);
}

/* The MAC of a pair and the times of a token ("<login>.<issued>"), in
 * lower-case hex. The user name's length is part of the text, so no other
 * pair gives the same text. */
static std::string interface_token_mac(const std::string &user, const std::string &password,
                                       const std::string &times)
{
    interface_secret_init();
    std::string text = times + "\n" + std::to_string(user.size()) + ":" + user + password;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), interface_secret, (int)sizeof interface_secret,
              (const unsigned char *)text.data(), text.size(), mac, &length))
        FATAL_ALLOC(text.size() + 1);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; i++) {
        hex += digits[mac[i] >> 4];
        hex += digits[mac[i] & 15];
    }
    OPENSSL_cleanse(mac, sizeof mac);
    return hex;
}

std::string interface_login_token(const std::string &user, const std::string &password,
                                  time_t login, time_t issued)
{
    std::string times = std::to_string((long long)login) + "." + std::to_string((long long)issued);
    return times + "." + interface_token_mac(user, password, times);
}

/* Reads the decimal seconds of a token from text[start] up to the next
 * ".": 1 to 19 digits, no leading zero. Returns the position of that "."
 * with *value set, or npos when the field is not such a number. */
static size_t interface_token_time(const std::string &text, size_t start, long long *value)
{
    size_t dot = text.find('.', start);
    if (dot == std::string::npos || dot == start || dot - start > 19)
        return std::string::npos;
    for (size_t i = start; i < dot; i++)
        if (!isdigit((unsigned char)text[i]))
            return std::string::npos;
    if (dot - start > 1 && text[start] == '0')
        return std::string::npos;
    errno = 0;
    *value = strtoll(text.c_str() + start, nullptr, 10);
    return errno == ERANGE ? std::string::npos : dot;
}

/* Reads the two times of a token. Returns the position of the "." before
 * its MAC, or npos when the token has not the form of one. */
static size_t interface_token_times(const std::string &token, long long *logged_in,
                                    long long *issued)
{
    size_t first = interface_token_time(token, 0, logged_in);
    if (first == std::string::npos)
        return std::string::npos;
    size_t second = interface_token_time(token, first + 1, issued);
    if (second == std::string::npos || *issued < *logged_in)
        return std::string::npos;
    return second;
}

bool interface_login_token_valid(const std::string &token, const std::string &user,
                                 const std::string &password, time_t now, time_t *login)
{
    long long logged_in = 0, issued = 0;
    size_t second = interface_token_times(token, &logged_in, &issued);
    if (second == std::string::npos)
        return false;
    long long age = (long long)now - issued;
    if (age >= INTERFACE_COOKIE_SECONDS || age < -INTERFACE_TOKEN_SKEW_SECONDS)
        return false;
    if ((long long)now - logged_in >= INTERFACE_LOGIN_SECONDS)
        return false;
    if (!interface_login_token_ours(token, user, password))
        return false;
    if (login)
        *login = (time_t)logged_in;
    return true;
}

bool interface_login_token_ours(const std::string &token, const std::string &user,
                                const std::string &password)
{
    long long logged_in = 0, issued = 0;
    size_t second = interface_token_times(token, &logged_in, &issued);
    return second != std::string::npos &&
           interface_equal(token.substr(second + 1),
                           interface_token_mac(user, password, token.substr(0, second)));
}

std::string interface_form_value(const std::string &user, const std::string &password,
                                 time_t login)
{
    /* "form <login>" is no token's times (digits and dots only), so no
     * token's MAC is ever a form value. */
    return interface_token_mac(user, password, "form " + std::to_string((long long)login));
}

std::string interface_form_field(const CGIMap &args)
{
    /* The value is hex: nothing to escape. */
    return "<input type=\"hidden\" name=\"" INTERFACE_FORM_ARGUMENT "\" value=\"" +
           args.form_value + "\">\n";
}

std::string interface_form_link(const CGIMap &args)
{
    return "&amp;" INTERFACE_FORM_ARGUMENT "=" + args.form_value;
}

/* ---- The login token never leaves ---- */

bool interface_cookie_without_login(const std::string &value,
                                    const std::vector<std::pair<std::string, std::string>> &pairs,
                                    std::string *out)
{
    /* The pairs are cut at ";" as the browser wrote them, and the ones
     * kept are joined again by ";", each with the blanks it had. */
    std::string kept;
    bool cut = false, first = true;
    size_t pos = 0;
    for (;;) {
        size_t semi = value.find(';', pos);
        size_t end = semi == std::string::npos ? value.size() : semi;
        std::string pair = value.substr(pos, end - pos);
        size_t start = pair.find_first_not_of(" \t");
        size_t eq = pair.find('=');
        bool ours = false;
        if (start != std::string::npos && eq != std::string::npos && eq > start) {
            size_t name_end = pair.find_last_not_of(" \t", eq - 1);
            size_t token_start = pair.find_first_not_of(" \t", eq + 1);
            size_t token_end = pair.find_last_not_of(" \t");
            std::string token = token_start == std::string::npos || token_start > token_end
                                    ? std::string()
                                    : pair.substr(token_start, token_end - token_start + 1);
            if (pair.compare(start, name_end + 1 - start, "login") == 0)
                for (const auto &login : pairs)
                    if ((ours = interface_login_token_ours(token, login.first, login.second)))
                        break;
        }
        if (ours) {
            cut = true;
        } else {
            kept += (first ? "" : ";") + pair;
            first = false;
        }
        if (semi == std::string::npos)
            break;
        pos = semi + 1;
    }
    if (!cut)
        return false;
    /* A pair that followed a cut first pair keeps no leading blank. */
    size_t lead = kept.find_first_not_of(" \t");
    *out = lead == std::string::npos ? std::string() : kept.substr(lead);
    return true;
}

/* Whether a Cookie line of list may hold a login pair: most requests carry
 * none, and they cost no look at the access rules. */
static bool interface_cookie_lines_name_login(const HeaderList &list)
{
    for (const HTTP_HEADER &line : list)
        if (strcasecmp(line.name.c_str(), "Cookie") == 0 &&
            line.value.find("login") != std::string::npos)
            return true;
    return false;
}

/* Cuts the daemon's login pairs out of the Cookie lines of list; a line
 * left without a pair is removed. */
static void interface_cookie_lines_strip(HeaderList *list,
                                         const std::vector<std::pair<std::string, std::string>> &pairs)
{
    for (auto it = list->begin(); it != list->end();) {
        std::string rest;
        if (strcasecmp(it->name.c_str(), "Cookie") != 0 ||
            !interface_cookie_without_login(it->value, pairs, &rest)) {
            ++it;
            continue;
        }
        if (rest.empty()) {
            it = list->erase(it);
            continue;
        }
        it->value = rest;
        ++it;
    }
}

void interface_login_cookie_strip(CONNECTION_T *conn)
{
    HEADER *header = conn->header;
    if (!header || !access_section || (!interface_cookie_lines_name_login(header->headers) &&
                                       !interface_cookie_lines_name_login(header->filtered_headers)))
        return;
    std::vector<std::pair<std::string, std::string>> pairs = access_section->interface_pairs();
    if (pairs.empty())
        return;
    interface_cookie_lines_strip(&header->headers, pairs);
    interface_cookie_lines_strip(&header->filtered_headers, pairs);
}

/* ---- The guard against guessing ---- */

/* The failures of one client address. */
struct interface_failures {
    int64_t recent[INTERFACE_LOGIN_FAILURES] = {};   /* the last failures, a ring */
    int count = 0;                 /* filled places of recent */
    int next = 0;                  /* the place of the next failure, the oldest when full */
    int step = 0;                  /* waits started so far */
    int64_t last_ms = 0;           /* the last failure */
    int64_t locked_until_ms = 0;
};

static pthread_mutex_t interface_attempts_lock = PTHREAD_MUTEX_INITIALIZER;
static std::unordered_map<std::string, interface_failures> interface_attempts;

/* Set while the table is full of waiting addresses, once that was
 * reported; guarded by interface_attempts_lock. */
static bool interface_attempts_crowded = false;

/* Makes room for one more address: the ones gone quiet go first, then,
 * when none has, the one not waiting whose last failure is the oldest. An
 * address that waits is never dropped, so no flood of new addresses lifts
 * its wait. False when every remembered address waits: there is no room.
 * The caller holds interface_attempts_lock. */
static bool interface_attempts_room(int64_t now_ms)
{
    if (interface_attempts.size() < INTERFACE_LOGIN_ADDRESSES_MAX)
        return true;
    auto oldest = interface_attempts.end();
    for (auto i = interface_attempts.begin(); i != interface_attempts.end();) {
        const interface_failures &f = i->second;
        if (f.locked_until_ms > now_ms) {
            ++i;
            continue;
        }
        if (now_ms - f.last_ms > (int64_t)INTERFACE_LOGIN_FORGET_SECONDS * 1000) {
            i = interface_attempts.erase(i);
            continue;
        }
        if (oldest == interface_attempts.end() || f.last_ms < oldest->second.last_ms)
            oldest = i;
        ++i;
    }
    if (interface_attempts.size() >= INTERFACE_LOGIN_ADDRESSES_MAX) {
        if (oldest == interface_attempts.end())
            return false;
        interface_attempts.erase(oldest);
    }
    return true;
}

interface_attempt_result interface_login_attempt(const std::string &ip, bool right, int64_t now_ms,
                                                 int *lock_seconds)
{
    if (lock_seconds)
        *lock_seconds = 0;
    MutexGuard guard(&interface_attempts_lock);
    auto found = interface_attempts.find(ip);
    if (found != interface_attempts.end() && now_ms < found->second.locked_until_ms)
        return INTERFACE_ATTEMPT_LOCKED;
    if (found == interface_attempts.end() && !interface_attempts_room(now_ms)) {
        /* An address the table cannot remember could guess unchecked:
         * it waits too, right pair or not, until a wait ends. */
        if (interface_attempts_crowded)
            return INTERFACE_ATTEMPT_LOCKED;
        interface_attempts_crowded = true;
        return INTERFACE_ATTEMPT_CROWDED;
    }
    interface_attempts_crowded = false;
    if (right) {
        if (found != interface_attempts.end())
            interface_attempts.erase(found);
        return INTERFACE_ATTEMPT_ACCEPTED;
    }
    if (found == interface_attempts.end())
        found = interface_attempts.emplace(ip, interface_failures()).first;
    interface_failures &f = found->second;
    if (f.count > 0 && now_ms - f.last_ms > (int64_t)INTERFACE_LOGIN_FORGET_SECONDS * 1000)
        f = interface_failures();
    f.last_ms = now_ms;
    f.recent[f.next] = now_ms;
    f.next = (f.next + 1) % INTERFACE_LOGIN_FAILURES;
    if (f.count < INTERFACE_LOGIN_FAILURES)
        f.count++;
    /* Once full, recent[next] is the oldest of the last failures. */
    bool burst = f.count == INTERFACE_LOGIN_FAILURES &&
                 now_ms - f.recent[f.next] < (int64_t)INTERFACE_LOGIN_WINDOW_SECONDS * 1000;
    if (!burst && f.step == 0)
        return INTERFACE_ATTEMPT_FAILED;
    /* The first wait after a burst, and a doubled one for every failure
     * after a wait. */
    int64_t seconds = (int64_t)INTERFACE_LOGIN_LOCK_FIRST << std::min(f.step, 20);
    seconds = std::min<int64_t>(seconds, INTERFACE_LOGIN_LOCK_MAX);
    f.step++;
    f.locked_until_ms = now_ms + seconds * 1000;
    if (lock_seconds)
        *lock_seconds = (int)seconds;
    return INTERFACE_ATTEMPT_FAILED;
}

void interface_login_attempts_clear()
{
    MutexGuard guard(&interface_attempts_lock);
    interface_attempts.clear();
    interface_attempts_crowded = false;
}

/* Adds the login cookie of the login at time login to the response, which
 * it marks as the proxy's own: a token issued now, its cookie kept for an
 * hour, or to the login's end when that comes first. It holds only the
 * token: script cannot read it (HttpOnly) and no other site's page can
 * make the browser send it (SameSite=Strict). */
static void interface_set_cookie(HEADER *response, const CONNECTION_T *conn, time_t login,
                                 time_t now)
{
    CookieHeader cookie;
    cookie.pairs.emplace_back("login", interface_login_token(conn->interface_user,
                                                             conn->interface_password, login, now));
    /* Inside the proxy's own site the cookie is the interface's prefix's
     * alone: the host (an address, often) has other ports and paths, and
     * a browser sends a host's cookies to all of them. */
    const char *path = conn->header ? conn->header->path : nullptr;
    cookie.path = interface_path_form(conn->header) ? std::string(path, 1 + interface_host_length)
                                                    : "/";
    time_t when = std::min<time_t>(now + INTERFACE_COOKIE_SECONDS, login + INTERFACE_LOGIN_SECONDS);
    if (gmtime_r(&when, &cookie.expires))
        cookie.has_expires = true;
    std::string value = cookie.Build() + "; HttpOnly; SameSite=Strict";
    response->headers.push_back(HTTP_HEADER{ 1, "Set-Cookie", value });
    /* The cookie rules judge relayed cookies: a rule denying incoming
     * cookies must not drop the administrator's login. */
    response->flags |= HEADER_PROXY_MADE;
}

/* The login form's action: the request's own path, with any run of
 * slashes and backslashes at its start made one "/", so that it can never
 * name another host ("//host/..."). */
static std::string interface_form_action(const char *path)
{
    const char *p = path ? path : "/";
    while (*p == '/' || *p == '\\')
        p++;
    return "/" + std::string(p);
}

bool interface_login(CONNECTION_T *conn, CGIMap &args, HEADER *response, Filebuf *page,
                     time_t *login_time)
{
    time_t unused = 0;
    if (!login_time)
        login_time = &unused;
    *login_time = 0;
    if (conn->interface_user.empty() || conn->interface_password.empty())
        return true;

    time_t now = time(nullptr);

    /* Only the first line named exactly "Cookie" and its first "login"
     * pair are looked at. */
    const HEADER *request = conn->header;
    if (request) {
        for (const HTTP_HEADER &line : request->headers) {
            if (line.name != "Cookie")
                continue;
            CookieHeader cookie(line.value);
            for (const auto &pair : cookie.pairs) {
                if (pair.first != "login")
                    continue;
                time_t login = 0;
                if (interface_login_token_valid(pair.second, conn->interface_user,
                                                conn->interface_password, now, &login)) {
                    /* Renewed: a token issued now, for another hour within
                     * the login's eight. */
                    interface_set_cookie(response, conn, login, now);
                    *login_time = login;
                    return true;
                }
                break;
            }
            break;
        }
    }

    auto user = args.find("username");
    auto password = args.find("password");
    bool tried = user != args.end() || password != args.end();
    if (tried) {
        /* Both compared, so the time taken tells nothing of which failed. */
        bool user_right = user != args.end() && interface_equal(user->second, conn->interface_user);
        bool password_right = password != args.end() &&
                              interface_equal(password->second, conn->interface_password);
        int lock_seconds = 0;
        switch (interface_login_attempt(interface_ip(conn), user_right && password_right,
                                        monotonic_ms(), &lock_seconds)) {
        case INTERFACE_ATTEMPT_ACCEPTED:
            interface_set_cookie(response, conn, now, now);
            *login_time = now;
            return true;
        case INTERFACE_ATTEMPT_FAILED:
            putlog(LOG_SECURITY, "[IP:%s] web interface login failed", interface_ip(conn));
            if (lock_seconds > 0)
                putlog(LOG_SECURITY,
                       "[IP:%s] web interface logins failed too often: further attempts are not "
                       "checked for %d s", interface_ip(conn), lock_seconds);
            break;
        case INTERFACE_ATTEMPT_CROWDED:
            putlog(LOG_SECURITY,
                   "[IP:%s] web interface login not checked: every address remembered after "
                   "failed logins waits; new addresses wait until one wait ends",
                   interface_ip(conn));
            break;
        case INTERFACE_ATTEMPT_LOCKED:
            if (log_wanted(LOG_DEBUG))
                putlog(LOG_DEBUG, "[IP:%s] web interface login not checked: waiting after "
                                  "failures", interface_ip(conn));
            break;
        }
    }

    std::string action = interface_form_action(request ? request->path : nullptr);
    interface_append(page,
                     "<form action=\"" + interface_html(action) + "\" method=\"POST\">\n"
                     "<table class=\"bigdialog\" align=\"center\">\n"
                     "<tr><td class=\"dialoghead\" colspan=\"2\">Web interface login</td></tr>\n"
                     "<tr><td>Username</td><td><input type=\"text\" name=\"username\" "
                     "size=\"80\"></td></tr>\n"
                     "<tr><td>Password</td><td><input type=\"password\" name=\"password\" "
                     "size=\"80\"></td></tr>\n"
                     "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
                     "value=\"Submit\"></td></tr>\n"
                     "</table>\n"
                     "</form>\n");
    return false;
}

/* ---- Sending ---- */

/* The lines that forbid every page, old browsers and new, to show an
 * answer of the interface inside a frame: a framed form would carry the
 * interface's own Referer, and a framed login form would take the
 * administrator's password inside a foreign page. */
static const HeaderList &interface_frame_lines()
{
    static const HeaderList lines = {
        HTTP_HEADER{ 1, "X-Frame-Options", "DENY" },
        HTTP_HEADER{ 1, "Content-Security-Policy", "frame-ancestors 'none'" },
    };
    return lines;
}

void interface_no_framing(HEADER *response)
{
    const HeaderList &lines = interface_frame_lines();
    response->headers.insert(response->headers.end(), lines.begin(), lines.end());
}

/* Adds a Date line of the current time. */
static void interface_date(HEADER *response)
{
    time_t now = time(nullptr);
    struct tm tm;
    char text[64];
    if (!gmtime_r(&now, &tm) || strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &tm) == 0)
        return;
    response->headers.push_back(HTTP_HEADER{ 1, "Date", text });
}

void interface_send_response(CONNECTION_T *conn, Filebuf *page)
{
    std::unique_ptr<HEADER, void (*)(HEADER *)> response(header_new(), http_header_free);
    response->type = HEADER_RESPONSE;
    response->version = 2;
    response->status = connection_answer_status(conn, 200);
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = page->size;
    header_field_set(&response->content_type, "text/html");
    header_field_set(&response->cache_control, "no-store");
    interface_no_framing(response.get());

    int rc = header_send(response.get(), conn, SIDE_CLIENT, HEADER_SEND_RESPONSE);
    if (rc == 0)
        rc = http_send_body(conn, page);
    if (rc != 0)
        conn->keepalive_client = 0;   /* the client has a broken answer */

    conn->logentry.status = response->status;
    conn->logentry.size = page->size;
    conn->logentry.mime = "text/html";
}

void interface_send_page(CONNECTION_T *conn, const std::string &title, const std::string &content)
{
    Filebuf page;
    std::string head = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                       "<html><head><title>" + title + "</title></head>\n<body>\n";
    std::string tail = "\n<table align=\"center\" cellpadding=\"0\" cellspacing=\"0\" "
                       "border=\"0\" width=\"100%\"><tr><td align=\"center\">\n" +
                       content + "</td></tr></table>\n</body></html>\n";
    bool ok = page.Add(head.data(), (int64_t)head.size()) == FILEBUF_OK;
    if (ok)
        (void)interface_stylesheet(conn, &page);
    ok = ok && page.Add(tail.data(), (int64_t)tail.size()) == FILEBUF_OK;
    if (!ok) {
        putlog(LOG_ERROR, "web interface: a page could not be built");
        conn->keepalive_client = 0;
        return;
    }
    interface_send_response(conn, &page);
}

/* An answer without a body, for when no page can be had. */
static void interface_send_empty(CONNECTION_T *conn, int status)
{
    std::unique_ptr<HEADER, void (*)(HEADER *)> response(header_new(), http_header_free);
    response->type = HEADER_RESPONSE;
    response->version = 2;
    response->status = connection_answer_status(conn, status);
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = 0;
    header_field_set(&response->cache_control, "no-store");
    interface_no_framing(response.get());
    conn->logentry.status = response->status;
    conn->logentry.size = 0;
    if (header_send(response.get(), conn, SIDE_CLIENT, HEADER_SEND_RESPONSE) != 0)
        conn->keepalive_client = 0;
}

/* Sends the template file name; an unknown name gets the "nofile" page
 * with 404. */
static void interface_send_template(CONNECTION_T *conn, const std::string &name)
{
    if (!template_section) {
        interface_send_empty(conn, 404);
        return;
    }
    if (!name.empty() && template_section->send(name.c_str(), conn, 200, interface_frame_lines()))
        return;
    template_section->send_or_close("nofile", conn, 404, interface_frame_lines());
}

/* ---- The page ---- */

/* The start of the frame: document head, banner and the outer table,
 * whose first cell is open. */
static void interface_frame_open(CONNECTION_T *conn, Filebuf *page)
{
    interface_append(page,
                     "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                     "<html><head>\n"
                     /* The body's mouse handler of the tool tips, for pages
                      * that show none. */
                     "<script type=\"text/javascript\">function overhere() {}</script>\n");
    interface_append(page, "<title>Quillmere " QUILL_RELEASE " web interface for " +
                               interface_html(interface_proxy_host()) + "</title></head>\n");
    interface_append(page, "<body onmousemove=\"overhere()\"><div id=\"ToolTip\"></div>\n");
    if (template_section) {
        if (!template_section->insert(conn, page, "tooltip"))
            putlog(LOG_ERROR, "web interface: the template tooltip is missing");
        if (!template_section->insert(conn, page, "interfacehead"))
            putlog(LOG_ERROR, "web interface: the template interfacehead is missing");
    }
    interface_append(page, "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
                           "width=\"100%\">\n<tr><td align=\"center\">\n");
}

/* The top menu: four rows of links relative to the page. */
static void interface_menu(Filebuf *page)
{
    static const char *const links[4][4][2] = {
        { { "connections", "Active connections" }, { "stats", "Statistics" },
          { "dnscache", "DNS cache" }, { "headers", "Show headers" } },
        { { "cache", "View cache entries" }, { "pool", "Connection pool" },
          { "prefetch", "Prefetch queue" }, { "urlbl", "URL blacklist" } },
        { { "config", "Config" }, { "log", "View log entries" },
          { "save", "Save settings" }, { "load", "Load settings" } },
        { { "tavrin", "Test Tavrin" }, { nullptr, nullptr }, { nullptr, nullptr },
          { nullptr, nullptr } },
    };
    std::string menu = "<table width=\"100%\" cellpadding=\"2\" cellspacing=\"0\" border=\"0\">\n"
                       "<tr class=\"topmenu\"><td class=\"topmenu\" align=\"center\">"
                       "<b>Top Menu</b></td></tr>\n</table>\n"
                       "<table class=\"menu\" width=\"100%\" cellpadding=\"2\" "
                       "cellspacing=\"0\" border=\"0\">\n";
    for (const auto &row : links) {
        menu += "<tr align=\"center\">";
        for (const auto &link : row) {
            if (link[0])
                menu += std::string("<td align=\"center\"><a href=\"") + link[0] + "\">" +
                        link[1] + "</a></td>";
            else
                menu += "<td></td>";
        }
        menu += "</tr>\n";
    }
    menu += "</table>\n";
    interface_append(page, menu);
}

/* Runs the page whose path equals path up to its query (without case);
 * a path of no page leaves the frame and menu alone. */
static void interface_dispatch(const std::string &path, Filebuf *page, CGIMap &args,
                               CONNECTION_T *conn)
{
    std::string bare = path.substr(0, path.find('?'));
    for (const interface_page_t *row = pages; row->path; row++) {
        if (strcasecmp(bare.c_str(), row->path) == 0) {
            row->handler(page, args, conn);
            return;
        }
    }
}

void interface_handle_request(CONNECTION_T *conn)
{
    bool body_taken = false;
    interface_serve(conn, &body_taken);
    if (!body_taken && interface_body_unread(conn))
        conn->keepalive_client = 0;
}

/* The steps of an interface request; *body_taken is set when a body that
 * waited on the client socket was read. Before each answer, a body still
 * unread clears keepalive_client, so the answer says "close". */
static void interface_serve(CONNECTION_T *conn, bool *body_taken)
{
    HEADER *request = conn->header;
    if (!request) {
        conn->keepalive_client = 0;
        return;
    }
    auto settle_body = [conn, body_taken] {
        if (!*body_taken && interface_body_unread(conn))
            conn->keepalive_client = 0;
    };
    const char *request_path = request->path ? request->path : "/";

    /* The page path: inside the proxy's own site the interface host name
     * follows the first "/" and is taken off. */
    bool path_form = interface_path_form(request);
    std::string path = path_form ? request_path + 1 + interface_host_length : request_path;

    /* Template files (images, style sheets) load for everybody. */
    static const char template_prefix[] = "/template/";
    if (strncasecmp(path.c_str(), template_prefix, sizeof template_prefix - 1) == 0) {
        std::string name = path.substr(sizeof template_prefix - 1);
        settle_body();
        interface_send_template(conn, name.substr(0, name.find('?')));
        return;
    }

    bool userstats = strcasecmp(request_path, "/userstats") == 0;
    if (!userstats && !(conn->permissions & ACCESS_INTERFACE)) {
        putlog(LOG_SECURITY, "[IP:%s] web interface request refused: no interface permission",
               interface_ip(conn));
        settle_body();
        if (template_section)
            template_section->send_or_close("noaccess", conn, 403, interface_frame_lines());
        else
            interface_send_empty(conn, 403);
        return;
    }

    std::unique_ptr<HEADER, void (*)(HEADER *)> response(header_new(), http_header_free);
    response->type = HEADER_RESPONSE;
    response->version = 2;
    response->status = 200;
    header_field_set(&response->cache_control, "no-store");
    interface_no_framing(response.get());

    /* The interface's own site without the "/" after the host name: the
     * relative Location resolves to "/<host>/". */
    if (path_form && path[0] != '/') {
        response->status = connection_answer_status(conn, 302);
        response->flags |= HEADER_HAS_LENGTH;
        response->content_length = 0;
        header_field_set(&response->location, INTERFACE_HOST "/");
        conn->logentry.status = response->status;
        conn->logentry.size = 0;
        settle_body();
        if (header_send(response.get(), conn, SIDE_CLIENT, HEADER_SEND_RESPONSE) != 0)
            conn->keepalive_client = 0;
        return;
    }

    interface_date(response.get());
    header_field_set(&response->content_type, "text/html");
    /* A page's URL may hold the form value (an acting link): it is never
     * sent on as a Referer to another site. */
    response->headers.push_back(HTTP_HEADER{ 1, "Referrer-Policy", "same-origin" });

    CGIMap args;
    bool posted = request->method && strcasecmp(request->method, "POST") == 0;
    size_t query = path.find('?');
    /* From a page of the interface, by what the browser says: its
     * arguments may act once they prove to come from its form. */
    bool own_page = interface_check_referer(conn) == 1 && interface_fetch_site_own(conn);
    if (own_page) {
        if (posted)
            interface_post_arguments(conn, args, body_taken);
        else if (query != std::string::npos)
            args.parse(path.c_str() + query + 1);
    } else if (!posted && query != std::string::npos) {
        interface_link_arguments(path, path.c_str() + query + 1, &args);
    } else if (posted && (interface_body_unread(conn) || (conn->body && conn->body->size > 0))) {
        /* A form posted from elsewhere is not even read. */
        args.unapplied = true;
    }
    settle_body();

    std::unique_ptr<Filebuf> page(new Filebuf());
    interface_frame_open(conn, page.get());
    time_t login_time = 0;
    if (userstats) {
        if (conn->userstats)
            conn->userstats->Display(page.get());
    } else if (interface_login(conn, args, response.get(), page.get(), &login_time)) {
        args.form_value = interface_form_value(conn->interface_user, conn->interface_password,
                                               login_time);
        if (own_page)
            interface_form_judge(conn, path, &args);
        interface_menu(page.get());
        if (args.refused)
            interface_append(page.get(), "<p align=\"center\">The form was larger than the "
                                         "interface accepts; nothing was applied.</p>\n");
        if (args.unapplied)
            interface_append(page.get(), "<p align=\"center\">The action was not applied: the "
                                         "link did not come from a page of the interface.</p>\n");
        interface_dispatch(path, page.get(), args, conn);
    }
    interface_append(page.get(), "</td></tr></table></body></html>\n");

    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = page->size;
    response->status = connection_answer_status(conn, response->status);
    /* The record, written at the request's end. */
    conn->logentry.status = response->status;
    conn->logentry.size = (conn->flags & CONN_HEAD) ? 0 : page->size;
    conn->logentry.mime = "text/html";
    int rc = header_send(response.get(), conn, SIDE_CLIENT, HEADER_SEND_RESPONSE);
    if (rc == 0)
        rc = http_send_body(conn, page.get());
    if (rc != 0)
        conn->keepalive_client = 0;
}

int interface_stylesheet(CONNECTION_T *conn, Filebuf *page)
{
    return template_section ? template_section->insert(conn, page, "interface.css") : 0;
}

/* Appends text; false when the page could not grow. */
static bool interface_page_add(Filebuf *page, const std::string &text)
{
    return page->Add(text.data(), (int64_t)text.size()) == FILEBUF_OK;
}

bool interface_command_page_start(CONNECTION_T *conn, Filebuf *page, const std::string &title)
{
    if (!interface_page_add(page, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 "
                                  "Transitional//EN\">\n<html><head><title>" + title +
                                  "</title>\n"))
        return false;
    (void)interface_stylesheet(conn, page);
    return interface_page_add(page, "</head><body>\n"
                                    "<table align=\"center\" cellpadding=\"0\" "
                                    "cellspacing=\"0\" border=\"0\" width=\"100%\">"
                                    "<tr><td align=\"center\">\n");
}

bool interface_dialog_open(Filebuf *page, const std::string &title)
{
    return interface_page_add(page, "<table class=\"dialog\">\n<tr class=\"listhead\">"
                                    "<td colspan=\"2\">" + title + "</td></tr>\n");
}

bool interface_dialog_row(Filebuf *page, const std::string &name, const std::string &value)
{
    return interface_page_add(page, "<tr><td>" + name + "</td><td>" + value + "</td></tr>\n");
}

bool interface_dialog_note(Filebuf *page, const std::string &text)
{
    return interface_page_add(page, "<tr><td colspan=\"2\" align=\"center\">" + text +
                                        "</td></tr>\n");
}

bool interface_command_page_end(Filebuf *page)
{
    return interface_page_add(page, "</td></tr></table>\n</body></html>\n");
}
