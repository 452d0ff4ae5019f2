/*
 * The dispatch table of the web interface and its status pages. A page is
 * a function that appends its HTML inside the interface frame, after the
 * login and the top menu; the table maps page paths to those functions. A
 * menu link whose page is not in the table shows the frame and menu alone.
 * The rows keep the order of the menu's pages as they are added:
 * connections, dnscache, headers, config, save, load, log, cache, pool,
 * prefetch, stats, urlbl, tavrin.
 *
 * Every page shows data that clients, servers, files or the configuration
 * chose (URLs, methods, host and user names, header lines, blacklist
 * entries), so every such text is HTML-escaped where it lands, in element
 * text and in quoted attributes; the credentials of the interface request
 * itself never reach the page. Each list is read under the one lock that
 * guards it, copied, and the lock released before the page grows; nothing
 * is logged while the thread table's lock is held, since the log writer
 * takes it. Lists that can be long are cut at INTERFACE_LIST_ROWS_MAX rows
 * with a line giving how many more there are.
 */
#include "interface.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <type_traits>
#include <vector>

#include "cache.h"
#include "clientpool.h"
#include "configtypes.h"
#include "connection.h"
#include "dnscache.h"
#include "filebuf.h"
#include "general.h"
#include "hash.h"
#include "header.h"
#include "locks.h"
#include "log.h"
#include "misc.h"
#include "options.h"
#include "process.h"
#include "regexp.h"
#include "section.h"
#include "serverpool.h"
#include "stats.h"
#include "tavrin.h"
#include "urlblacklist.h"

static void interface_page_append(Filebuf *page, const std::string &text);
static const char *interface_row_class(bool *even);
static std::string interface_url_html(const char *url);
static std::string interface_header_value(const HTTP_HEADER &line);
static bool interface_whole_int(const std::string &text, int *out);
static int interface_month_index(const std::string &name);

// The closing null pair marks the end of the table, so a new page needs its row placed before it.
// The page functions themselves take the page, the request's form arguments and the connection.
const interface_page_t pages[] = {
    { "/connections", interface_page_connections },
    { "/dnscache", interface_page_dnscache },
    { "/headers", interface_page_headers },
    { "/config", interface_page_config },
    { "/save", interface_page_save },
    { "/load", interface_page_load },
    { "/log", interface_page_log },
    { "/cache", interface_page_cache },
    { "/pool", interface_page_pool },
    { "/prefetch", interface_page_prefetch },
    { "/stats", interface_page_stats },
    { "/urlbl", interface_page_urlbl },
    { "/tavrin", interface_page_tavrin },
    { nullptr, nullptr },
};

/* The month names of the cache browser's date fields, in calendar order. */
static const char *const calendar_months[] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December",
};

/* ---- Helpers ---- */

static void interface_page_append(Filebuf *page, const std::string &text)
{
    // Empty text is skipped, so Add is never called with a length of zero.
    if (text.empty())
        return;
    // The failure is logged and not returned, so callers carry on appending, and the page then
    // lacks this text.
    if (page->Add(text.data(), (int64_t)text.size()) != FILEBUF_OK)
        putlog(LOG_ERROR, "web interface: a page could not be built");
}

/* The class of the next body row of a list ("listeven" first), flipping
 * *even for the row after it. */
static const char *interface_row_class(bool *even)
{
    // Callers start each list with even set to true, so three rows get listeven, listodd,
    // listeven. If one flag is shared by several tables, the sequence continues across them.
    const char *name = *even ? "listeven" : "listodd";
    *even = !*even;
    return name;
}

/* A URL for element text: escaped, with a line break every line length
 * (the general section's setting) so that a long URL cannot widen the
 * page without bound. */
static std::string interface_url_html(const char *url)
{
    // Without a general section the line length is 0, and it is passed on to string_to_html as it
    // is.
    int line_length = general_section ? general_section->linelength_get() : 0;
    // string_to_html gives a heap string, which is released with free below, or null, which
    // becomes empty text.
    char *html = string_to_html(url, HTML_NEWLINES, line_length);
    std::string out = html ? html : "";
    free(html);
    return out;
}

/* The value of a request header line as the headers page shows it: the
 * credentials of Authorization, Proxy-Authorization and the interface's
 * "login" cookie replaced by "[redacted]", exactly as the debug log shows
 * them. */
