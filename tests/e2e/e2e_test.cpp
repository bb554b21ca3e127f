// End to end on loopback: the real relay (build/iqrelay -server), the agent linked to the
// simulated dongle (build/iqrelay-sim) and real rtl_tcp listeners (rtl_433, raw sockets).
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr auto wait = 20000ms;

std::vector<std::string> relayArgs(std::uint16_t wsPort, std::uint16_t first, std::uint16_t last) {
    return {"-server", "-ws-addr", "127.0.0.1:" + std::to_string(wsPort), "-ports",
            std::to_string(first) + "-" + std::to_string(last), "-hostname", "127.0.0.1"};
}

// The relay on a given WebSocket port, waited for.
std::unique_ptr<support::Process> startRelay(std::uint16_t wsPort, std::uint16_t first, std::uint16_t last) {
    auto p = std::make_unique<support::Process>(support::binary("iqrelay"), relayArgs(wsPort, first, last));
    if (!p->waitForLine(std::regex("relay server listening"), wait)) return nullptr;
    return p;
}

std::unique_ptr<support::Process> startAgent(std::uint16_t wsPort, std::vector<std::string> env = {}) {
    return std::make_unique<support::Process>(support::binary("iqrelay-sim"),
                                              std::vector<std::string>{"-relay", "ws://127.0.0.1:" + std::to_string(wsPort)},
                                              env);
}

// The port of the n-th endpoint the agent printed in its banner (n from 1); 0 on time-out.
std::uint16_t bannerPort(support::Process& agent, std::size_t n = 1) {
    static const std::regex endpoint(R"(^127\.0\.0\.1:([0-9]+)$)");
    std::size_t from = 0;
    std::optional<std::string> line;
    for (std::size_t i = 0; i < n; ++i) {
        line = agent.out().waitFor(endpoint, wait, from);
        if (!line) return 0;
        auto lines = agent.out().lines();
        from = static_cast<std::size_t>(std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), *line) - lines.begin()) + 1;
    }
    return static_cast<std::uint16_t>(std::stoi(line->substr(line->find(':') + 1)));
}

// A relay with `ports` session ports and an agent on the simulated dongle registered with it;
// their logs are printed when the test has failed.
struct Running {
    std::uint16_t first = 0, ports = 0, wsPort = 0;
    std::uint16_t port = 0;  // the agent's first endpoint
    std::unique_ptr<support::Process> relay, agent;

    void start(std::uint16_t sessionPorts, std::vector<std::string> env = {}) {
        ports = sessionPorts;
        first = support::freePortRun(ports);
        ASSERT_NE(first, 0);
        wsPort = support::freePort();
        relay = startRelay(wsPort, first, last());
        ASSERT_TRUE(relay);
        agent = startAgent(wsPort, std::move(env));
        port = bannerPort(*agent);
        ASSERT_NE(port, 0) << agent->err().text();
    }

    std::uint16_t last() const { return static_cast<std::uint16_t>(first + ports - 1); }

    ~Running() {
        if (!::testing::Test::HasFailure()) return;
        if (relay) std::fprintf(stderr, "---- relay log ----\n%s\n", relay->err().text().c_str());
        if (agent)
            std::fprintf(stderr, "---- agent log ----\n%s\n---- agent stdout ----\n%s\n", agent->err().text().c_str(),
                         agent->out().text().c_str());
    }
};

// rtl_433 tunes the dongle through the relay and decodes the simulated transmitter.
TEST(EndToEnd, Rtl433TunesTheDongleAndDecodes) {
    Running s;
    ASSERT_NO_FATAL_FAILURE(s.start(3, {"IQRELAY_SIM_TX=433.95M:ook:a5c3f0"}));

    support::Process rtl433("/usr/bin/timeout",
                            {"30", "rtl_433", "-d", "rtl_tcp:127.0.0.1:" + std::to_string(s.port), "-f", "433.92M", "-s", "250k",
                             "-R", "0", "-F", "json", "-M", "time:off", "-E", "quit", "-X",
                             "n=probe,m=OOK_PWM,s=400,l=800,g=1200,r=6000,bits=24,repeats>=3,match={24}a5c3f0"});
    auto decoded = rtl433.out().waitFor(std::regex("a5c3f0"), 40000ms);
    EXPECT_TRUE(decoded) << "rtl_433 stdout:\n" << rtl433.out().text() << "\nrtl_433 stderr:\n" << rtl433.err().text();
    if (decoded) {
        EXPECT_NE(decoded->find("\"model\" : \"probe\""), std::string::npos) << *decoded;
    }
    EXPECT_TRUE(s.agent->waitForLine(std::regex("cmd: id=0x02 value=250000$"), wait));
    EXPECT_TRUE(s.agent->waitForLine(std::regex("cmd: id=0x01 value=433920000$"), wait));
    rtl433.waitExit(35000ms);
}

