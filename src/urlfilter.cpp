/*
 * URL filter. Allow and deny rules match the request host and path with
 * regular expressions and the address the host resolves to with address
 * ranges; the two lists are evaluated as the access rules evaluate theirs,
 * and a refused request is answered with a template page. The same
 * decision drives the page of the URL command "filter", which shows the
 * rule that would refuse the request.
 *
 * The host is resolved lazily, only when a rule reaches its address
 * condition, and at most once per check. The lookup may wait on a DNS
 * server, so it is made without the section lock: the check stops, the
 * lock is released, the host is resolved, and the check runs again under
 * the lock with the answer. Pages are sent without the lock as well.
 */
#include "urlfilter.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "access.h"
#include "compat.h"
#include "connection.h"
#include "dnscache.h"
#include "filebuf.h"
#include "header.h"
#include "hooks.h"
#include "interface.h"
#include "log.h"
#include "misc.h"
#include "profiles.h"
#include "regexp.h"
#include "templates.h"
#include "xml.h"

static const char *filter_host(const CONNECTION_T *conn);
static const char *filter_path(const CONNECTION_T *conn);
static bool filter_match(const Filter &rule, const CONNECTION_T *conn, FilterLookup &lookup,
                         ProfileVerdicts &verdicts, bool *allow_stopped);
static int filter_texts(const Filter &rule, const std::string **texts);

/* The options, by position. */
static const FieldDecl filter_global_fields[] = {
    {  0, "enabled",     FIELD_BOOL },
    {  1, "allow-first", FIELD_BOOL },
    {  2, "template",    FIELD_STRING },
};

/* The fields of an entry of the lists allow and deny, by position. */
static const FieldDecl filter_rule_fields[] = {
    {  0, "enabled",   FIELD_BOOL },
    {  1, "comment",   FIELD_STRING },
    {  2, "profiles",  FIELD_STRING_LIST },
    {  3, "host",      FIELD_STRING },
    {  4, "path",      FIELD_STRING },
    {  5, "addresses", FIELD_IP_RANGE_LIST },
    {  6, "template",  FIELD_STRING },
};

FilterSection *filter_section = nullptr;

/* ---- Filter ---- */

Filter::Filter(const Item &entry)
{
    const FieldVector &f = entry.fields;
    item = &entry;
    enabled = f[0].value;
    comment = f[1].text;
    profiles = f[2].list;
    host = f[3].text;
    path = f[4].text;
    addresses = f[5].ipranges;
    template_name = f[6].text;
    compile();
}

Filter::Filter(const Filter &other)
    : item(other.item), enabled(other.enabled), comment(other.comment), profiles(other.profiles),
      host(other.host), path(other.path), addresses(other.addresses),
      template_name(other.template_name), allows(other.allows), profile_id(other.profile_id)
{
    compile();
}

Filter::~Filter()
{
    if (host_regex)
        reg_free(host_regex);
    if (path_regex)
        reg_free(path_regex);
}

void Filter::compile()
{
    host_regex = section_expression_compile(host, &refused);
    path_regex = section_expression_compile(path, &refused);
}

/* ---- matching ---- */

static const char *filter_host(const CONNECTION_T *conn)
{
    return conn->header && conn->header->host ? conn->header->host : "";
}

static const char *filter_path(const CONNECTION_T *conn)
{
    return conn->header && conn->header->path ? conn->header->path : "";
}

/* Whether rule matches the request. A rule that reaches its address
 * condition before the host was resolved marks the lookup NEEDED and
 * answers false; the caller then discards the evaluation. A host without
 * an address (one that does not resolve, or any host in offline mode,
 * which makes no lookup) lies inside a deny rule's address list and
 * outside an allow rule's: a whitelist of addresses lets through only
 * hosts known to lie in it, and a name only an upstream resolves or a
 * copy from the cache steps around neither kind. An allow rule whose
 * search stopped at a limit does not match and sets *allow_stopped. */