static std::string interface_header_value(const HTTP_HEADER &line)
{
    // Line breaks in the value become spaces first, so the joined "name:value" text stays one line
    // for the redactor.
    std::string value = line.value;
    for (char &c : value)
        if (c == '\r' || c == '\n')
            c = ' ';
    // The redactor works on whole header lines, so name and value are joined with a colon, and the
    // value is cut back out of the answer.
    std::string redacted = request_header_redact((line.name + ":" + value).c_str());
    // The value begins after the name and its colon; for the name "Cookie" it begins at offset 7.
    size_t start = line.name.size() + 1;
    // An answer shorter than that cannot hold the value, so the value with its line breaks
    // replaced is returned unredacted.
    if (redacted.size() < start)
        return value;
    // Blanks after the colon are dropped; if nothing follows them, the value is empty.
    size_t first = redacted.find_first_not_of(" \t", start);
    return first == std::string::npos ? "" : redacted.substr(first);
}

/* ---- Requests in progress and idle clients ---- */

void interface_page_connections(Filebuf *page, CGIMap &, CONNECTION_T *)
{
    // has_method and has_url tell a null pointer in the thread slot, shown as NONE, apart from an
    // empty string.
    struct Row {
        unsigned clientid;
        int requests;
        std::string ip, method, url;
        bool has_method, has_url;
    };
    std::list<Row> rows;
    {
        /* Copied only: no log line and no page growth while the table is
         * held. */
        MutexGuard guard(&threadlistlock);
        // Every slot of the fixed thread table is checked, but only busy and prefetching ones
        // become rows.
        for (int i = 0; i < MAXTHREADS; i++) {
            THREAD_T &t = threads[i];
            if (t.state != THREAD_BUSY && t.state != THREAD_PREFETCH)
                continue;
            // The slot's show_lock is taken inside threadlistlock while its strings are copied;
            // the order is table lock first, then slot lock.
            MutexGuard shown(&t.show_lock);
            // A null ip becomes empty text; a null method or url is recorded through the two flags
            // instead.
            rows.push_back(Row{ t.clientid, t.requests, t.ip ? t.ip : "",
                                t.method ? t.method : "", t.url ? t.url : "", t.method != nullptr,
                                t.url != nullptr });
        }
    }
    /* A request waiting for its server's answer is on no worker's slot:
     * the client pool holds it, and it is in progress all the same. */
    if (global && global->clientpool)
        for (ClientPool::AwaitingRow &a : global->clientpool->awaiting_rows())
            rows.push_back(Row{ a.clientid, a.requests, std::move(a.ip), std::move(a.method),
                                std::move(a.url), true, true });

    // Five columns, matching the colspan of the title row above them.
    std::string out = "<table class=\"list\">\n"
                      "<tr class=\"listhead\"><td colspan=\"5\" align=\"center\">"
                      "<b>Transferring</b></td></tr>\n"
                      "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td>"
                      "<td>Method</td><td>URL</td></tr>\n";
    bool even = true;
    for (const Row &r : rows) {
        // IP and method are escaped as element text. The URL goes through interface_url_html,
        // which also breaks long URLs into lines.
        out += std::string("<tr class=\"") + interface_row_class(&even) + "\"><td>" +
               std::to_string(r.clientid) + "</td><td>" + interface_html(r.ip) + "</td><td>" +
               std::to_string(r.requests) + "</td><td>" +
               (r.has_method ? interface_html(r.method) : "NONE") + "</td><td>" +
               (r.has_url ? interface_url_html(r.url.c_str()) : "NONE") + "</td></tr>\n";
    }
    out += "</table>\n<br>\n";
    // The whole table is built in one string and added to the page in a single append.
    interface_page_append(page, out);

    if (global && global->clientpool)
        global->clientpool->show_connections(page);
}

/* ---- DNS cache ---- */

