/*
 * The two-list rules shared by every section with an allow list, a deny
 * list and an allow-first option; the lists and their evaluation are
 * templates in allowdeny.h, this is how their rules read a path.
 */
#include "allowdeny.h"

/* A deny rule matches the path as written or in its normal form; an allow
 * rule only the normal form, what the server will serve. */
bool allowdeny_path_match(const regex_posix_t *regex, const char *raw, const std::string &normal,
                          const RegRule &rule)
{
    /* The verdict on a stopped search tells the two kinds apart. */
    if (rule.stopped == REG_STOPPED_NO_MATCH)
        return reg_rule_match(regex, normal.c_str(), rule);
    return reg_rule_match(regex, raw ? raw : "", rule) ||
           (normal != (raw ? raw : "") && reg_rule_match(regex, normal.c_str(), rule));
}
