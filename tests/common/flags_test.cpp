/*
 * Checks common::FlagSet against the conventions of Go's flag package. A Flags struct binds three
 * flags to one set, and each table case parses a fresh instance, then compares the bound values
 * and the arguments left over. Parse returns an outcome (Ok, Error or Help) together with error
 * text, Args gives what followed the last flag, and Usage renders the help text. The tables cover
 * syntax forms, integer bases, error wording and usage layout.
 */
#include "common/flags.hpp"

#include <gtest/gtest.h>

namespace {

// Bool, String and Int64 return references that Parse writes through, so after parsing each member
// holds the parsed value or its default. The set is declared first, so it is built before the
// initializers of the references call into it.
struct Flags {
    common::FlagSet set{"iqrelay"};
    bool& server = set.Bool("server", false, "run in relay server mode");
    std::string& wsAddr = set.String("ws-addr", ":8080", "WebSocket listen address (server mode)");
    std::int64_t& device = set.Int64("device", 0, "RTL-SDR device index (client mode)");
};

// Every case starts from the defaults false, ":8080" and 0. A bare bool never takes the next word,
// so "-server false" leaves "false" as the first rest argument and parsing stops there. With
// "-server=0 -server=T" the flag ends true because the last assignment wins.
TEST(FlagSet, ParsesGoStyle) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool server;
        std::string wsAddr;
        std::int64_t device;
        std::vector<std::string> rest;
    };
    // Parsing halts at the first non-flag, so a later "-server" stays in the rest. The same
    // happens after "--", which is itself consumed, and after a lone "-", which is kept.
    const Case cases[] = {
        {"nothing", {}, false, ":8080", 0, {}},
        {"bool alone", {"-server"}, true, ":8080", 0, {}},
        {"two dashes and =", {"--server=true", "--ws-addr=:9"}, true, ":9", 0, {}},
        {"value as next argument", {"-ws-addr", "127.0.0.1:1", "-device", "3"}, false, "127.0.0.1:1", 3, {}},
        {"bool takes no separate value", {"-server", "false"}, true, ":8080", 0, {"false"}},
        {"bool =false", {"-server=false"}, false, ":8080", 0, {}},
        {"bool =0 / =T", {"-server=0", "-server=T"}, true, ":8080", 0, {}},
        {"last value wins", {"-device", "1", "-device=2"}, false, ":8080", 2, {}},
        {"stops at non-flag", {"-device=1", "word", "-server"}, false, ":8080", 1, {"word", "-server"}},
        {"stops after --", {"--", "-server"}, false, ":8080", 0, {"-server"}},
        {"lone dash is a non-flag", {"-", "-server"}, false, ":8080", 0, {"-", "-server"}},
        {"empty value", {"-ws-addr="}, false, "", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Flags for every case, since bound values left by the previous parse would
        // otherwise leak into the next check.
        Flags f;
        auto parsed = f.set.Parse(c.args);
        ASSERT_EQ(parsed.outcome, common::FlagSet::Outcome::Ok) << parsed.error;
        EXPECT_EQ(f.server, c.server);
        EXPECT_EQ(f.wsAddr, c.wsAddr);
        EXPECT_EQ(f.device, c.device);
        // Args holds everything from the first non-flag on, in order, and is empty when all
        // arguments were flags.
        EXPECT_EQ(f.set.Args(), c.rest);
    }
}

// Int64 follows Go's base-0 literal rules. A leading 0 means octal ("010" is 8), the 0x, 0o and 0b
// prefixes pick a base, a sign is optional, and underscores may separate digits or follow a prefix
// ("0x_ff" is 255). INT64_MIN is reachable as a negated hex literal.
TEST(FlagSet, IntegerLiterals) {
    struct Case {
        const char* text;
        std::int64_t value;
    };
    const Case cases[] = {{"010", 8},          {"0x1", 1},       {"0X1f", 31},        {"0b101", 5},
                          {"0o17", 15},        {"-1", -1},       {"+7", 7},           {"1_000", 1000},
                          {"0x_ff", 255},      {"0", 0},         {"-0x8000000000000000", INT64_MIN},
                          {"4294967296", 4294967296LL},          {"9223372036854775807", INT64_MAX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Flags f;
        // The value is passed as a separate argument, so the "-flag value" path is tested rather
        // than "=".
        auto parsed = f.set.Parse({"-device", c.text});
        ASSERT_EQ(parsed.outcome, common::FlagSet::Outcome::Ok) << parsed.error;
        EXPECT_EQ(f.device, c.value);
    }
}

// Error texts follow Go's flag wording. "08" fails because the leading 0 selects octal; "1__0" and
// "_1" break the underscore rule; INT64_MAX + 1 is "value out of range", not a parse error; three
// dashes and an empty name are bad syntax. "-h" and "--help" yield Help with empty error text.
TEST(FlagSet, Errors) {
    struct Case {
        std::vector<std::string> args;
        common::FlagSet::Outcome outcome;
        std::string error;
    };
    using O = common::FlagSet::Outcome;
    const Case cases[] = {
        {{"-nope"}, O::Error, "flag provided but not defined: -nope"},
        {{"-ws-addr"}, O::Error, "flag needs an argument: -ws-addr"},
        {{"-device", "abc"}, O::Error, "invalid value \"abc\" for flag -device: parse error"},
        {{"-device=1__0"}, O::Error, "invalid value \"1__0\" for flag -device: parse error"},
        {{"-device=_1"}, O::Error, "invalid value \"_1\" for flag -device: parse error"},
        {{"-device=08"}, O::Error, "invalid value \"08\" for flag -device: parse error"},
        {{"-device=0x"}, O::Error, "invalid value \"0x\" for flag -device: parse error"},
        {{"-device=9223372036854775808"}, O::Error, "invalid value \"9223372036854775808\" for flag -device: value out of range"},
        {{"-server=yes"}, O::Error, "invalid boolean value \"yes\" for -server: parse error"},
        {{"---x"}, O::Error, "bad flag syntax: ---x"},
        {{"-=x"}, O::Error, "bad flag syntax: -=x"},
        {{"-h"}, O::Help, ""},
        {{"--help"}, O::Help, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Flags f;
        auto parsed = f.set.Parse(c.args);
        // Both outcome and text are compared in every case, so Help must also come with an empty
        // error.
        EXPECT_EQ(parsed.outcome, c.outcome);
        EXPECT_EQ(parsed.error, c.error);
    }
}

// Usage sorts flags by name, not by the order they were defined. A one-letter name with no type
// word stays on its line after a tab, while the others break to an indented line. The type word is
// "int" for Int64, "string" for String and none for Bool. Only a non-zero default is shown:
// ":8080" is, while "", false and 0 are not.
TEST(FlagSet, UsageListsFlagsInOrderWithDefaults) {
    common::FlagSet set("prog");
    set.Bool("server", false, "run in relay server mode");
    set.String("ws-addr", ":8080", "WebSocket listen address (server mode)");
    set.String("hostname", "", "public hostname for endpoint URLs (server mode)");
    set.Int64("device", 0, "RTL-SDR device index (client mode)");
    set.Bool("v", false, "verbose");
    EXPECT_EQ(set.Usage(),
              "Usage of prog:\n"
              "  -device int\n    \tRTL-SDR device index (client mode)\n"
              "  -hostname string\n    \tpublic hostname for endpoint URLs (server mode)\n"
              "  -server\n    \trun in relay server mode\n"
              "  -v\tverbose\n"
              "  -ws-addr string\n    \tWebSocket listen address (server mode) (default \":8080\")\n");
}

}  // namespace