void interface_page_dnscache(Filebuf *page, CGIMap &, CONNECTION_T *)
{
    std::string out = "<table class=\"list\">\n"
                      "<tr class=\"listhead\"><td>Hostname</td><td>IP address</td>"
                      "<td>Age</td></tr>\n";
    // Without a DNS cache the table has its heading row alone.
    if (global && global->dnscache) {
        // The time is read before the lock is taken. Age is now minus the entry's stored time: an
        // entry stored at 1000 and read at 1030 shows 30.
        time_t now = dnscache_now();
        // The lock stays held while the rows are built from the live table, until this block ends.
        MutexGuard guard(&global->dnscache_lock);
        bool even = true;
        const HASH_TABLE *table = global->dnscache;
        // Every bucket and every chained entry is visited, so rows come in hash-bucket order, not
        // sorted.
        for (int b = 0; b < table->size; b++) {
            for (const HASH_LIST *e = table->table[b]; e; e = e->next) {
                // A null key or value is shown as an empty cell.
                out += std::string("<tr class=\"") + interface_row_class(&even) + "\"><td>" +
                       interface_html(e->key ? e->key : "") + "</td><td>" +
                       interface_html(e->value ? (const char *)e->value : "") + "</td><td>" +
                       std::to_string((long long)(now - e->time)) + "</td></tr>\n";
            }
        }
    }
    out += "</table>\n";
    interface_page_append(page, out);
}

/* ---- Idle server connections ---- */

void interface_page_pool(Filebuf *page, CGIMap &, CONNECTION_T *)
{
    // The server pool writes its own table; without one, an empty table with the same five columns
    // is shown.
    if (global && global->serverpool) {
        global->serverpool->show_connections(page);
        return;
    }
    interface_page_append(page, "<table class=\"list\">\n"
                                "<tr class=\"listhead\"><td>Protocol</td><td>Host</td>"
                                "<td>Port</td><td>Username</td><td>Age</td></tr>\n</table>\n");
}

/* ---- The interface request's own header ---- */

void interface_page_headers(Filebuf *page, CGIMap &, CONNECTION_T *conn)
{
    // Without a connection, both tables have only their heading rows.
    const HEADER *header = conn ? conn->header : nullptr;
    // Each row names the HEADER member it lists through a pointer to member, so one loop builds
    // both tables.
    static const struct {
        const char *title;
        HeaderList HEADER::*lines;
    } tables[] = {
        { "Unfiltered", &HEADER::headers },
        { "Filtered", &HEADER::filtered_headers },
    };
    std::string out;
    bool even = true;   /* one sequence across both tables */
    for (const auto &t : tables) {
        out += std::string("<table class=\"list\">\n<tr class=\"listhead\"><td colspan=\"2\" "
                           "align=\"center\"><b>") + t.title + "</b></td></tr>\n"
               "<tr class=\"listhead\"><td>Type</td><td>Value</td></tr>\n";
        if (header) {
            /* Rules that kept every line leave the filtered lines in headers. */
            bool same = t.lines == &HEADER::filtered_headers && (header->flags & HEADER_FILTERED_SAME);
            // With HEADER_FILTERED_SAME set, the Filtered table lists headers; otherwise it lists
            // the member named in its row.
            const HeaderList &lines = same ? header->headers : header->*t.lines;
            // Names are escaped directly; values pass through the redaction helper before they are
            // escaped.
            for (const HTTP_HEADER &line : lines)
                out += std::string("<tr class=\"") + interface_row_class(&even) + "\"><td>" +
                       interface_html(line.name) + "</td><td>" +
                       interface_html(interface_header_value(line)) + "</td></tr>\n";
        }
        out += "</table>\n<br>\n";
    }
    interface_page_append(page, out);
}

/* ---- Prefetch queue: nothing is prefetched, so the page is empty ---- */

void interface_page_prefetch(Filebuf *, CGIMap &, CONNECTION_T *) {}

/* ---- Statistics ---- */

void interface_page_stats(Filebuf *page, CGIMap &, CONNECTION_T *)
{
    // The statistics come first when globalstats returns an object; the table of lost log records
    // follows either way.
    if (Stats *stats = globalstats())
        stats->Display(page);
    // 512 bytes hold the fixed markup and two counts of at most 20 digits each; snprintf would cut
    // anything longer.
    char rows[512];
    // log_records_lost(false) is the access log's count and log_records_lost(true) the extended
    // log's, as the row labels show.
    snprintf(rows, sizeof rows,
             "<table class=\"list\"><tr class=\"listhead\"><td>Log</td>"
             "<td>Records not written</td></tr>"
             "<tr class=\"listeven\"><td>Access log</td><td>%llu</td></tr>"
             "<tr class=\"listodd\"><td>Extended log</td><td>%llu</td></tr></table>",
             (unsigned long long)log_records_lost(false), (unsigned long long)log_records_lost(true));
    interface_page_append(page, rows);
}