static bool filter_match(const Filter &rule, const CONNECTION_T *conn, FilterLookup &lookup,
                         ProfileVerdicts &verdicts, bool *allow_stopped)
{
    if (!rule.enabled || rule.refused)
        return false;
    if (!verdicts.accepts(rule.profile_id))
        return false;
    RegRule reading = allowdeny_reg_rule(rule.allows, rule.allows ? "url filter allow"
                                                                   : "url filter deny",
                                         rule.comment, rule.stops, allow_stopped);
    if (rule.host_regex && !reg_rule_match(rule.host_regex, filter_host(conn), reading))
        return false;
    /* A deny rule reads the path as written and as the server will read
     * it, an allow rule only as the server will: escapes, dot segments and
     * doubled slashes step around no rule. */
    if (rule.path_regex &&
        !allowdeny_path_match(rule.path_regex, filter_path(conn), lookup.path_normal, reading))
        return false;
    if (rule.addresses.ranges.empty())
        return true;
    if (conn->flags & CONN_OFFLINE)
        return !rule.allows;
    switch (lookup.state) {
    case FILTER_LOOKUP_NONE:
    case FILTER_LOOKUP_NEEDED:
        lookup.state = FILTER_LOOKUP_NEEDED;
        return false;
    case FILTER_LOOKUP_UNRESOLVED:
        return !rule.allows;
    case FILTER_LOOKUP_RESOLVED:
        return access_address_match(rule.addresses, lookup.address.c_str());
    }
    return false;
}

void filter_resolve(const CONNECTION_T *conn, FilterLookup &lookup)
{
    std::unique_ptr<HOSTENT, void (*)(HOSTENT *)> answer(net_dns(filter_host(conn)), hostent_free);
    char text[INET_ADDRSTRLEN];
    if (answer && answer->addr && inet_ntop(AF_INET, answer->addr, text, sizeof text)) {
        lookup.state = FILTER_LOOKUP_RESOLVED;
        lookup.address = text;
    } else {
        lookup.state = FILTER_LOOKUP_UNRESOLVED;
        lookup.address.clear();
    }
}

/* ---- FilterSection ---- */

FilterSection::FilterSection() : Section("url-filtering", SECTION_RWLOCK)
{
    fields_require(filter_global_fields);
    list_require(0, "allow", filter_rule_fields, std::size(filter_rule_fields));
    list_require(1, "deny", filter_rule_fields, std::size(filter_rule_fields));
    /* The global vector never changes size, so these stay valid. */
    enabled = &fields[0].value;
    allowfirst = &fields[1].value;
    template_name = &fields[2].text;
    processors.Add(filter_reqcheck, PROCESSOR_REQCHECK);
}

int FilterSection::item_check(const Item &item, std::string *nature)
{
    int flawed = section_host_expressions_check(item, { 3 }, nature);
    return flawed >= 0 ? flawed : section_expressions_check(item, { 3, 4 }, nature);
}

/* The expressions the index reads: host (field 0) and path (field 1). */
static int filter_texts(const Filter &rule, const std::string **texts)
{
    texts[0] = &rule.host;
    texts[1] = &rule.path;
    return 2;
}

void FilterSection::update()
{
    rules.rebuild(subsections);
    rules.number_profiles();
    rules.index(filter_texts, [](const Filter &rule) { return rule.enabled && !rule.refused; });
}

