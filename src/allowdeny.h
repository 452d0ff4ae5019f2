#pragma once

#include <list>
#include <string>
#include <vector>

#include "profiles.h"
#include "regexp.h"
#include "ruleindex.h"
#include "section.h"

struct regex_posix_t;

/* What a two-list evaluation decided. */
enum allowdeny_outcome {
    ALLOWDENY_ACCEPTED = 0,
    ALLOWDENY_REFUSED = 1,
};

template <class Rule>
struct AllowDenyResult {
    int outcome;        /* allowdeny_outcome */
    const Rule *rule;   /* the deciding rule; NULL: the built-in default */
};

/*
 * The rules of a section with an allow list, a deny list and an
 * allow-first option (access, URL filter, URL blacklist, header, cookie
 * and MIME rules), and their one evaluation. Rebuilt with the section's
 * entries (write lock), read by checks (read lock).
 *
 * evaluate: match(rule) says whether one rule matches; each list is
 * searched in order for its first match, in at most two passes:
 * - allow_first: no allow match refuses (the section's built-in default
 *   decides, rule NULL); an allow match followed by a deny match refuses
 *   (that deny rule decides); an allow match alone accepts (that allow rule
 *   decides).
 * - otherwise: no deny match accepts at once (built-in default, rule NULL,
 *   the allow list is not searched); a deny match followed by an allow match
 *   accepts (that allow rule); a deny match alone refuses (that deny rule).
 * Each section decides what it reports: the access rules return the
 * deciding rule of an accepted client, the filters that of a refused
 * request.
 */
template <class Rule>
class AllowDenyLists {
public:
    std::list<Rule> allow;
    std::list<Rule> deny;
    /* The rules' distinct profile lists (number_profiles). */
    ProfileConditions conditions;

    /* Rebuilds both lists from a section's first two entry lists, every
     * entry in order, enabled or not; the rules of the allow list are
     * marked (allows). The lists are walked rule by rule until index is
     * called again. */
    void rebuild(const std::vector<Subsection> &lists)
    {
        indexed = false;
        allow.clear();
        deny.clear();
        for (const Item &item : lists[0].items) {
            allow.emplace_back(item);
            allow.back().allows = true;
        }
        for (const Item &item : lists[1].items)
            deny.emplace_back(item);
    }

    /* Numbers the profile list of every rule of both lists and of extra
     * (NULL: none) among conditions (profile_id). */
    void number_profiles(std::list<Rule> *extra = nullptr)
    {
        conditions.clear();
        for (std::list<Rule> *list : { &allow, &deny, extra })
            if (list)
                for (Rule &rule : *list)
                    rule.profile_id = conditions.add(rule.profiles);
    }

    /* Builds a finder per list, so that evaluate with subjects tries only
     * the rules that can match them; texts and live as IndexedRules::build
     * takes them. */
    template <class Texts, class Live>
    void index(Texts texts, Live live)
    {
        allow_finder.build(allow, texts, live);
        deny_finder.build(deny, texts, live);
        indexed = true;
    }

    /* The two-list evaluation (above). With subjects and finders, each
     * list's first match is sought among the rules that can match
     * subjects; otherwise every rule is tried in order. Either way the
     * first match is the one a walk of the list finds. */
    template <class Match>
    AllowDenyResult<Rule> evaluate(bool allow_first, const RuleSubjects *subjects,
                                   Match match) const
    {
        if (allow_first) {
            const Rule *allowed = first(allow, allow_finder, subjects, match);
            if (!allowed)
                return { ALLOWDENY_REFUSED, nullptr };
            if (const Rule *denied = first(deny, deny_finder, subjects, match))
                return { ALLOWDENY_REFUSED, denied };
            return { ALLOWDENY_ACCEPTED, allowed };
        }
        const Rule *denied = first(deny, deny_finder, subjects, match);
        if (!denied)
            return { ALLOWDENY_ACCEPTED, nullptr };
        if (const Rule *allowed = first(allow, allow_finder, subjects, match))
            return { ALLOWDENY_ACCEPTED, allowed };
        return { ALLOWDENY_REFUSED, denied };
    }

private:
    /* The first rule of list for which match(rule) is true, NULL when
     * none is. */
    template <class Match>
    const Rule *first(const std::list<Rule> &list, const IndexedRules<Rule> &finder,
                      const RuleSubjects *subjects, Match &match) const
    {
        if (indexed && subjects)
            return finder.first(*subjects, match);
        for (const Rule &rule : list)
            if (match(rule))
                return &rule;
        return nullptr;
    }

    IndexedRules<Rule> allow_finder;
    IndexedRules<Rule> deny_finder;
    bool indexed = false;   /* the finders hold the current lists */
};

/* How a rule of a two-list section reads the request. A rule whose match
 * refuses (a deny rule) matches a path when its expression matches the
 * path as written or its normal form (url_path_normal), so no spelling the
 * server reads the same way steps around it; a rule whose match lets
 * something through (an allow rule, a whitelist entry) matches only the
 * normal form, which is what the server will serve. A search stopped at a
 * limit counts as a match for the first kind and as no match for the
 * second (fail closed); for the second, *seen_stop (when given) is set, and
 * the section refuses the request. */
inline RegRule allowdeny_reg_rule(bool allows, const char *kind, const std::string &comment,
                                  RegStops &stops, bool *seen_stop = nullptr)
{
    return { kind, &comment, allows ? REG_STOPPED_NO_MATCH : REG_STOPPED_MATCH, &stops,
             allows ? seen_stop : nullptr };
}

/* Whether regex matches the request path for rule (above): raw is the path
 * as written, normal its normal form. */
bool allowdeny_path_match(const regex_posix_t *regex, const char *raw, const std::string &normal,
                          const RegRule &rule);