/* ---- URL blacklist search ---- */

static_assert(std::is_same_v<interface_blacklist_t, URLBLCategories>,
              "the search reads the URL blacklist as it is loaded");

// Without a blacklist section the search runs over an empty list, so the form still appears, with
// no category boxes.
void interface_page_urlbl(Filebuf *page, CGIMap &args, CONNECTION_T *)
{
    if (!urlbl_section) {
        // A static empty list outlives the call and is never filled.
        static const interface_blacklist_t none;
        interface_urlbl_search(page, args, none);
        return;
    }
    // The section's read lock is held for the whole search and page build, because the search
    // reads the loaded blacklist in place.
    SectionReadGuard guard(*urlbl_section);
    interface_urlbl_search(page, args, urlbl_section->blacklist);
}

// The form is always shown. Results follow only when show is "true", which the form's hidden field
// sends on submit.
void interface_urlbl_search(Filebuf *page, CGIMap &args, const interface_blacklist_t &blacklist)
{
    const bool show = args["show"] == "true";
    const std::string domain = args["domain"];
    const std::string file = args["file"];

    std::string out = "<form action=\"urlbl\" method=\"POST\">\n" + interface_form_field(args) +
                      "<table class=\"bigdialog\" align=\"center\">\n"
                      "<tr><td class=\"dialoghead\" colspan=\"2\">Search URL blacklist</td></tr>\n"
                      "<tr><td colspan=\"2\"><table class=\"checklist\">\n";
    int column = 0;
    for (const auto &category : blacklist) {
        if (column == 0)
            out += "<tr>";
        auto arg = args.find(category.first);
        // Before a search every category is ticked. After one, a category stays ticked only when
        // its field came back non-empty, as a ticked checkbox sends it.
        bool ticked = !show || (arg != args.end() && !arg->second.empty());
        // The escaped category name serves both as the field name and as its label.
        std::string name = interface_html(category.first);
        out += "<td><input type=\"checkbox\" name=\"" + name + "\"" +
               (ticked ? " checked" : "") + "> " + name + "</td>";
        // There are eight checkboxes per row: 19 categories give rows of 8, 8 and 3, and the last
        // row is closed below.
        if (++column == 8) {
            out += "</tr>\n";
            column = 0;
        }
    }
    if (column != 0)
        out += "</tr>\n";
    out += "</table></td></tr>\n"
           "<tr><td>Domain</td><td><input type=\"text\" name=\"domain\" size=\"80\" value=\"" +
           interface_html(domain) + "\"></td></tr>\n"
           "<tr><td>File</td><td><input type=\"text\" name=\"file\" size=\"80\" value=\"" +
           interface_html(file) + "\"></td></tr>\n"
           "<tr><td colspan=\"2\" align=\"center\"><input type=\"hidden\" name=\"show\" "
           "value=\"true\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
           "</table>\n</form>\n";
    interface_page_append(page, out);
    // Without show, the page ends after the form.
    if (!show)
        return;

    /* An expression that does not compile filters nothing. */
    std::unique_ptr<regex_posix_t, void (*)(regex_posix_t *)> domain_re(
        domain.empty() ? nullptr : reg_compile(domain.c_str(), REG_COMPILE_ICASE), reg_free);
    // An empty field gives no expression and filters nothing. reg_free is the deleter, so each
    // compiled expression is released when the function returns.
    std::unique_ptr<regex_posix_t, void (*)(regex_posix_t *)> file_re(
        file.empty() ? nullptr : reg_compile(file.c_str(), REG_COMPILE_ICASE), reg_free);
    // A domain listed with no paths is shown once, with path "/". That row appears only when there
    // is no file expression or the expression matches "/".
    const bool root_shown = !file_re || reg_exec(file_re.get(), "/") == 0;

    out = "<br>\n<table class=\"list\">\n<tr class=\"listhead\"><td>Category</td>"
          "<td>Domain</td><td>Path</td></tr>\n";
    bool even = true;
    // rows counts every match, shown or not, so the closing note can say how many were left out.
    int64_t rows = 0;
    auto row = [&](const std::string &category, const std::string &listed,
                   const std::string &path) {
        // Past INTERFACE_LIST_ROWS_MAX a match is only counted. With a limit of 500 and 520
        // matches, 500 rows appear and the note says 20.
        if (rows++ >= INTERFACE_LIST_ROWS_MAX)
            return;
        out += std::string("<tr class=\"") + interface_row_class(&even) + "\"><td>" +
               interface_html(category) + "</td><td>" + interface_html(listed) + "</td><td>" +
               interface_html(path) + "</td></tr>\n";
    };
    for (const auto &category : blacklist) {
        // Only categories whose checkbox came back ticked are searched.
        auto arg = args.find(category.first);
        if (arg == args.end() || arg->second.empty())
            continue;
        for (const auto &listed : category.second) {
            std::string_view name = listed.first;
            // The domain expression runs on the stored bytes with an explicit length, so the name
            // need not end in a NUL.
            if (domain_re &&
                reg_exec_bytes(domain_re.get(), name.data(), (int64_t)name.size()) != 0)
                continue;
            if (listed.second.empty()) {
                if (root_shown)
                    row(category.first, std::string(name), "/");
                continue;
            }
            // Each listed path prefix becomes its own row when there is no file expression or it
            // matches the prefix.
            for (std::string_view prefix : listed.second)
                if (!file_re ||
                    reg_exec_bytes(file_re.get(), prefix.data(), (int64_t)prefix.size()) == 0)
                    row(category.first, std::string(name), std::string(prefix));
        }
    }
    if (rows > INTERFACE_LIST_ROWS_MAX)
        out += std::string("<tr class=\"") + interface_row_class(&even) +
               "\"><td colspan=\"3\">" +
               std::to_string((long long)(rows - INTERFACE_LIST_ROWS_MAX)) +
               " more not shown</td></tr>\n";
    out += "</table>\n";
    interface_page_append(page, out);
}

