/*
 * Trying many rules at once. A list of a thousand expressions tried one by
 * one costs a thousand searches per request, though almost every rule names
 * a plain piece of text that any match must contain: "example\.com" in
 * "(^|\.)example\.com$", "/ads/" in "^/ads/.*\.gif". Those pieces are
 * sought together, in one pass per field, by an Aho-Corasick automaton;
 * only the rules whose piece occurs (and the few that name none) are tried,
 * in list order, so the first match is the one the whole walk finds.
 *
 * The piece of text must really be required, or a rule that matches would
 * be skipped. The reading of a pattern is therefore a list of the shapes it
 * fully knows: plain characters, escaped punctuation, anchors and the
 * escapes of classes and assertions, "." and classes, plain groups and
 * look-arounds, and quantifiers. A class is closed where the expression
 * library closes it, POSIX members ("[:digit:]") included, since a class
 * closed too late or too early hides what follows it; inside a class only
 * the escapes of one known length (a letter escape such as \n or \d, an
 * escaped punctuation mark) are read. Anything else (an alternation
 * outside groups, inline options, verbs, back references, escapes written
 * as codes, a quote, any other escape inside a class) leaves the rule
 * without a piece, and the rule is tried for every request. Nothing is taken from inside groups and classes, and
 * a character that a quantifier may repeat zero times is dropped. Case is
 * folded on both sides, ASCII only, as the expressions are compiled
 * without regard to case and without Unicode.
 */
#include "ruleindex.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

static bool rule_posix_close(const std::string &pattern, size_t start, size_t *close);
static size_t rule_class_end(const std::string &pattern, size_t open);
static bool rule_class_escape(const std::string &pattern, size_t i);
static bool rule_escape(const std::string &pattern, size_t i, bool *literal);
static size_t rule_quantifier(const std::string &pattern, size_t i, bool *may_be_zero);
static size_t rule_group_open(const std::string &pattern, size_t open);
static size_t rule_read(const std::string &pattern, size_t i, int depth, std::string *best);

/* The escapes of one character class, assertion or control character:
 * understood, no literal. Every other letter or digit after a backslash
 * (codes, references, quotes, properties, \K) is not understood. */
static const char RULE_CLASS_ESCAPES[] = "dDwWsSbBhHvVAzZGntrfea";

/* The letter escapes read inside a class: one character each, or one of
 * the classes \d \w \s \h \v and their negations. */
static const char RULE_CLASS_MEMBER_ESCAPES[] = "dDwWsShHvVntrfeab";

/* How deep groups may nest before the reader gives up. */
#define RULE_DEPTH_MAX 64

/* ---- reading a pattern ---- */

/* Whether the "[" before start opens a POSIX member ("[:name:]", "[.x.]",
 * "[=x=]", pattern[start] being ':', '.' or '='), read as the expression
 * library reads it: the member closes at the first terminator followed by
 * "]", unless an unescaped "]" or another "[" with the same terminator
 * comes first, in which case the "[" is a plain member of the class.
 * *close: the index of the closing terminator. */
static bool rule_posix_close(const std::string &pattern, size_t start, size_t *close)
{
    size_t n = pattern.size();
    char terminator = pattern[start];
    for (size_t i = start + 1; i + 2 <= n; i++) {
        char c = pattern[i];
        if (c == '\\' && (pattern[i + 1] == ']' || pattern[i + 1] == '\\')) {
            i++;
        } else if ((c == '[' && pattern[i + 1] == terminator) || c == ']') {
            return false;
        } else if (c == terminator && pattern[i + 1] == ']') {
            *close = i;
            return true;
        }
    }
    return false;
}

/* The index of the "]" that closes the class opened at open, or npos when
 * the class is not understood (a quote, an escape at the end, no close, a
 * POSIX member outside any class). A "]" first, after the optional "^",
 * is a member. */
