#pragma once

/* The once-per-process set-up of the unit tests that work on sections. */

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

/* text escaped for an XML element's content (&, < and >). */
static inline std::string test_xml_text(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

/* Once per process: the shipped section description (a fatal failure when
 * it does not load), then create(), which makes the sections the test file
 * works on. Each test file calls it from one set-up function of its own. */
template <class Create>
void test_sections_ready(Create create)
{
    static bool done = false;
    if (done)
        return;
    ASSERT_TRUE(test_description_load());
    create();
    if (::testing::Test::HasFatalFailure())
        return;
    done = true;
}
