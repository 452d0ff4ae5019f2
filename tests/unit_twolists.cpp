/* The two-list contract as every section with allow and deny lists keeps
 * it: the same cases of allow-first on and off, run through the access
 * rules, the URL filter, the URL blacklist, the header, cookie and MIME
 * rules, give the same verdict, and the deciding rule each section reports
 * (the accepting one for the access rules, the refusing one for the URL
 * filter, the blacklist and the MIME rules) is the same rule. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "access.h"
#include "cookies.h"
#include "header.h"
#include "headerfilter.h"
#include "mime.h"
#include "policytest.h"
#include "stats.h"
#include "test_support.h"
#include "urlblacklist.h"
#include "urlfilter.h"

namespace {

/* What one section decided: accepted or not, and the deciding rule's
 * comment ("" for the built-in default) when the section reports it. */
struct Decision {
    bool accepted;
    bool reported;
    std::string rule;
};

/* One section kind: the section, its options besides allow-first, what a
 * rule of it holds besides enabled, comment and the condition that makes
 * it match or not, that condition, and its decision on the test request
 * (profile "on", client 10.1.2.3). */
struct Kind {
    Section *section;
    std::string options;
    const char *fields;
    std::function<std::string(bool matches)> condition;
    std::function<Decision(PolicyClient &)> decide;
};

std::string by_profile(bool matches)
{
    return std::string("<profiles>") + (matches ? "on" : "off") + "</profiles>";
}

/* The blacklist's one category, listing the test request's domain. */
std::string blacklist_tree()
{
    static std::string root;
    if (root.empty()) {
        root = test_temp_dir();
        mkdir((root + "/cat").c_str(), 0755);
        std::ofstream(root + "/cat/domains") << "example.com\n";
    }
    return root;
}

Decision refused_by(const std::string *comment)
{
    return comment ? Decision{ false, true, *comment } : Decision{ true, false, "" };
}

const std::vector<Kind> &kinds()
{
    static const std::vector<Kind> all = {
        { access_section, "", "<log>false</log><pam>false</pam>", [](bool m) {
              return std::string("<addresses>") + (m ? "10.1.2.3" : "10.9.9.9") + "</addresses>";
          },
          [](PolicyClient &client) {
              SectionReadGuard guard(*access_section);
              const Access *rule = access_section->check(client.conn, nullptr, nullptr);
              return rule ? Decision{ true, true, rule->comment } : Decision{ false, false, "" };
          } },
        { filter_section, "<enabled>true</enabled>", "", by_profile,
          [](PolicyClient &client) {
              std::string comment;
              int rc = filter_section->decide(client.conn, [&](const Filter *rule) {
                  comment = rule ? rule->comment : "";
              });
              return refused_by(rc == FILTER_REFUSE ? &comment : nullptr);
          } },
        { urlbl_section,
          "<enabled>true</enabled><directory>" + blacklist_tree() + "</directory>",
          "<categories>cat</categories>", by_profile,
          [](PolicyClient &client) {
              SectionReadGuard guard(*urlbl_section);
              const URLBL *rule = urlbl_section->check(client.conn);
              return refused_by(rule ? &rule->comment : nullptr);
          } },
        { mime_section, "<enabled>true</enabled>", "", by_profile,
          [](PolicyClient &client) {
              SectionReadGuard guard(*mime_section);
              const Mime *rule = mime_section->check(client.conn);
              return refused_by(rule ? &rule->comment : nullptr);
          } },
        { header_section, "<enabled>true</enabled>", "<direction>client</direction>", by_profile,
          [](PolicyClient &client) {
              header_section->filter(client.conn, HEADER_FILTER_CLIENT);
              const HEADER *h = client.conn->header;
              bool kept = !(h->flags & HEADER_FILTERED);
              for (const HTTP_HEADER &line : h->filtered_headers)
                  kept = kept || line.name == "X-Test";
              return Decision{ kept, false, "" };
          } },
        { cookie_section, "<enabled>true</enabled>", "<direction>both</direction><recurring>false</recurring>",
          by_profile,
          [](PolicyClient &client) {
              CookieHeader cookie("a=b");
              return Decision{ cookie_check(COOKIE_OUTGOING, client.conn, cookie) == 1, false,
                               "" };
          } },
    };
    return all;
}

void sections_ready()
{
    policytest_ready([] {
        globalstats_init();
        access_section = new AccessSection();
        filter_section = new FilterSection();
        urlbl_section = new URLBLSection();
        mime_section = new MimeSection();
        header_section = new HeaderSection();
        cookie_section = new CookieSection();
    });
}

/* Loads kind with allow rules a1, a2 and deny rules d1, d2, those named in
 * matching ("a2 d1") made to match the test request. */
void configure(const Kind &kind, bool allow_first, const std::string &matching)
{
    const std::string &element = kind.section->name;
    std::string body = "<" + element + ">" + kind.options + "<allow-first>" +
                       (allow_first ? "true" : "false") + "</allow-first>";
    for (const char *name : { "a1", "a2", "d1", "d2" }) {
        const char *list = name[0] == 'a' ? "allow" : "deny";
        bool matches = (" " + matching + " ").find(std::string(" ") + name + " ") !=
                       std::string::npos;
        body += std::string("<") + list + "><enabled>true</enabled><comment>" + name +
                "</comment>" + kind.condition(matches) + kind.fields + "</" + list + ">";
    }
    ASSERT_EQ(SECTION_LOADED, policytest_load(kind.section, body + "</" + element + ">"));
    if (kind.section == urlbl_section)
        urlbl_section->load();
}

} // namespace

TEST(TwoLists, EverySectionKeepsTheContract)
{
    sections_ready();
    struct Case {
        bool allow_first;
        const char *matching;
        bool accepted;
        const char *rule;   /* the deciding rule, "" for the built-in default */
    };
    static const Case cases[] = {
        { true, "", false, "" },
        { true, "d1", false, "" },              /* a deny match alone: no allow match */
        { true, "a2", true, "a2" },
        { true, "a1 a2", true, "a1" },          /* the first in list order */
        { true, "a2 d2", false, "d2" },
        { false, "", true, "" },
        { false, "a1", true, "" },              /* the allow list is not searched */
        { false, "d2", false, "d2" },
        { false, "d1 d2", false, "d1" },
        { false, "a2 d1 d2", true, "a2" },
    };
    for (const Kind &kind : kinds()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(kind.section->name + (c.allow_first ? " allow-first " : " ") +
                         "matching \"" + c.matching + "\"");
            configure(kind, c.allow_first, c.matching);
            PolicyClient client("GET http://www.example.com/ HTTP/1.1\r\nX-Test: 1\r\n\r\n");
            client.conn->profiles.push_back("on");
            Decision got = kind.decide(client);
            EXPECT_EQ(c.accepted, got.accepted);
            if (got.reported) {
                EXPECT_EQ(c.rule, got.rule);
            }
        }
    }
}