static size_t rule_class_end(const std::string &pattern, size_t open)
{
    size_t i = open + 1, n = pattern.size(), close = 0;
    /* "[[:name:]" outside a class is refused by the library; the two
     * word-boundary spellings "[[:<:]]" and "[[:>:]]" close as classes. */
    if (i + 3 <= n && strchr(":.=", pattern[i]) && rule_posix_close(pattern, i, &close))
        return std::string::npos;
    if (i < n && pattern[i] == '^')
        i++;
    bool first = true;
    while (i < n) {
        char c = pattern[i];
        if (c == ']' && !first)
            return i;
        first = false;
        if (c == '\\') {
            if (!rule_class_escape(pattern, i))
                return std::string::npos;
            i += 2;
            continue;
        }
        if (c == '[' && i + 4 <= n && strchr(":.=", pattern[i + 1]) &&
            rule_posix_close(pattern, i + 1, &close)) {
            i = close + 2;
            continue;
        }
        i++;
    }
    return std::string::npos;
}

/* Whether the escape at pattern[i] ("\\"), inside a class, is one whose
 * length is two bytes whatever follows: a character written as a letter
 * (\n, \t, \b the backspace...), a class such as \d or \s, or an escaped
 * punctuation mark or other byte. Every other escape (\c with the byte it
 * takes, codes, properties, quotes, digits) is not read, so the class is
 * not closed by guesswork. */
