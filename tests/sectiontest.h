#pragma once

/* The once-per-process set-up of the unit tests that work on sections. */

#include <gtest/gtest.h>

#include "test_support.h"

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