/* ---- Cache browser ---- */

/* True with *out set when text is a whole decimal number (an optional sign
 * and digits, nothing else) within the int range. */
static bool interface_whole_int(const std::string &text, int *out)
{
    // Sign and digits are checked by hand first, because strtoll alone would accept leading blanks
    // and stop quietly at trailing text.
    const char *p = text.c_str();
    if (*p == '+' || *p == '-')
        p++;
    // A lone sign or empty text is not a number.
    if (*p == '\0')
        return false;
    for (const char *q = p; *q; q++)
        if (*q < '0' || *q > '9')
            return false;
    errno = 0;
    char *end = nullptr;
    // strtoll reads the whole text again, sign included. errno catches values beyond long long,
    // and the range test catches those beyond int, so "3000000000" fails.
    long long value = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX)
        return false;
    *out = (int)value;
    return true;
}

/* The month number (0-11) of a month name, compared without case; 12 for
 * any other name, which the conversion carries into the next January. */
static int interface_month_index(const std::string &name)
{
    // strcasecmp ignores case, so "march" gives 2.
    for (int i = 0; i < 12; i++)
        if (strcasecmp(name.c_str(), calendar_months[i]) == 0)
            return i;
    return 12;
}

// Fills date from fallback and then, unless the box is ticked, takes each valid form field in
// turn. It returns the local time for the result, or 0 when even the fallback cannot be converted.
int64_t interface_cache_date(CGIMap &args, const char *prefix, const char *box,
                             const struct tm &fallback, bool upper, INTERFACE_DATE *date)
{
    date->month = fallback.tm_mon;
    date->day = fallback.tm_mday;
    date->year = fallback.tm_year + 1900;
    date->hour = fallback.tm_hour;
    date->minute = fallback.tm_min;
    // A ticked box, which the browser sends as "on", keeps the fallback (epoch or current time)
    // and ignores the typed fields.
    date->box = args[box] == "on";
    if (!date->box) {
        std::string p = prefix;
        auto month = args.find(p + "month");
        // An empty month field keeps the fallback month; an unknown name gives 12.
        if (month != args.end() && !month->second.empty())
            date->month = interface_month_index(month->second);
        int value;
        // A field that is not a whole number keeps the fallback. An out-of-range value such as day
        // 40 is kept, and mktime normalises it into the next month.
        if (interface_whole_int(args[p + "day"], &value))
            date->day = value;
        if (interface_whole_int(args[p + "year"], &value))
            date->year = value;
        if (interface_whole_int(args[p + "hour"], &value))
            date->hour = value;
        if (interface_whole_int(args[p + "minute"], &value))
            date->minute = value;
    }

    /* The machine's daylight-saving rule applies to the date given. */
    for (int attempt = 0; attempt < 2; attempt++) {
        struct tm tm = {};
        // The year is widened before 1900 is subtracted, so a year near INT_MIN cannot overflow. A
        // result outside int skips straight to the fallback.
        long long year = (long long)date->year - 1900;
        if (year >= INT_MIN && year <= INT_MAX) {
            tm.tm_year = (int)year;
            tm.tm_mon = date->month;
            tm.tm_mday = date->day;
            tm.tm_hour = date->hour;
            tm.tm_min = date->minute;
            // With the box ticked the fallback's seconds are kept. Otherwise an upper bound ends
            // at second 59 and a lower one starts at 0, so "before 10:15" takes in all of 10:15.
            tm.tm_sec = date->box ? fallback.tm_sec : upper ? 59 : 0;
            // -1 lets mktime decide whether daylight saving applies at that date.
            tm.tm_isdst = -1;
            errno = 0;
            time_t when = mktime(&tm);
            // (time_t)-1 is also one second before the epoch, so it counts as a failure only when
            // errno was set.
            if (when != (time_t)-1 || errno == 0)
                return (int64_t)when;
        }
        /* A date that cannot be converted takes its default. */
        date->month = fallback.tm_mon;
        date->day = fallback.tm_mday;
        date->year = fallback.tm_year + 1900;
        date->hour = fallback.tm_hour;
        date->minute = fallback.tm_min;
    }
    // Reached only when the fallback cannot be converted either.
    return 0;
}