static bool rule_class_escape(const std::string &pattern, size_t i)
{
    if (i + 1 >= pattern.size())
        return false;
    unsigned char e = (unsigned char)pattern[i + 1];
    bool alnum = (e >= '0' && e <= '9') || (e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z');
    return !alnum || strchr(RULE_CLASS_MEMBER_ESCAPES, e) != nullptr;
}

/* Reads the escape at pattern[i] ("\\"). Returns false when it is not
 * understood; else *literal says whether it stands for one plain ASCII
 * character (an escaped punctuation mark or space). */
static bool rule_escape(const std::string &pattern, size_t i, bool *literal)
{
    if (i + 1 >= pattern.size())
        return false;
    unsigned char e = (unsigned char)pattern[i + 1];
    bool alnum = (e >= '0' && e <= '9') || (e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z');
    if (alnum && !strchr(RULE_CLASS_ESCAPES, e))
        return false;
    *literal = !alnum && e >= 0x20 && e < 0x80;
    return true;
}

/* The length of the quantifier at pattern[i] with its lazy or possessive
 * mark; 0 when there is none, npos when a "{" is not understood.
 * *may_be_zero: whether the atom before it may occur zero times. */
static size_t rule_quantifier(const std::string &pattern, size_t i, bool *may_be_zero)
{
    size_t n = pattern.size(), len = 0;
    if (i >= n)
        return 0;
    char c = pattern[i];
    if (c == '?' || c == '*' || c == '+') {
        *may_be_zero = c != '+';
        len = 1;
    } else if (c == '{') {
        size_t close = pattern.find('}', i);
        if (close == std::string::npos)
            return std::string::npos;
        for (size_t k = i + 1; k < close; k++)
            if (!strchr("0123456789, ", pattern[k]))
                return std::string::npos;
        *may_be_zero = true;   /* a count that may be zero, or a spelling read as text */
        len = close + 1 - i;
    } else {
        return 0;
    }
    if (i + len < n && (pattern[i + len] == '?' || pattern[i + len] == '+'))
        len++;
    return len;
}

/* The index of the first character inside the group opened at open, or
 * npos when the group is not a plain one: a capture, "(?:", a look-around
 * or an atomic group. Verbs, options, comments, names, conditions and
 * recursions are not understood. */
static size_t rule_group_open(const std::string &pattern, size_t open)
{
    size_t i = open + 1, n = pattern.size();
    if (i >= n || pattern[i] == '*')
        return std::string::npos;
    if (pattern[i] != '?')
        return i;
    std::string rest = pattern.substr(i + 1, 2);
    if (rest == "<=" || rest == "<!")
        return i + 3;
    if (!rest.empty() && strchr(":=!>", rest[0]))
        return i + 2;
    return std::string::npos;
}

/* Reads the pattern from i to its end (depth 0) or to the ")" that closes
 * the group it is in (depth > 0). At depth 0, *best becomes the longest run
 * of plain characters that every match holds in a row. Returns the index
 * after the read part (the ")" included), or npos when any part of it is
 * not understood: then the expression has no key. */
static size_t rule_read(const std::string &pattern, size_t i, int depth, std::string *best)
{
    if (depth > RULE_DEPTH_MAX)
        return std::string::npos;
    std::string run;
    auto end_run = [&] {
        if (depth == 0 && run.size() > best->size())
            *best = run;
        run.clear();
    };
    size_t n = pattern.size();
    while (i < n) {
        unsigned char c = (unsigned char)pattern[i];
        bool literal = false;   /* the atom is one plain character */
        switch (c) {
        case '\\':
            if (!rule_escape(pattern, i, &literal))
                return std::string::npos;
            c = (unsigned char)pattern[i + 1];
            i += 2;
            break;
        case '|':
            if (depth == 0)
                return std::string::npos;   /* an alternation of the whole */
            i++;
            continue;
        case ')':
            if (depth == 0)
                return std::string::npos;
            end_run();
            return i + 1;
        case '[': {
            size_t close = rule_class_end(pattern, i);
            if (close == std::string::npos)
                return close;
            i = close + 1;
            break;
        }
        case '(': {
            size_t inner = rule_group_open(pattern, i);
            if (inner == std::string::npos)
                return inner;
            i = rule_read(pattern, inner, depth + 1, best);
            if (i == std::string::npos)
                return i;
            break;
        }
        case '?':
        case '*':
        case '+':
        case '{':
            return std::string::npos;   /* a quantifier with nothing before it */
        case '.':
        case '^':
        case '$':
            i++;
            break;
        default:
            literal = c >= 0x20 && c < 0x80;
            i++;
            break;
        }
        bool may_be_zero = false;
        size_t q = rule_quantifier(pattern, i, &may_be_zero);
        if (q == std::string::npos)
            return q;
        if (literal && !(q > 0 && may_be_zero))
            run += (char)rule_fold(c);
        if (!literal || q > 0)
            end_run();   /* anything else, or a repeat, breaks the row */
        i += q;
    }
    if (depth > 0)
        return std::string::npos;   /* a group never closed */
    end_run();
    return i;
}

std::string rule_required_literal(const std::string &text)
{
    /* The expression ends at its first zero byte, as it is compiled. */
    const std::string pattern(text.c_str());
    std::string best;
    if (rule_read(pattern, 0, 0, &best) == std::string::npos)
        return "";
    return best;
}

/* ---- LiteralSet ---- */

uint32_t LiteralSet::add(std::string_view text)
{
    if (building.empty()) {
        building.emplace_back();
        nodes.emplace_back();
    }
    built = false;
    uint32_t node = 0;
    for (char c : text) {
        unsigned char byte = rule_fold((unsigned char)c);
        uint32_t next = 0;
        for (const auto &edge : building[node])
            if (edge.first == byte) {
                next = edge.second;
                break;
            }
        if (next == 0) {
            next = (uint32_t)nodes.size();
            building[node].emplace_back(byte, next);
            building.emplace_back();
            nodes.emplace_back();
        }
        node = next;
    }
    if (nodes[node].text < 0)
        nodes[node].text = count++;
    return (uint32_t)nodes[node].text;
}

void LiteralSet::clear()
{
    building.clear();
    nodes.clear();
    edge_bytes.clear();
    edge_targets.clear();
    memset(root_next, 0, sizeof root_next);
    count = 0;
    built = false;
}

void LiteralSet::finish()
{
    if (built || nodes.empty())
        return;
    /* The edges of every node, sorted, in two flat arrays. */
    edge_bytes.clear();
    edge_targets.clear();
    for (size_t i = 0; i < nodes.size(); i++) {
        auto &edges = building[i];
        std::sort(edges.begin(), edges.end());
        nodes[i].edges = (uint32_t)edge_bytes.size();
        nodes[i].edge_count = (uint32_t)edges.size();
        for (const auto &edge : edges) {
            edge_bytes.push_back(edge.first);
            edge_targets.push_back(edge.second);
        }
    }
    building.clear();
    building.shrink_to_fit();
    memset(root_next, 0, sizeof root_next);

    /* Fallback links breadth first: a node's link is found from its
     * parent's, which is nearer the root. */
    std::deque<uint32_t> queue;
    const Node &root = nodes[0];
    for (uint32_t e = 0; e < root.edge_count; e++) {
        uint32_t target = edge_targets[root.edges + e];
        root_next[edge_bytes[root.edges + e]] = target;
        nodes[target].fallback = 0;
        nodes[target].next_output = 0;
        queue.push_back(target);
    }
    while (!queue.empty()) {
        uint32_t parent = queue.front();
        queue.pop_front();
        for (uint32_t e = 0; e < nodes[parent].edge_count; e++) {
            unsigned char byte = edge_bytes[nodes[parent].edges + e];
            uint32_t target = edge_targets[nodes[parent].edges + e];
            uint32_t link = nodes[parent].fallback;
            uint32_t next;
            for (;;) {
                next = link == 0 ? root_next[byte] : child(link, byte);
                if (next != 0 || link == 0)
                    break;
                link = nodes[link].fallback;
            }
            nodes[target].fallback = next;
            nodes[target].next_output = nodes[next].text >= 0 ? next : nodes[next].next_output;
            queue.push_back(target);
        }
    }
    built = true;
}

/* ---- RuleIndex ---- */

void RuleIndex::clear()
{
    rules = 0;
    keyless.clear();
    for (int f = 0; f < RULE_FIELDS_MAX; f++) {
        literals[f].clear();
        first_of[f].clear();
        rules_of[f].clear();
        keyed[f].clear();
    }
}

void RuleIndex::add(bool live, const std::string *const *texts, int fields)
{
    uint32_t number = rules++;
    if (!live)
        return;
    std::string key;
    int key_field = -1;
    for (int f = 0; f < fields && f < RULE_FIELDS_MAX; f++) {
        if (texts[f]->empty())
            continue;
        std::string literal = rule_required_literal(*texts[f]);
        if (literal.size() > key.size()) {
            key = literal;
            key_field = f;
        }
    }
    if (key_field < 0) {
        keyless.push_back(number);
        return;
    }
    keyed[key_field].emplace_back(literals[key_field].add(key), number);
}

void RuleIndex::finish()
{
    for (int f = 0; f < RULE_FIELDS_MAX; f++) {
        literals[f].finish();
        /* Rules per literal, each run in list order. */
        auto &pairs = keyed[f];
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        first_of[f].assign((size_t)literals[f].size() + 1, 0);
        rules_of[f].clear();
        rules_of[f].reserve(pairs.size());
        size_t p = 0;
        for (uint32_t k = 0; k < literals[f].size(); k++) {
            first_of[f][k] = (uint32_t)rules_of[f].size();
            for (; p < pairs.size() && pairs[p].first == k; p++)
                rules_of[f].push_back(pairs[p].second);
        }
        first_of[f][literals[f].size()] = (uint32_t)rules_of[f].size();
        pairs.clear();
        pairs.shrink_to_fit();
    }
}

void RuleIndex::found_rules(const RuleSubjects &subjects, std::vector<uint32_t> &out) const
{
    for (int f = 0; f < RULE_FIELDS_MAX; f++) {
        if (literals[f].empty())
            continue;
        for (int s = 0; s < RULE_SUBJECTS_MAX; s++) {
            std::string_view text = subjects.text[f][s];
            if (!text.data())
                continue;
            literals[f].scan(text, [&](uint32_t literal) {
                for (uint32_t k = first_of[f][literal]; k < first_of[f][literal + 1]; k++)
                    out.push_back(rules_of[f][k]);
            });
        }
    }
    if (out.size() > 1) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
}
