/* The HTML stream parser: tree shape, tags, comments, bad markup, limits. */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "hstream.h"
#include "test_support.h"

namespace {

/* The tree as one line: text nodes quoted, a tag's children in brackets
 * after its name: text"text" b["bold"] " tail". */
std::string shape(const htmlstream_node *n)
{
    std::string out;
    for (; n; n = n->next) {
        if (!out.empty())
            out += ' ';
        if (n->text)
            out += "\"" + std::string(n->text, n->text_length) + "\"";
        else
            out += n->tag->name;
        if (n->child)
            out += "[" + shape(n->child) + "]";
    }
    return out;
}

std::string parse_blocks(const std::vector<std::string> &blocks)
{
    HTMLStream s;
    for (const std::string &b : blocks)
        s.Add(b.data(), (int64_t)b.size());
    s.Add(nullptr, 0);
    return shape(s.root);
}

}  // namespace

struct TreeCase {
    std::vector<std::string> blocks;
    std::string shape;
};

/* The tree of each document, fed in the blocks given. */
TEST(HTMLStream, TreeTable)
{
    const TreeCase cases[] = {
        { { "text<b>bold</b> tail" }, "\"text\" b[\"bold\"] \" tail\"" },
        { { "<p>a</p>" }, "p[\"a\"]" },
        { { "ends in text" }, "\"ends in text\"" },
        { { "x<!-", "- c -->y" }, "\"xy\"" },
        { { "a<!", "-- <b> -->b" }, "\"ab\"" },
        { { "<b>a<!-- unclosed <i> " }, "b \"a\"" },
        { { "a < b" }, "\"a < b\"" },
        { { "a <> b < > c" }, "\"a <> b < > c\"" },
        { { "</z>x" }, "\"x\"" },
        { { "<div><div></div></div>" }, "div[div]" },
        { { "<DIV><p>x</P></div>y" }, "DIV[p[\"x\"]] \"y\"" },
        { { "a<b" }, "\"a<b\"" },
        { { "x>y" }, "\"x>y\"" },
        { { "   \r\n<br/>" }, "br/" },
        { { "<ul><li>1<li>2</ul>" }, "ul[li \"1\" li \"2\"]" },
        { { "<", "b", ">", "x", "<", "/", "b", ">" }, "b[\"x\"]" },
        /* Text joined from many pieces, and a NUL kept inside a text. */
        { { "<a<a", "<a", "<a x" }, "\"<a<a<a<a x\"" },
        { { std::string("a\0b<p>c\0", 8) }, std::string("\"a\0b\" p \"c\0\"", 12) },
    };
    for (const TreeCase &c : cases) {
        SCOPED_TRACE(c.shape.c_str());
        EXPECT_EQ(c.shape, parse_blocks(c.blocks));
    }
}

struct TagCase {
    const char *text;
    const char *name;   /* NULL: no tag */
    std::vector<std::pair<std::string, std::string>> attrs;
};

/* Tag texts: names, quoted and unquoted values, dropped loners. */
TEST(HTMLStream, TagTable)
{
    const TagCase cases[] = {
        { "<a href=\"x y\" id=z>", "a", { { "href", "x y" }, { "id", "z" } } },
        { "<br/>", "br/", {} },
        { "<input disabled name=q>", "input", { { "disabled", "name" } } },
        { "<img alt='a b'>", "img", { { "alt", "'a" } } },
        { "<a title=\"\">", "a", { { "title", "" } } },
        { "<a\nhref=\"<x>\">", "a", { { "href", "<x>" } } },
        { "<", nullptr, {} },
        { "<>", nullptr, {} },
        { "< >", nullptr, {} },
    };
    for (const TagCase &c : cases) {
        SCOPED_TRACE(c.text);
        htmlstream_tag *tag = htmlstream_tag_parse(c.text, (int64_t)strlen(c.text));
        if (!c.name) {
            EXPECT_EQ(nullptr, tag);
            continue;
        }
        ASSERT_NE(nullptr, tag);
        EXPECT_STREQ(c.name, tag->name);
        size_t i = 0;
        for (htmlstream_attr *a = tag->attributes; a; a = a->next, i++) {
            ASSERT_LT(i, c.attrs.size());
            EXPECT_EQ(c.attrs[i].first, a->name);
            EXPECT_EQ(c.attrs[i].second, a->value);
        }
        EXPECT_EQ(c.attrs.size(), i);
        htmlstream_tag_free(tag);
    }
}

