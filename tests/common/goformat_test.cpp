/*
 * Checks the Go-compatible text helpers. goDuration and goFloat must print exactly as Go formats a
 * time.Duration and a float64 with %v, goParseInt must reproduce the error texts of
 * strconv.ParseInt, and escapeControl from the log header must escape control bytes while passing
 * other UTF-8 through.
 */
#include "common/goformat.hpp"
#include "common/log.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Above a minute every smaller unit down to seconds is spelled out ("1m0s"). Below a second the
// unit switches to ms or ns, and fractions keep only the digits needed (1500ms is "1.5s";
// 3723s+5ms is "1h2m3.005s").
TEST(GoFormat, Durations) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    const Case cases[] = {{0s, "0s"},       {2s, "2s"},          {32s, "32s"},      {60s, "1m0s"},
                          {90s, "1m30s"},   {3600s, "1h0m0s"},   {1500ms, "1.5s"},  {250ms, "250ms"},
                          {1500us, "1.5ms"}, {999ns, "999ns"},   {-2s, "-2s"},      {3723s + 5ms, "1h2m3.005s"}};
    for (const auto& c : cases) EXPECT_EQ(common::goDuration(c.d), c.text);
}

TEST(GoFormat, Floats) {
    struct Case {
        double v;
        const char* text;
    };
    // 100000 and 123456.5 stay plain while 1e6 switches to exponent form with a two-digit
    // exponent; at the small end, 0.0001 stays plain and 0.00001 becomes "1e-05".
    const Case cases[] = {{1, "1"},          {2.5, "2.5"},        {-0.5, "-0.5"},      {100000, "100000"},
                          {1e6, "1e+06"},    {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
                          {1e21, "1e+21"},   {0, "0"},            {123456.5, "123456.5"}, {1e100, "1e+100"}};
    for (const auto& c : cases) EXPECT_EQ(common::goFloat(c.v), c.text) << c.v;
}

// In base 10 an underscore is invalid syntax, and an empty input fails the same way. "+5" is
// accepted.
TEST(GoFormat, ParseIntDecimalErrors) {
    EXPECT_EQ(common::goParseInt("abc", 10).error().text, "strconv.ParseInt: parsing \"abc\": invalid syntax");
    EXPECT_EQ(common::goParseInt("", 10).error().text, "strconv.ParseInt: parsing \"\": invalid syntax");
    EXPECT_EQ(common::goParseInt("99999999999999999999", 10).error().text,
              "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
    EXPECT_EQ(common::goParseInt("1_0", 10).error().text, "strconv.ParseInt: parsing \"1_0\": invalid syntax");
    EXPECT_EQ(*common::goParseInt("+5", 10), 5);
    EXPECT_EQ(*common::goParseInt("-1", 10), -1);
}

TEST(Log, EscapesControlCharacters) {
    // DEL (0x7f) counts as a control byte and is escaped as hex, while the multi-byte é passes
    // unchanged.
    EXPECT_EQ(common::escapeControl("a\nb\r\tc\x01\x7f" "d é"), "a\\nb\\r\\tc\\x01\\x7fd é");
}

}  // namespace
