/*
 * Checks startup::parsePortRange, which turns "START-END" into a pair of int64 bounds or an error
 * text. Each bound is trimmed of white space and parsed like goParseInt, so a leading "+" works
 * and ParseInt's own error text passes through. A valid range needs 1 <= START <= END <= 65535.
 */
#include "startup.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParsePortRange, Outcomes) {
    struct Case {
        const char* text;
        std::int64_t start, end;
        const char* error;  // nullptr: success
    };
    // The text is split at its first dash: "20000--1" gives END -1 (an invalid range), and "1-2-3"
    // tries to parse "2-3" as END.
    const Case cases[] = {
        {"20000-21000", 20000, 21000, nullptr},
        {" 20000 - 21000 ", 20000, 21000, nullptr},
        {"100-100", 100, 100, nullptr},
        {"1-65535", 1, 65535, nullptr},
        {"+5-+10", 5, 10, nullptr},
        {"0-100", 0, 0, "invalid range: 0-100"},
        {"1-65536", 0, 0, "invalid range: 1-65536"},
        {"21000-20000", 0, 0, "invalid range: 21000-20000"},
        {"20000--1", 0, 0, "invalid range: 20000--1"},
        {"20000", 0, 0, "expected format START-END"},
        {"", 0, 0, "expected format START-END"},
        {"1-2-3", 0, 0, "strconv.ParseInt: parsing \"2-3\": invalid syntax"},
        {"abc-100", 0, 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
        {"1-99999999999999999999", 0, 0, "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // On success r holds the pair; on failure error().text carries the message compared below.
        auto r = startup::parsePortRange(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(r->first, c.start);
            EXPECT_EQ(r->second, c.end);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

}  // namespace