// Every listener of a session gets the same bytes; only the controller tunes the dongle.
TEST(EndToEnd, ListenersShareOneStreamAndOnlyTheControllerTunes) {
    Running s;
    ASSERT_NO_FATAL_FAILURE(s.start(2));

    support::TestListener l[3];
    for (auto& x : l) {
        ASSERT_TRUE(x.connect(s.port));
        ASSERT_EQ(x.readExactly(12, wait).size(), 12u);
    }
    constexpr std::size_t want = 1 << 20;
    std::vector<std::uint8_t> got[3];
    for (int i = 0; i < 3; ++i) {
        got[i] = l[i].readExactly(want, wait);
        ASSERT_EQ(got[i].size(), want) << "listener " << i;
    }
    // The last to join starts with a whole IQ block that the others received too.
    const auto needle = std::vector<std::uint8_t>(got[2].begin(), got[2].begin() + 4096);
    std::size_t start[3] = {0, 0, 0};
    for (int i = 0; i < 2; ++i) {
        auto it = std::search(got[i].begin(), got[i].end(), needle.begin(), needle.end());
        ASSERT_NE(it, got[i].end()) << "listener " << i << " lacks the block the last one started with";
        start[i] = static_cast<std::size_t>(it - got[i].begin());
    }
    std::size_t common = want - std::max(start[0], start[1]);
    ASSERT_GE(common, std::size_t{256 * 1024});
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(std::equal(got[2].begin(), got[2].begin() + static_cast<std::ptrdiff_t>(common),
                               got[i].begin() + static_cast<std::ptrdiff_t>(start[i])))
            << "listener " << i << " differs";

    // l[0] joined first: the controller.
    ASSERT_TRUE(l[0].sendCommand(0x01, 123456789));
    EXPECT_TRUE(s.agent->waitForLine(std::regex("cmd: id=0x01 value=123456789$"), wait));
    ASSERT_TRUE(l[1].sendCommand(0x01, 987654321));
    std::this_thread::sleep_for(500ms);  // the relay reads and drops it meanwhile
    ASSERT_TRUE(l[0].sendCommand(0x01, 111222333));
    EXPECT_TRUE(s.agent->waitForLine(std::regex("cmd: id=0x01 value=111222333$"), wait));
    EXPECT_EQ(s.agent->err().count(std::regex("value=987654321")), 0u);
}

// The relay dies without a word and comes back on the same address: the agent registers again
// and a listener on the new endpoint receives samples.
TEST(EndToEnd, AgentReconnectsAfterTheRelayWasKilled) {
    Running s;
    ASSERT_NO_FATAL_FAILURE(s.start(2));
    support::TestListener before;
    ASSERT_TRUE(before.connect(s.port));
    ASSERT_EQ(before.readExactly(12 + 65536, wait).size(), 12u + 65536u);

    s.relay->signal(SIGKILL);
    ASSERT_TRUE(s.relay->waitExit(wait));
    EXPECT_TRUE(before.drainUntilClosed(wait));
    EXPECT_TRUE(s.agent->waitForLine(std::regex("disconnected, reconnecting in 2s\\.\\.\\.$"), wait));

    s.relay = startRelay(s.wsPort, s.first, s.last());
    ASSERT_TRUE(s.relay) << "the relay could not listen on its port again";
    auto again = bannerPort(*s.agent, 2);
    ASSERT_NE(again, 0) << s.agent->err().text();
    support::TestListener after;
    ASSERT_TRUE(after.connect(again));
    EXPECT_EQ(after.readExactly(12 + 65536, wait).size(), 12u + 65536u);
    EXPECT_EQ(s.agent->err().count(std::regex("SDR streaming")), 2u);
}

}  // namespace