// Empty text, and text that string_to_longfilesize rejects with ConfigError, both return false and
// leave *size as it was.
bool interface_cache_size(const std::string &text, uint64_t *size)
{
    if (text.empty())
        return false;
    try {
        *size = string_to_longfilesize(text);
    } catch (const ConfigError &) {
        return false;
    }
    return true;
}

/* The percentage of used in limit, cut toward zero; 0 without a limit. */
static uint64_t interface_percent(uint64_t used, uint64_t limit)
{
    // Zero used or no limit gives 0; this also keeps the divisions below from dividing by zero.
    if (used == 0 || limit == 0)
        return 0;
    // used * 100 cannot overflow here, so the exact percentage is computed: 250 of 1000 gives 25.
    if (used <= UINT64_MAX / 100)
        return used * 100 / limit;
    // For larger values the limit is divided by 100 instead, which loses precision; a limit under
    // 100 divides by 1.
    return used / (limit / 100 ? limit / 100 : 1);
}

/* One row of date fields of the search form. */
static std::string interface_date_row(const char *label, const char *prefix, const char *box,
                                      const char *box_label, const INTERFACE_DATE &date)
{
    std::string p = prefix;
    std::string out = std::string("<tr><td>") + label + "</td><td><select name=\"" + p +
                      "month\">";
    // The option equal to date.month is selected, so month 12 from an unknown name selects none.
    for (int i = 0; i < 12; i++)
        out += std::string("<option") + (i == date.month ? " selected" : "") + ">" +
               calendar_months[i] + "</option>";
    out += "</select> <select name=\"" + p + "day\">";
    // Days 1 to 31 are offered for every month, and a day outside that range selects none.
    for (int d = 1; d <= 31; d++)
        out += std::string("<option") + (d == date.day ? " selected" : "") + ">" +
               std::to_string(d) + "</option>";
    // Hour and minute are padded to two digits, so 9 shows as 09; 64 bytes hold any int.
    char clock[64];
    snprintf(clock, sizeof clock, "%02d", date.hour);
    std::string hour = clock;
    snprintf(clock, sizeof clock, "%02d", date.minute);
    std::string minute = clock;
    // The year is printed as stored, so a year the conversion rejected shows as the fallback year.
    out += "</select> <input type=\"text\" name=\"" + p + "year\" size=\"4\" value=\"" +
           std::to_string(date.year) + "\"> <input type=\"text\" name=\"" + p +
           "hour\" size=\"2\" value=\"" + hour + "\">:<input type=\"text\" name=\"" + p +
           "minute\" size=\"2\" value=\"" + minute + "\"> <input type=\"checkbox\" name=\"" +
           box + "\"" + (date.box ? " checked" : "") + "> " + box_label + "</td></tr>\n";
    return out;
}

