// The command line of the real program: help, parse errors, the device index as the agent sees
// it, the fatal probe errors, and the interrupt while the agent waits to reconnect.

#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace support;

const std::string usage =
    "  -device int\n    \tRTL-SDR device index (client mode)\n"
    "  -hostname string\n    \tpublic hostname for endpoint URLs (server mode)\n"
    "  -ports string\n    \tTCP port range for SDR endpoints (server mode) (default \"20000-21000\")\n"
    "  -relay string\n    \trelay server URL (client mode) (default \"ws://localhost:8080\")\n"
    "  -server\n    \trun in relay server mode\n"
    "  -ws-addr string\n    \tWebSocket listen address (server mode) (default \":8080\")";

TEST(CommandLine, HelpAndParseErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string firstLine;  // of standard error
    };
    const Case cases[] = {
        {{"-h"}, 0, "Usage of " + binary("iqrelay") + ":"},
        {{"--help"}, 0, "Usage of " + binary("iqrelay") + ":"},
        {{"-nope"}, 2, "flag provided but not defined: -nope"},
        {{"-device", "abc"}, 2, "invalid value \"abc\" for flag -device: parse error"},
        {{"-server=maybe"}, 2, "invalid boolean value \"maybe\" for -server: parse error"},
        {{"-relay"}, 2, "flag needs an argument: -relay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Process p(binary("iqrelay"), c.args);
        ASSERT_EQ(p.waitExit(10000ms), std::optional<int>(c.status));
        auto lines = p.err().lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.firstLine);
        EXPECT_NE(p.err().text().find(usage), std::string::npos) << p.err().text();
        EXPECT_EQ(p.out().text(), "");
    }
}

TEST(CommandLine, DeviceIndexIsNarrowedTo32Bits) {
    // Nine simulated dongles with serials 00000001..00000009: the serial in the probe line tells
    // which index the agent was given.
    struct Case {
        const char* device;
        const char* expect;
    };
    const Case cases[] = {
        {"010", R"(device: .* \(serial=00000009 tuner=5 gains=29\))"},
        {"0x1", R"(device: .* \(serial=00000002 )"},
        {"4294967296", R"(device: .* \(serial=00000001 )"},
        {"-1", "open device: rtlsdr_open failed: "},  // index 4294967295
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        Process agent(binary("iqrelay-sim"), {"-device", c.device, "-relay", "ws://127.0.0.1:1"},
                      {"IQRELAY_SIM_DEVICES=9"});
        EXPECT_TRUE(agent.waitForLine(std::regex(c.expect), 10000ms)) << agent.err().text();
        agent.signal(SIGKILL);
    }
}

TEST(CommandLine, AgentProbeFailuresAreFatal) {
    {  // the real librtlsdr on a machine without a dongle
        Process agent(binary("iqrelay"), {});
        EXPECT_EQ(agent.waitExit(10000ms), std::optional<int>(1));
        EXPECT_TRUE(agent.waitForLine(std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S+\.cpp:\d+: no RTL-SDR devices found$)"),
                                      1000ms))
            << agent.err().text();
    }
    {
        Process agent(binary("iqrelay-sim"), {}, {"IQRELAY_SIM_FAIL_OPEN=-3"});
        EXPECT_EQ(agent.waitExit(10000ms), std::optional<int>(1));
        EXPECT_TRUE(agent.waitForLine(std::regex("open device: rtlsdr_open failed: -3$"), 1000ms)) << agent.err().text();
    }
}

TEST(CommandLine, InterruptWhileTheAgentWaitsToReconnect) {
    auto port = freePort();  // nobody listens there
    Process agent(binary("iqrelay-sim"), {"-relay", "ws://127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(agent.waitForLine(std::regex(R"(connection failed: dial: .* \(retrying in 2s\))"), 10000ms))
        << agent.err().text();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.waitExit(10000ms), std::optional<int>(0));
    EXPECT_EQ(agent.out().text(), "\nshutting down...\n");
}

TEST(CommandLine, ServerWordAfterTheFlagIsIgnored) {
    // "-server false": a boolean takes no separate value, so "false" is the first positional
    // argument; flags after it are not parsed either.
    auto port = freePort();
    Process relay(binary("iqrelay"), {"-ws-addr", "127.0.0.1:" + std::to_string(port), "-ports", "100-100", "-server",
                                      "false", "-ports", "bad"});
    EXPECT_TRUE(relay.waitForLine(std::regex("relay server listening on ws://127\\.0\\.0\\.1:" + std::to_string(port)), 10000ms))
        << relay.err().text();
    relay.signal(SIGINT);
    EXPECT_EQ(relay.waitExit(10000ms), std::optional<int>(0));
}

}  // namespace