/* 70 nested divs fold 65 times and warn once; the nodes all stay. */
TEST(HTMLStream, NestingLimit)
{
    test_runtime_init();
    test_log_clear();
    std::string doc;
    for (int i = 0; i < 70; i++)
        doc += "<div>";
    doc += "x";
    for (int i = 0; i < 70; i++)
        doc += "</div>";
    HTMLStream s;
    s.Add(doc.data(), (int64_t)doc.size());
    s.Add(nullptr, 0);
    EXPECT_TRUE(test_log_contains("HTML nesting limit 64 reached"));
    int folded = 0, nodes = 0, top = 0;
    for (htmlstream_node *n = s.root; n; n = n->next)
        top++;
    /* Walk every node without recursion. */
    for (htmlstream_node *n = s.root; n;) {
        nodes++;
        if (n->tag && n->level > 0)
            folded++;
        if (n->child) {
            n = n->child;
            continue;
        }
        while (n && !n->next)
            n = n->parent;
        if (n)
            n = n->next;
    }
    EXPECT_EQ(65, folded);
    EXPECT_EQ(71, nodes);
    EXPECT_EQ(6, top);   /* five unfolded divs and the folded sixth */
}

/* Flat and hostile shapes stay within the time-out and free without
 * recursion: a million siblings, 100k opens and 100k unmatched closes. */
TEST(HTMLStream, LargeDocuments)
{
    {
        HTMLStream s;
        std::string block;
        for (int i = 0; i < 1000; i++)
            block += "<i>t";
        for (int i = 0; i < 500; i++)
            s.Add(block.data(), (int64_t)block.size());
        s.Add(nullptr, 0);
        int n = 0;
        for (htmlstream_node *p = s.root; p; p = p->next)
            n++;
        EXPECT_EQ(1000000, n);
    }
    {
        HTMLStream s;
        std::string doc;
        for (int i = 0; i < 100000; i++)
            doc += "<i>";
        for (int i = 0; i < 100000; i++)
            doc += "</z>";
        s.Add(doc.data(), (int64_t)doc.size());
        s.Add(nullptr, 0);
        EXPECT_NE(nullptr, s.root);
    }
}

/* The tree's memory stops at its limit: a limit exactly the cost of a
 * document's tree builds it whole, one byte less stops before the node
 * that passes it and marks the tree cut; nothing after the cut is parsed. */
TEST(HTMLStream, TreeLimit)
{
    test_runtime_init();
    static const char *const docs[] = { "<a>", "<p>text</p>", "<a href=\"x\">one</a> two" };
    for (const char *doc : docs) {
        SCOPED_TRACE(doc);
        HTMLStream whole;
        whole.Add(doc, (int64_t)strlen(doc));
        whole.Add(nullptr, 0);
        ASSERT_FALSE(whole.cut);
        ASSERT_GT(whole.tree_bytes, 0);

        HTMLStream at(whole.tree_bytes);
        at.Add(doc, (int64_t)strlen(doc));
        at.Add(nullptr, 0);
        EXPECT_FALSE(at.cut);
        EXPECT_EQ(shape(whole.root), shape(at.root));

        HTMLStream past(whole.tree_bytes - 1);
        past.Add(doc, (int64_t)strlen(doc));
        past.Add(nullptr, 0);
        EXPECT_TRUE(past.cut);
        EXPECT_LE(past.tree_bytes, whole.tree_bytes - 1);
        EXPECT_NE(shape(whole.root), shape(past.root));
    }

    /* A megabyte of tags in a 64 KiB tree: cut, and counted within it. */
    std::string tags;
    for (int i = 0; i < 350000; i++)
        tags += "<a>";
    HTMLStream big(64 * 1024);
    big.Add(tags.data(), (int64_t)tags.size());
    big.Add(nullptr, 0);
    EXPECT_TRUE(big.cut);
    EXPECT_LE(big.tree_bytes, 64 * 1024);
    EXPECT_TRUE(test_log_contains("HTML tree: over 65536 bytes, the rest of the document is not parsed"));
}

/* Random bytes from an alphabet of markup, fed in random blocks, never
 * crash or leak (run under the sanitizers). */
TEST(HTMLStream, HostileBytes)
{
    std::mt19937 rng(42);
    const char alphabet[] = "<>/!-\"= abAB\n\0";
    for (int round = 0; round < 300; round++) {
        std::string doc;
        size_t len = rng() % 2000;
        for (size_t i = 0; i < len; i++)
            doc += alphabet[rng() % (sizeof alphabet - 1)];
        HTMLStream s;
        for (size_t at = 0; at < doc.size();) {
            size_t n = 1 + rng() % 17;
            if (n > doc.size() - at)
                n = doc.size() - at;
            s.Add(doc.data() + at, (int64_t)n);
            at += n;
        }
        s.Add(nullptr, 0);
    }
}