/* A bound of the search as the daemon's local time, to the second. */
static std::string interface_cache_time(time_t when)
{
    // If the time cannot be split or formatted, the raw count of seconds is shown instead.
    struct tm tm = {};
    char text[64];
    if (!localtime_r(&when, &tm) || strftime(text, sizeof text, "%d %B %Y %H:%M:%S", &tm) == 0)
        return std::to_string((long long)when);
    return text;
}

// Builds the line shown when no object matches, from the bounds the search used. The pattern is
// inserted raw, and the caller escapes the whole line.
std::string interface_cache_bounds(const CACHE_SEARCH &search, bool allsizes,
                                   const std::string &pattern)
{
    std::string out = "No object matches: stored " + interface_cache_time(search.stored_after) +
                      " to " + interface_cache_time(search.stored_before) + ", used " +
                      interface_cache_time(search.used_after) + " to " +
                      interface_cache_time(search.used_before) + ", ";
    if (allsizes)
        out += "all sizes";
    else
        out += std::to_string((unsigned long long)search.min_size) + " to " +
               std::to_string((unsigned long long)search.max_size) + " bytes";
    // The pattern is named only when it compiled, since search.pattern is null otherwise.
    if (search.pattern)
        out += ", URL matching \"" + pattern + "\"";
    return out;
}