int FilterSection::check(const CONNECTION_T *conn, FilterLookup &lookup, const Filter **rule) const
{
    *rule = nullptr;
    /* A profile rule's search stopped at a limit: what the request's
     * profiles would have been is not known, and no rule that names them
     * can be trusted to apply or not. Refused whatever this section says. */
    if (conn->search_stopped) {
        *rule = &builtin;
        return FILTER_REFUSE;
    }
    if (!*enabled || (conn->bypass & BYPASS_URLFILTER))
        return FILTER_PASS;
    lookup.path_normal = url_path_normal(filter_path(conn));
    /* Only the rules whose host or path (as written or as the server reads
     * it) can match are tried, in list order, so the first match is the one
     * a walk of the list finds. */
    ProfileVerdicts verdicts(conn->profiles, rules.conditions);
    RuleSubjects subjects;
    subjects.text[0][0] = rule_subject(filter_host(conn));
    subjects.text[1][0] = rule_subject(filter_path(conn));
    subjects.text[1][1] = rule_subject(lookup.path_normal.c_str());
    bool allow_stopped = false;
    auto match = [&](const Filter &candidate) {
        return filter_match(candidate, conn, lookup, verdicts, &allow_stopped);
    };
    AllowDenyResult<Filter> result = rules.evaluate(*allowfirst != 0, &subjects, match);
    if (lookup.state == FILTER_LOOKUP_NEEDED)
        return FILTER_NEED_ADDRESS;
    /* An allow rule whose search stopped lets nothing through, and the
     * request it might have let through is refused. */
    if (allow_stopped) {
        *rule = &builtin;
        return FILTER_REFUSE;
    }
    if (result.outcome == ALLOWDENY_ACCEPTED)
        return FILTER_PASS;
    *rule = result.rule ? result.rule : &builtin;
    return FILTER_REFUSE;
}

/* The refusal page of rule (NULL: the section's own): the rule's
 * template, else the section's, else "blocked". The caller holds the read
 * lock. */
std::string FilterSection::page_of(const Filter *rule) const
{
    if (rule && !rule->template_name.empty())
        return rule->template_name;
    if (!template_name->empty())
        return *template_name;
    return "blocked";
}

int FilterSection::check_and_block(CONNECTION_T *conn)
{
    std::string page;
    int rc = decide(conn, [&](const Filter *rule) {
        if (rule)
            page = page_of(rule);
    });
    if (rc != FILTER_REFUSE)
        return 0;
    send_refusal(conn, page);
    return 1;
}

void FilterSection::refuse(CONNECTION_T *conn)
{
    std::string page;
    {
        SectionReadGuard guard(*this);
        page = page_of(nullptr);
    }
    send_refusal(conn, page);
}

void FilterSection::send_refusal(CONNECTION_T *conn, const std::string &page)
{
    const HEADER *h = conn->header;
    putlog(LOG_URLFILTER, "blocked: %s%s", filter_host(conn), filter_path(conn));
    conn->variables["FILTER"] = "URL Filter";
    template_section->send_or_close(page.c_str(), conn,
                                    h && h->type == HEADER_CONNECT ? 404 : 200);
    conn->logentry.filter_name = "url-filter";
    conn->logentry.filtering_reason = "-";
}

void FilterSection::check_show(CONNECTION_T *conn)
{
    std::string title = "URL filter match for " +
                        interface_html(std::string(filter_host(conn)) + filter_path(conn));
    Filebuf page;
    bool ok = interface_command_page_start(conn, &page, title) &&
              interface_dialog_open(&page, title);
    /* Read before the filter's lock: the general section has its own. */
    int line_length = section_line_length();

    /* The deciding entry is drawn into a buffer of its own under the lock;
     * the page goes out after the lock is released. */
    Filebuf rows;
    decide(conn, [&](const Filter *rule) {
        if (!rule)
            ok = ok && interface_dialog_note(&rows, "None");
        else if (!rule->item)
            ok = ok && interface_dialog_note(&rows, "Refused: no allow rule matched");
        else
            rule->item->display(&rows, 0, line_length);
    });
    ok = ok && (rows.size == 0 || page.Add(rows.data, rows.size) == FILEBUF_OK) &&
         page.Add("</table>\n", 9) == FILEBUF_OK && interface_command_page_end(&page);
    if (!ok) {
        putlog(LOG_ERROR, "url filter: the filter page for %s%s could not be built",
               filter_host(conn), filter_path(conn));
        conn->keepalive_client = 0;
        return;
    }
    interface_send_response(conn, &page);
}

int filter_reqcheck(CONNECTION_T *conn, Filebuf *)
{
    return filter_section->check_and_block(conn);
}