void interface_page_cache(Filebuf *page, CGIMap &args, CONNECTION_T *)
{
    time_t now = time(nullptr);
    struct tm current = {};
    // If the local time cannot be found, the current-time fallback stays zeroed.
    if (!localtime_r(&now, &current))
        current = {};
    // The epoch fallback is 1 January 1970 at 00:00, local time.
    struct tm epoch = {};
    epoch.tm_year = 70;
    epoch.tm_mday = 1;

    INTERFACE_DATE stored_after, stored_before, used_after, used_before;
    CACHE_SEARCH search;
    // The "after" bounds default to the epoch and start at second 0; the "before" bounds default
    // to now and end at second 59.
    search.stored_after = (time_t)interface_cache_date(args, "ma", "maepoch", epoch, false,
                                                       &stored_after);
    search.stored_before = (time_t)interface_cache_date(args, "mb", "mbcurtime", current, true,
                                                        &stored_before);
    search.used_after = (time_t)interface_cache_date(args, "aa", "aaepoch", epoch, false,
                                                     &used_after);
    search.used_before = (time_t)interface_cache_date(args, "ab", "abcurtime", current, true,
                                                      &used_before);

    const bool allsizes = args["allsizes"] == "on";
    // Sizes that do not parse keep these defaults, 0 and INTERFACE_CACHE_MAX_SIZE, and the form
    // then shows them.
    uint64_t min_shown = 0, max_shown = INTERFACE_CACHE_MAX_SIZE;
    if (!allsizes) {
        (void)interface_cache_size(args["minsize"], &min_shown);
        (void)interface_cache_size(args["maxsize"], &max_shown);
    }
    search.min_size = min_shown;
    /* "All sizes" has no upper bound: objects past 4 GiB are found too. */
    search.max_size = allsizes ? UINT64_MAX : max_shown;
    // The delete box is never drawn ticked again, so each removal needs a fresh tick.
    search.remove = args["delete"] == "on";
    // found holds at most this many objects, while matches counts all of them, so the two can
    // differ.
    search.max_rows = INTERFACE_LIST_ROWS_MAX;

    // The form's hidden field sends "yes", so a first visit shows only usage and the form.
    const bool show = args["show"] == "yes";
    const std::string pattern = args["pattern"];
    // An expression is compiled only for a search with a non-empty pattern. One that fails to
    // compile leaves search.pattern null, and the URL is then not filtered.
    std::unique_ptr<regex_posix_t, void (*)(regex_posix_t *)> re(
        show && !pattern.empty() ? reg_compile(pattern.c_str(), REG_COMPILE_ICASE) : nullptr,
        reg_free);
    search.pattern = re.get();

    CACHE_USAGE usage;
    std::list<CACHE_FOUND> found;
    int64_t matches = 0;
    // Without a cache section, browse is not called and matches stays 0.
    if (cache_section)
        matches = cache_section->browse(show ? &search : nullptr, &usage, &found);

    char line[512];
    std::string out = "<table class=\"bigdialog\" align=\"center\">\n"
                      "<tr><td class=\"dialoghead\" colspan=\"2\">Cache information</td></tr>\n";
    snprintf(line, sizeof line, "%d entries / %llu bytes / %llu%% used", usage.mem_objects,
             (unsigned long long)usage.mem_bytes,
             (unsigned long long)interface_percent(usage.mem_bytes, usage.mem_size));
    out += std::string("<tr><td>Memory cache</td><td>") + line + "</td></tr>\n";
    // Each disk store gets one row, with its directory escaped.
    for (const CACHE_STORE_USAGE &s : usage.stores) {
        snprintf(line, sizeof line, "%d entries / %llu bytes / %llu%% used", s.entries,
                 (unsigned long long)s.bytes,
                 (unsigned long long)interface_percent(s.bytes, s.size));
        out += "<tr><td>Disk cache " + interface_html(s.directory) + "</td><td>" + line +
               "</td></tr>\n";
    }
    out += "</table>\n<br>\n";

    out += "<form action=\"cache\" method=\"POST\">\n" + interface_form_field(args) +
           "<input type=\"hidden\" name=\"show\" value=\"yes\">\n"
           "<table class=\"bigdialog\" align=\"center\">\n"
           "<tr><td class=\"dialoghead\" colspan=\"2\">Regular expression match</td></tr>\n"
           "<tr><td>Pattern</td><td><input type=\"text\" name=\"pattern\" size=\"80\" value=\"" +
           interface_html(pattern) + "\"></td></tr>\n";
    // The date rows show the values the search used, fallbacks included, so the next submit
    // carries them again.
    out += interface_date_row("Modified after", "ma", "maepoch", "Epoch time", stored_after);
    out += interface_date_row("Modified before", "mb", "mbcurtime", "Current time",
                              stored_before);
    out += interface_date_row("Accessed after", "aa", "aaepoch", "Epoch time", used_after);
    out += interface_date_row("Accessed before", "ab", "abcurtime", "Current time",
                              used_before);
    out += std::string("<tr><td>File size</td><td><input type=\"checkbox\" name=\"allsizes\"") +
           (allsizes ? " checked" : "") + "> All sizes <input type=\"text\" name=\"minsize\" "
           "size=\"10\" value=\"" + std::to_string(min_shown) + "\"> - <input type=\"text\" "
           "name=\"maxsize\" size=\"10\" value=\"" + std::to_string(max_shown) + "\"> bytes"
           "</td></tr>\n"
           "<tr><td colspan=\"2\"><input type=\"checkbox\" name=\"delete\"> Delete matches"
           "</td></tr>\n"
           "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\">"
           "</td></tr>\n</table>\n</form>\n";

    if (show) {
        out += "<br>\n<table class=\"list\">\n<tr class=\"listhead\"><td>URL</td><td>Size</td>"
               "<td>Mem</td><td>Disk</td></tr>\n";
        bool even = true;
        // After a removal no objects are listed, only the table head.
        if (!search.remove) {
            for (const CACHE_FOUND &f : found) {
                size_t sep = f.key.find("://");
                std::string link = f.key.substr(0, sep) + "://xx--cache." + f.key.substr(sep + 3);
                out += std::string("<tr class=\"") + interface_row_class(&even) +
                       "\"><td><a href=\"" + interface_html(link) + "\">" +
                       interface_url_html(f.key.c_str()) + "</a></td><td>" +
                       std::to_string((long long)f.size) + "</td><td>" +
                       ((f.flags & CACHE_MEM) ? "yes" : "no") + "</td><td>" +
                       ((f.flags & CACHE_DISK) ? "yes" : "no") + "</td></tr>\n";
            }
            // With no match, the row states the bounds the search used.
            if (matches == 0)
                out += std::string("<tr class=\"") + interface_row_class(&even) +
                       "\"><td colspan=\"4\">" +
                       interface_html(interface_cache_bounds(search, allsizes, pattern)) +
                       "</td></tr>\n";
            // Matches beyond the rows returned get a count line: 520 matches with 500 rows
            // returned shows "20 more not shown".
            if (matches > (int64_t)found.size())
                out += std::string("<tr class=\"") + interface_row_class(&even) +
                       "\"><td colspan=\"4\">" +
                       std::to_string((long long)(matches - (int64_t)found.size())) +
                       " more not shown</td></tr>\n";
        }
        out += "</table>\n";
    }
    interface_page_append(page, out);
}
