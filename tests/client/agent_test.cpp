// The whole agent (client::Client::Run on a thread of its own) against the in-process test
// relay and the simulated dongle, observed through its log, its banner, what the relay receives
// and what the dongle was told.
#include "client/client.hpp"
#include "sim/sim.hpp"
#include "tests/client/capture.hpp"
#include "tests/client/test_relay.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Upper bound for every wait on the relay, the dongle simulation and the captured output. A
// passing test returns as soon as the awaited event happens, so the large value only costs time
// when something is already wrong.
constexpr auto wait = std::chrono::milliseconds(15000);

// The defaults are the session id and endpoint that the banner and "session:" assertions expect
// unless a test passes its own. Doubled braces are fmt's escape for literal braces.
std::string sessionJSON(const std::string& id = "1847aca3e1ba4d15", const std::string& ep = "203.0.113.7:20000") {
    return fmt::format(R"({{"type":"session","session_id":"{}","endpoint":"{}"}})", id, ep);
}

// cmd and value are written as bare JSON numbers, so tests can pass values wider than 8 or 32 bits
// and observe how the agent truncates them.
std::string commandJSON(unsigned id, std::uint64_t value) {
    return fmt::format(R"({{"type":"command","cmd":{},"value":{}}})", id, value);
}

// Builds exactly the register message the agent should send for device d, since tests compare the
// two strings byte for byte. The gains array appears only when the device has gains, and the
// closing "}}" ends both the device object and the message.
std::string registerJSON(const sim::DeviceSpec& d) {
    std::string gains;
    for (int g : d.gains) {
        if (!gains.empty()) gains += ',';
        gains += std::to_string(g);
    }
    std::string json = fmt::format(R"({{"type":"register","device":{{"name":"{}","serial":"{}","tuner_type":{},"gain_count":{})",
                                   d.name, d.serial, d.tunerType, d.gains.size());
    if (!d.gains.empty()) json += ",\"gains\":[" + gains + "]";
    return json + "}}";
}

// Reads the little-endian 64-bit value at byte offset off; bytes 03 00 00 00 00 00 00 00 give 3.
// Casting through unsigned char keeps bytes above 0x7f from sign-extending into the higher bits.
std::uint64_t le64(const std::string& b, std::size_t off) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[off + i])) << (8 * i);
    return v;
}

// The "(retrying in X)" values of the "connection failed" lines, in order.
std::vector<std::string> retryDelays(const std::vector<std::string>& lines) {
    static const std::string mark = " (retrying in ";
    std::vector<std::string> out;
    for (const auto& l : lines) {
        // rfind takes the last marker, so peer text earlier in the line that happens to contain
        // the marker does not shift the extracted delay.
        auto at = l.rfind(mark);
        // A line without the failure prefix, the marker or a final ')' is skipped; for example, a
        // failure line whose delay part was cut off yields nothing.
        if (l.find("connection failed: ") == std::string::npos || at == std::string::npos || l.back() != ')') continue;
        // Keeps only the text between the marker and the final ')': "... (retrying in 40ms)" gives
        // "40ms".
        out.push_back(l.substr(at + mark.size(), l.size() - at - mark.size() - 1));
    }
    return out;
}

class Agent : public ::testing::Test {
protected:
    // The simulator is reset before the captures begin, so no earlier test's devices, injected
    // failures or call log carry over. fd 2 receives the agent's log and fd 1 its banner.
    void SetUp() override {
        sim::reset();
        err = std::make_unique<testsupport::FdCapture>(2);
        out = std::make_unique<testsupport::FdCapture>(1);
    }

    // The agent is stopped before the captures end so that its last log lines are included.
    // Captured output is replayed to the restored stderr only when the test failed.
    void TearDown() override {
        stopAgent();
        std::string e = err->stop();
        std::string o = out->stop();
        if (HasFailure()) {
            std::fprintf(stderr, "---- agent log ----\n%s---- standard output ----\n%s-------------------\n", e.c_str(), o.c_str());
        }
        sim::reset();
    }

    // Scaled-down settings that let retry and reconnect tests finish in milliseconds. Delays start
    // at 20ms and double up to 200ms, which produces the "20ms, 40ms, 80ms, 160ms" sequence
    // checked below. Timeouts stay at 5s, so only a test that lowers one sees it fire.
    static client::Settings quick() {
        client::Settings s;
        s.retryBase = 20ms;
        s.retryMax = 200ms;
        s.reconnectDelay = 30ms;
        s.dialTimeout = 5s;
        s.sessionTimeout = 5s;
        s.writeTimeout = 5s;
        return s;
    }

    // Runs the agent on its own thread. result is written by that thread when Run returns and
    // should be read only after runner has been joined.
    void startAgent(const std::string& url, client::Settings s = quick()) {
        agent = client::New(url, 0, std::move(s));
        runner = std::thread([this] { result = agent->Run(); });
    }

    // Stops the agent: raise the stop signal, then take the relay away so that a connection in
    // progress ends and the next wait sees the signal.
    void stopAgent() {
        // Returns at once when no agent is running, so TearDown can call it after a test that
        // already stopped its agent.
        if (!agent) return;
        agent->Stop();
        relay.reset();
        // Run has returned and result is set once join returns.
        runner.join();
        agent.reset();
    }

    // Accepts the agent's next connection, checks its register message and answers with a session.
    std::shared_ptr<testrelay::Peer> establish(const std::string& session = sessionJSON()) {
        // accept returns null if the agent did not connect within wait. The failure is recorded
        // without aborting, so the caller's ASSERT_TRUE on the returned pointer ends the test.
        auto peer = relay->accept(wait);
        if (!peer) {
            ADD_FAILURE() << "the agent did not connect";
            return nullptr;
        }
        auto reg = peer->waitText(wait);
        // rfind at position 0 only tests for a prefix: the message has to begin with the register
        // type field.
        EXPECT_TRUE(reg && reg->rfind(R"({"type":"register",)", 0) == 0) << reg.value_or("<none>");
        // The session is sent even when the register check failed, so the agent can still carry on
        // and the rest of the test runs.
        peer->sendText(session);
        return peer;
    }

    // Counts non-overlapping occurrences over the whole capture, so for the nth connection of a
    // test callers pass a running total such as n.
    bool waitLog(std::string_view needle, std::size_t times = 1) { return err->waitFor(needle, wait, times); }

    // Sends `cmds`, then a marker command whose log line proves that everything before it has
    // been dealt with; returns the dongle calls made meanwhile, as "fn(arg,arg)".
    std::vector<std::string> applied(testrelay::Peer& peer, const std::vector<std::string>& msgs) {
        // Static across every call in every test, so each marker value (7000001, 7000002, ...) is
        // new and a marker line left by an earlier call cannot satisfy this wait.
        static std::uint32_t marker = 7000000;
        // Only calls recorded after this index are reported, which leaves out the session setup
        // and any earlier case.
        auto before = sim::calls().size();
        for (const auto& m : msgs) peer.sendText(m);
        ++marker;
        peer.sendText(commandJSON(0, marker));
        // Command id 0 leaves no entry in any case's expected calls, so the marker adds only its
        // log line, e.g. "cmd: id=0x00 value=7000001".
        EXPECT_TRUE(waitLog(fmt::format("cmd: id=0x00 value={}", marker)));
        std::vector<std::string> got;
        auto calls = sim::calls();
        for (std::size_t i = before; i < calls.size(); ++i) {
            // The gain list is read for every gain index; the capture worker enters its read at its own pace.
            if (calls[i].fn == "rtlsdr_get_tuner_gains" || calls[i].fn == "rtlsdr_read_async") continue;
            // Arguments are joined with commas and no spaces, for example
            // "rtlsdr_set_tuner_if_gain(1,-100)", to match the cases' strings.
            std::string args;
            for (auto a : calls[i].args) {
                if (!args.empty()) args += ',';
                args += std::to_string(a);
            }
            got.push_back(calls[i].fn + "(" + args + ")");
        }
        return got;
    }

    // err captures fd 2 (the log) and out captures fd 1 (the banner).
    std::unique_ptr<testsupport::FdCapture> err, out;
    // Left null by tests that need no relay; stopAgent resets it to close any open connection.
    std::unique_ptr<testrelay::Relay> relay;
    std::shared_ptr<client::Client> agent;
    std::thread runner;
    // Written by the runner thread; it stays empty until Run returns.
    std::optional<common::Result<void>> result;
};

// A failing probe makes Run return an error before any dial, which the relay confirms by seeing no
// TCP accept. Each case calls Run directly on the test thread.
TEST_F(Agent, ProbeFailuresEndRun) {
    struct Case {
        const char* name;
        sim::Config cfg;
        std::string want;
    };
    // A default Config has at least one device, since other tests index devices[0]; clearing the
    // list makes the probe find none.
    sim::Config none;
    none.devices.clear();
    sim::Config refuses;
    // rtlsdr_open is made to return -3, and that number appears unchanged in the expected error
    // text.
    refuses.fail.open = -3;
    const Case cases[] = {
        {"no dongle", none, "no RTL-SDR devices found"},
        {"dongle cannot be opened", refuses, "open device: rtlsdr_open failed: -3"},
    };
    relay = std::make_unique<testrelay::Relay>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::configure(c.cfg);
        auto a = client::New(relay->url(), 0, quick());
        auto r = a->Run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.want);
    }
    EXPECT_EQ(relay->tcpAccepts(), 0);
}

TEST_F(Agent, RegistersPrintsBannerAndStartsTheDongle) {
    sim::Config cfg;
    cfg.devices[0].name = "Dongle <1> & \"co\"\n";  // peer-supplied text: JSON-escaped, log-escaped
    sim::configure(cfg);
    relay = std::make_unique<testrelay::Relay>();
    // The path and query must reach the relay unchanged as the request target.
    startAgent(relay->url() + "/agents/a?x=1");

    auto peer = relay->accept(wait);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target(), "/agents/a?x=1");
    // The Host header carries the address and port of the URL.
    EXPECT_EQ(peer->host(), "127.0.0.1:" + std::to_string(relay->port()));
    auto reg = peer->waitText(wait);
    ASSERT_TRUE(reg);
    sim::DeviceSpec want = cfg.devices[0];
    want.name = R"(Dongle \u003c1\u003e \u0026 \"co\"\n)";
    EXPECT_EQ(*reg, registerJSON(want));
    peer->sendText(sessionJSON());

    ASSERT_TRUE(waitLog("SDR streaming (freq=100000000, rate=2048000)"));
    // In the log the name stays raw except for the newline, which is written as backslash and n,
    // so peer text cannot begin a new log line.
    EXPECT_EQ(err->count("device: Dongle <1> & \"co\"\\n (serial=00000001 tuner=5 gains=29)"), 1u) << err->text();
    EXPECT_EQ(err->count("session: 1847aca3e1ba4d15 endpoint: 203.0.113.7:20000"), 1u);
    EXPECT_EQ(err->count("starting SDR..."), 1u);
    EXPECT_TRUE(out->waitFor("\n=== SDR Available At ===\n203.0.113.7:20000\n========================\n\n", wait));

    // Start-up settings are 100 MHz, 2.048 Msps and gain mode 0, the same value the "gain mode
    // auto" case sends.
    auto s = sim::settings(0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->centerFreq, 100000000u);
    EXPECT_EQ(s->sampleRate, 2048000u);
    EXPECT_EQ(s->gainMode, 0);
    auto names = sim::callNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "rtlsdr_reset_buffer"), names.end());

    // Samples flow as IQ blocks of two sample blocks each.
    ASSERT_TRUE(peer->waitBinaryCount(4, wait));
    // Every IQ message is 32768 bytes, two of the 16384-byte reads checked below.
    for (auto n : peer->binarySizes()) EXPECT_EQ(n, 32768u);
    bool readArgs = false;  // the capture worker has entered its read by now
    // The last read_async call recorded wins; its last two arguments must be 15 buffers of 16384
    // bytes.
    for (const auto& c : sim::calls())
        if (c.fn == "rtlsdr_read_async" && c.args.size() >= 2)
            readArgs = c.args[c.args.size() - 2] == 15 && c.args.back() == 16384;
    EXPECT_TRUE(readArgs) << "rtlsdr_read_async(15, 16384) expected";
}

TEST_F(Agent, IQBlocksAreWholeSampleBlocksInOrder) {
    sim::Config cfg;
    cfg.stamp = true;  // each sample block starts with its number in the read
    sim::configure(cfg);
    relay = std::make_unique<testrelay::Relay>();
    startAgent(relay->url());
    auto peer = establish();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->waitBinaryCount(8, wait));
    auto blocks = peer->binaryData();
    ASSERT_GE(blocks.size(), 8u);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(blocks[k].size(), 32768u);
        // Message k holds sample blocks 2k and 2k+1; message 3, for example, starts with block 6
        // and has block 7 at offset 16384. So no block is lost, split or reordered.
        EXPECT_EQ(le64(blocks[k], 0), 2 * k);
        EXPECT_EQ(le64(blocks[k], 16384), 2 * k + 1);
    }
}

TEST_F(Agent, IQBlockHoldsEverySampleBlockThatReachedTheSize) {
    sim::Config cfg;
    cfg.extraCallbacks = {{20000, std::nullopt}, {20000, std::nullopt}};  // before the 16384-byte buffers
    sim::configure(cfg);
    relay = std::make_unique<testrelay::Relay>();
    startAgent(relay->url());
    auto peer = establish();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->waitBinaryCount(3, wait));
    auto sizes = peer->binarySizes();
    // 20000 bytes alone is below 32768, so the second 20000-byte read joins it. The message goes
    // out whole at 40000 bytes rather than being cut at 32768.
    EXPECT_EQ(sizes[0], 40000u);
    EXPECT_EQ(sizes[1], 32768u);
    EXPECT_EQ(sizes[2], 32768u);
}

TEST_F(Agent, RefusedRepliesAreRetriedWithGrowingDelay) {
    relay = std::make_unique<testrelay::Relay>();
    startAgent(relay->url());
    struct Case {
        const char* name;
        std::string reply;
        bool binary;
        std::string want;  // the failure line up to the delay
    };
    // Each case uses a fresh connection after a failed attempt, so the delays double from
    // retryBase: 20, 40, 80, 160ms.
    const Case cases[] = {
        {"error reply", R"({"type":"error","error":"expected register message with device info"})", false,
         "connection failed: expected session, got type=error err=<nil> (retrying in 20ms)"},
        {"not JSON", "<html>", false, "connection failed: expected session, got type= err="},
        {"type compared byte for byte", R"({"type":"Session","session_id":"x"})", false,
         "connection failed: expected session, got type=Session err=<nil> (retrying in 80ms)"},
        {"peer text escaped", "{\"type\":\"evil\\n2026/01/01 forged\"}", false,
         "connection failed: expected session, got type=evil\\n2026/01/01 forged err=<nil> (retrying in 160ms)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = relay->accept(wait);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->waitText(wait));
        if (c.binary) peer->sendBinary(c.reply);
        else peer->sendText(c.reply);
        EXPECT_TRUE(waitLog(c.want)) << err->text();
        // Besides logging, the agent closes the refused connection itself before retrying.
        EXPECT_TRUE(peer->waitEnded(wait));  // the agent closed this connection
    }
    auto lines = err->lines();
    // Four failures in a row give four doubling delays in order.
    EXPECT_EQ(retryDelays(lines), (std::vector<std::string>{"20ms", "40ms", "80ms", "160ms"}));

    // A session reply is read whatever the message kind; the next session prints its banner.
    auto peer = relay->accept(wait);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->waitText(wait));
    // A session reply sent as a binary message is accepted too.
    peer->sendBinary(sessionJSON("bin", "198.51.100.1:20001"));
    EXPECT_TRUE(out->waitFor("=== SDR Available At ===\n198.51.100.1:20001\n", wait));
    EXPECT_TRUE(waitLog("session: bin endpoint: 198.51.100.1:20001"));
}

TEST_F(Agent, SilentRelayFailsTheAttemptAfterTheSessionTimeLimit) {
    relay = std::make_unique<testrelay::Relay>();
    auto s = quick();
    // Short enough that an unanswered register message fails the attempt quickly.
    s.sessionTimeout = 200ms;
    startAgent(relay->url(), s);
    auto first = relay->accept(wait);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->waitText(wait));  // the register message, never answered
    // The timeout counts as an ordinary failed attempt, with the first backoff delay of 20ms.
    EXPECT_TRUE(waitLog("connection failed: read session: The socket was closed due to a timeout (retrying in 20ms)"));
    auto second = establish();
    ASSERT_TRUE(second);
    EXPECT_TRUE(waitLog("session: 1847aca3e1ba4d15"));
}

TEST_F(Agent, ConnectionEndsAndReconnects) {
    relay = std::make_unique<testrelay::Relay>();
    startAgent(relay->url());
    struct Case {
        const char* name;
        int close;  // close code, or 0 to drop the TCP connection
        std::string readLine;  // the "ws read" line expected, "" for none
    };
    // Closes 1000 and 1001 end without a "ws read" line; 1011 and a dropped TCP connection log
    // one.
    const Case cases[] = {
        {"normal closure", 1000, ""},
        {"going away", 1001, ""},
        {"internal error", 1011, "ws read: websocket: close 1011 (internal server error)"},
        {"dropped", 0, "ws read: "},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        // A distinct session id for each connection (s1 to s4) keeps their log lines apart.
        auto peer = establish(sessionJSON("s" + std::to_string(n)));
        ASSERT_TRUE(peer);
        // Counts grow across the loop, so connection n waits for the nth "SDR streaming" line.
        ASSERT_TRUE(waitLog("SDR streaming", n));
        ASSERT_TRUE(peer->waitBinaryCount(1, wait));
        auto readsBefore = err->count("ws read:");
        if (c.close != 0) peer->closeWith(static_cast<std::uint16_t>(c.close));
        else peer->drop();
        // After an established session the agent waits reconnectDelay (30ms), not the retry
        // backoff.
        ASSERT_TRUE(waitLog("disconnected, reconnecting in 30ms...", n));
        if (c.readLine.empty()) {
            EXPECT_EQ(err->count("ws read:"), readsBefore);
        } else {
            EXPECT_EQ(err->count("ws read:"), readsBefore + 1);
            EXPECT_GE(err->count(c.readLine), 1u);
        }
    }
    // Every session printed its banner; the dongle was closed after each connection and opened
    // again for the next.
    auto fifth = establish(sessionJSON("s5"));
    ASSERT_TRUE(fifth);
    EXPECT_TRUE(waitLog("SDR streaming", 5));
    EXPECT_TRUE(out->waitFor("=== SDR Available At ===", wait, 5));
    // A single open handle means each earlier connection's dongle was closed before the next one
    // opened it.
    EXPECT_EQ(sim::openHandles(), 1);
    // None of the five reconnects failed an attempt.
    EXPECT_EQ(err->count("connection failed"), 0u);
}

TEST_F(Agent, BackoffDelaysAndTheirReset) {
    // Nothing listens on this port yet, so every dial is refused.
    auto port = testrelay::freePort();
    auto s = quick();
    s.retryBase = 2ms;
    s.retryMax = 60ms;
    startAgent("ws://127.0.0.1:" + std::to_string(port), s);
    ASSERT_TRUE(waitLog("connection failed", 8));
    auto delays = retryDelays(err->lines());
    // Only the first eight are compared, since more failures may be logged by the time the lines
    // are read.
    delays.resize(8);
    // Delays double from 2ms until the next one would pass retryMax: 32ms doubled is 64ms, which
    // is capped to 60ms from then on.
    EXPECT_EQ(delays, (std::vector<std::string>{"2ms", "4ms", "8ms", "16ms", "32ms", "60ms", "60ms", "60ms"}));
    // Every failure so far is the refused dial.
    EXPECT_EQ(err->count("connection failed: dial: connect 127.0.0.1:" + std::to_string(port) + ": Connection refused"),
              err->count("connection failed"));

    // A connection that was established starts the delays again at the base.
    testrelay::Options o;
    o.port = port;
    // The relay now listens on the port the agent has been dialing.
    relay = std::make_unique<testrelay::Relay>(o);
    auto peer = establish();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(waitLog("SDR streaming"));
    auto failures = err->count("connection failed");
    // Removing the relay ends the session, and later dials are refused again.
    relay.reset();
    ASSERT_TRUE(waitLog("disconnected, reconnecting in 30ms..."));
    ASSERT_TRUE(waitLog("connection failed", failures + 2));
    auto after = retryDelays(err->lines());
    ASSERT_GE(after.size(), failures + 2);
    // The first failure after an established connection starts again at the 2ms base.
    EXPECT_EQ(after[failures], "2ms");
    EXPECT_EQ(after[failures + 1], "4ms");
}

TEST_F(Agent, BadURLsFailEveryAttemptWithDefaultDelays) {
    // A free port with no listener, so a well-formed ws URL still fails at connect.
    const std::string closed = std::to_string(testrelay::freePort());
    struct Case {
        std::string url;
        std::string want;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + closed + "/", "connection failed: dial: unsupported scheme \"http\" (want ws or wss) (retrying in 2s)"},
        {"ws://127.0.0.1:99999/", "connection failed: parse url: invalid port \":99999\" after host (retrying in 2s)"},
        {"ws://127.0.0.1:80a/", "connection failed: parse url: invalid port \":80a\" after host (retrying in 2s)"},
        {"ws:/nohost", "connection failed: dial: missing host (retrying in 2s)"},
        {"relay.example.com:8080", "connection failed: dial: unsupported scheme \"relay.example.com\" (want ws or wss) (retrying in 2s)"},
        {"ws://127.0.0.1:" + closed, "connection failed: dial: connect 127.0.0.1:" + closed + ": Connection refused (retrying in 2s)"},
        {"::", "connection failed: parse url: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Without a Settings argument the program's own delays apply, and the first retry is 2s.
        agent = client::New(c.url, 0);  // the program's own delays
        std::promise<common::Result<void>> done;
        auto fut = done.get_future();
        // The result is passed through a promise so the test can bound its wait with fut.wait_for.
        runner = std::thread([&] { done.set_value(agent->Run()); });
        EXPECT_TRUE(waitLog(c.want)) << err->text();
        agent->Stop();  // the 2 s wait ends at once
        ASSERT_EQ(fut.wait_for(wait), std::future_status::ready);
        // Stop makes Run return a success result, even though every attempt failed.
        EXPECT_TRUE(fut.get());
        runner.join();
        agent.reset();
    }
}

TEST_F(Agent, CommandsReachTheDongle) {
    relay = std::make_unique<testrelay::Relay>();
    startAgent(relay->url());
    auto peer = establish();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(waitLog("SDR streaming"));

    struct Case {
        const char* name;
        std::vector<std::string> msgs;
        std::vector<std::string> calls;
        std::string logLine;  // "" = no "cmd:" line but the marker's
    };
    const std::vector<Case> cases = {
        {"cmd and value keep their low 8 and 32 bits", {R"({"type":"command","cmd":257,"value":4294967297})"},
         {"rtlsdr_set_center_freq(1)"}, "cmd: id=0x01 value=1"},
        {"command without a value ignored", {R"({"type":"command","cmd":1})", R"({"type":"command","value":5})"}, {}, ""},
        {"frequency", {commandJSON(0x01, 433920000)}, {"rtlsdr_set_center_freq(433920000)"}, "cmd: id=0x01 value=433920000"},
        {"sample rate", {commandJSON(0x02, 250000)}, {"rtlsdr_set_sample_rate(250000)"}, "cmd: id=0x02 value=250000"},
        {"gain mode manual for any non-zero", {commandJSON(0x03, 7)}, {"rtlsdr_set_tuner_gain_mode(1)"}, "cmd: id=0x03 value=7"},
        {"gain mode auto", {commandJSON(0x03, 0)}, {"rtlsdr_set_tuner_gain_mode(0)"}, "cmd: id=0x03 value=0"},
        {"gain", {commandJSON(0x04, 400)}, {"rtlsdr_set_tuner_gain(400)"}, "cmd: id=0x04 value=400"},
        {"gain beyond int32", {commandJSON(0x04, 4294967295)}, {"rtlsdr_set_tuner_gain(-1)"}, "cmd: id=0x04 value=4294967295"},
        {"frequency correction is signed", {commandJSON(0x05, 4294967291)}, {"rtlsdr_set_freq_correction(-5)"},
         "cmd: id=0x05 value=4294967291"},
        {"all bits set is -1 ppm", {commandJSON(0x05, 4294967295)}, {"rtlsdr_set_freq_correction(-1)"},
         "cmd: id=0x05 value=4294967295"},
        {"IF gain halves are signed 16-bit", {commandJSON(0x06, 0x0001ff9c)}, {"rtlsdr_set_tuner_if_gain(1,-100)"},
         "cmd: id=0x06 value=130972"},
        {"IF stage 0xffff is -1", {commandJSON(0x06, 0xffff0001)}, {"rtlsdr_set_tuner_if_gain(-1,1)"},
         "cmd: id=0x06 value=4294901761"},
        {"test mode", {commandJSON(0x07, 2), commandJSON(0x07, 0)}, {"rtlsdr_set_testmode(1)", "rtlsdr_set_testmode(0)"},
         "cmd: id=0x07 value=2"},
        {"AGC", {commandJSON(0x08, 5)}, {"rtlsdr_set_agc_mode(1)"}, "cmd: id=0x08 value=5"},
        {"direct sampling", {commandJSON(0x09, 2), commandJSON(0x09, 0)},
         {"rtlsdr_set_direct_sampling(2)", "rtlsdr_set_direct_sampling(0)"}, "cmd: id=0x09 value=2"},
        {"offset tuning", {commandJSON(0x0a, 9)}, {"rtlsdr_set_offset_tuning(1)"}, "cmd: id=0x0a value=9"},
        {"RTL crystal, frequency and rate restored", {commandJSON(0x0b, 28800100)},
         {"rtlsdr_get_center_freq()", "rtlsdr_get_sample_rate()", "rtlsdr_set_xtal_freq(28800100,0)",
          "rtlsdr_set_center_freq(433920000)", "rtlsdr_set_sample_rate(250000)"},
         "cmd: id=0x0b value=28800100"},
        {"tuner crystal, frequency and rate restored", {commandJSON(0x0c, 28799900)},
         {"rtlsdr_get_center_freq()", "rtlsdr_get_sample_rate()", "rtlsdr_set_xtal_freq(0,28799900)",
          "rtlsdr_set_center_freq(433920000)", "rtlsdr_set_sample_rate(250000)"},
         "cmd: id=0x0c value=28799900"},
        {"gain index 0", {commandJSON(0x0d, 0)}, {"rtlsdr_set_tuner_gain(0)"}, "cmd: id=0x0d value=0"},
        {"last gain index", {commandJSON(0x0d, 28)}, {"rtlsdr_set_tuner_gain(496)"}, "cmd: id=0x0d value=28"},
        {"gain index = count", {commandJSON(0x0d, 29)}, {}, "cmd: id=0x0d value=29"},
        {"gain index far out", {commandJSON(0x0d, 4294967295)}, {}, "cmd: id=0x0d value=4294967295"},
        {"bias tee", {commandJSON(0x0e, 3)}, {"rtlsdr_set_bias_tee(1)"}, "cmd: id=0x0e value=3"},
        {"unknown 0x0f", {commandJSON(0x0f, 1)}, {}, "cmd: id=0x0f value=1"},
        {"unknown 0xff", {commandJSON(0xff, 4294967295)}, {}, "cmd: id=0xff value=4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cmdLines = err->count("cmd: ");
        EXPECT_EQ(applied(*peer, c.msgs), c.calls);
        if (!c.logLine.empty()) {
            EXPECT_EQ(err->count(c.logLine + "\n"), 1u);
        }
        // Every command that reached the dongle was logged, once; the marker adds one line.
        EXPECT_EQ(err->count("cmd: ") - cmdLines, (c.logLine.empty() ? 0 : c.msgs.size()) + 1);
    }
    auto s = sim::settings(0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->centerFreq, 433920000u);
    EXPECT_EQ(s->sampleRate, 250000u);
    // Each setting holds the last value applied to it: for example freqCorrection -1 from the last
    // 0x05 case, and ifGains[1] = -100 because the stage -1 case leaves stage 1 alone.
    EXPECT_EQ(s->rtlXtal, 28800100u);
    EXPECT_EQ(s->tunerXtal, 28799900u);
    EXPECT_EQ(s->freqCorrection, -1);
    EXPECT_EQ(s->ifGains[1], -100);
    EXPECT_EQ(s->biasTee, 1);
}

// A slow dongle call holds up only the command consumer: the reader goes on filling the command
// queue, which keeps 16 commands and drops the rest.
TEST_F(Agent, CommandQueueHoldsSixteen) {
    std::promise<void> entered, release;
    auto releasedFut = release.get_future().share();
    // The destructor releases the blocked consumer even when an assertion returns early, so
    // stopAgent can finish.
    struct Releaser {  // never leave the consumer blocked, whatever fails below
        std::promise<void>& p;
        bool done = false;
        void now() {
            if (!done) p.set_value();
            done = true;
        }
        ~Releaser() { now(); }
    } releaser{release};
    std::atomic<bool> blocked{false};
    relay = std::make_unique<testrelay::Relay>();
    startAgent(relay->url());
    auto peer = establish();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(waitLog("SDR streaming"));
    sim::onCall([&](const sim::Call& c) {
        // exchange makes only the first matching call block, so set_center_freq(111) calls made
        // later go through.
        if (c.fn == "rtlsdr_set_center_freq" && !c.args.empty() && c.args[0] == 111 && !blocked.exchange(true)) {
            entered.set_value();
            releasedFut.wait();
        }
    });
    peer->sendText(commandJSON(0x01, 111));
    // From here the consumer is held inside the dongle call.
    ASSERT_EQ(entered.get_future().wait_for(wait), std::future_status::ready);
    // Twenty commands are sent while the consumer is held: sixteen fit in the queue and the rest
    // are dropped.
    for (int i = 1; i <= 20; ++i) peer->sendText(commandJSON(0x00, static_cast<std::uint64_t>(i)));
    // The reader handles messages in order, so once this line appears it has dealt with all twenty
    // commands.
    peer->sendText(R"({"type":"error","error":"all read"})");  // logged by the reader after the 20
    EXPECT_TRUE(waitLog("server error: all read"));
    releaser.now();
    // The queue is full until the consumer has taken the 16: a marker sent earlier may be dropped.
    EXPECT_TRUE(waitLog("cmd: id=0x00 value=16"));
    // A command sent after the backlog drains shows that the queue accepts commands again.
    peer->sendText(commandJSON(0x00, 999));
    EXPECT_TRUE(waitLog("cmd: id=0x00 value=999"));
    for (int i = 1; i <= 20; ++i)
        EXPECT_EQ(err->count(fmt::format("cmd: id=0x00 value={}\n", i)), i <= 16 ? 1u : 0u) << i;
    stopAgent();  // before the hook's captures go out of scope
}

TEST_F(Agent, WithoutDongleCommandsAreDroppedSilently) {
    relay = std::make_unique<testrelay::Relay>();
    startAgent(relay->url());
    // Wait for the probe's device line so the probe still sees a working dongle before opening
    // starts to fail.
    ASSERT_TRUE(waitLog("device: "));
    sim::Config cfg;
    cfg.fail.open = -1;  // the probe is done; the connection's open fails
    sim::configure(cfg);
    auto peer = establish();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(waitLog("open SDR: rtlsdr_open failed: -1"));
    // These commands arrive while no dongle is open.
    for (int i = 1; i <= 3; ++i) peer->sendText(commandJSON(0x01, 1000 + static_cast<std::uint64_t>(i)));
    peer->sendText(R"({"type":"error","error":"sent"})");
    ASSERT_TRUE(waitLog("server error: sent"));
    std::this_thread::sleep_for(200ms);  // the consumer takes them at once; give it the chance
    // With no dongle there is no IQ data at all.
    EXPECT_EQ(peer->binarySizes().size(), 0u);

    // The next connection has the dongle: only what is sent then is applied.
    sim::configure(sim::Config{});
    // Closing ends this connection, and the next one opens the dongle with the default config.
    peer->closeWith(1000);
    auto next = establish();
    ASSERT_TRUE(next);
    ASSERT_TRUE(waitLog("SDR streaming"));
    next->sendText(commandJSON(0x01, 2000));
    ASSERT_TRUE(waitLog("cmd: id=0x01 value=2000"));
    // The three earlier commands left no "cmd:" line at all.
    EXPECT_EQ(err->count("cmd: "), 1u);
    EXPECT_EQ(err->count("start async"), 0u);
}

TEST_F(Agent, MessagesDuringASession) {
    relay = std::make_unique<testrelay::Relay>();
    startAgent(relay->url());
    auto peer = establish();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(waitLog("SDR streaming"));
    peer->sendBinary("binary from the relay is ignored");
    // Malformed JSON is logged once as "parse message:" and does not end the connection.
    peer->sendText("{not json");
    peer->sendText(R"({"type":"error","error":"boom\n2026/01/01 00:00:00 forged"})");
    // A message of another type is ignored even though it carries cmd and value.
    peer->sendText(R"({"type":"hello","cmd":1,"value":5})");
    peer->sendText(commandJSON(0x01, 123456789));
    EXPECT_TRUE(waitLog("cmd: id=0x01 value=123456789"));
    EXPECT_EQ(err->count("parse message: "), 1u);
    EXPECT_EQ(err->count("server error: boom\\n2026/01/01 00:00:00 forged\n"), 1u);
    EXPECT_EQ(err->count("cmd: "), 1u);
    EXPECT_EQ(err->count("disconnected"), 0u);
}

// A relay that stops reading: the IQ write passes its deadline, which ends the connection; the
// dongle is stopped and the agent connects again.
TEST_F(Agent, FailedIQSendEndsTheConnection) {
    relay = std::make_unique<testrelay::Relay>();
    auto s = quick();
    // A short write deadline lets a stalled relay end the connection quickly.
    s.writeTimeout = 300ms;
    startAgent(relay->url(), s);
    auto peer = establish();
    ASSERT_TRUE(peer);
    // The relay stops reading, so the socket buffers fill and the agent's IQ write blocks until
    // its deadline.
    peer->pauseReading();
    ASSERT_TRUE(waitLog("ws write iq: The socket was closed due to a timeout"));
    ASSERT_TRUE(waitLog("disconnected, reconnecting in 30ms..."));
    auto next = establish();
    ASSERT_TRUE(next);
    ASSERT_TRUE(waitLog("SDR streaming", 2));
    ASSERT_TRUE(next->waitBinaryCount(2, wait));
    // Exactly one write failure, and no read failure, is logged.
    EXPECT_EQ(err->count("ws write iq:"), 1u);
    EXPECT_EQ(err->count("ws read:"), 0u);
    // The failed connection's dongle was closed before the next one opened it.
    EXPECT_EQ(sim::openHandles(), 1);
}

// wss through tinyproxy with credentials, as a user configures it: the proxy from the
// environment, the relay's certificate from a CA the system would know.
TEST_F(Agent, WSSThroughAnAuthenticatingProxy) {
    // The certificate is issued for the name 127.1, which is also the host in the URL.
    auto cert = testrelay::makeCert("DNS:127.1");
    ASSERT_TRUE(cert);
    testrelay::Options o;
    o.certFile = cert->certFile;
    o.keyFile = cert->keyFile;
    relay = std::make_unique<testrelay::Relay>(o);
    // The proxy demands basic auth and passes CONNECT to the relay's port.
    testsupport::TinyProxy proxy(relay->port(), std::pair<std::string, std::string>{"agent", "s3cret"});
    ASSERT_TRUE(proxy.ok());
    // Every proxy variable is cleared in both spellings, so only the one set here applies.
    const char* vars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
    for (const char* v : vars) ::unsetenv(v);
    const std::string hp = "127.0.0.1:" + std::to_string(proxy.port());
    ::setenv("https_proxy", ("http://agent:wr0ng@" + hp).c_str(), 1);
    auto s = quick();
    s.extraCAFile = cert->certFile;
    startAgent("wss://127.1:" + std::to_string(relay->port()) + "/", s);
    EXPECT_TRUE(waitLog("connection failed: dial: proxy http://" + hp + ": 401 "));
    agent->Stop();
    runner.join();

    ::setenv("https_proxy", ("http://agent:s3cret@" + hp).c_str(), 1);
    startAgent("wss://127.1:" + std::to_string(relay->port()) + "/", s);  // the environment is read by New
    ::unsetenv("https_proxy");
    auto peer = establish();
    ASSERT_TRUE(peer);
    // The TLS server name is the URL's host exactly as written.
    EXPECT_EQ(peer->serverName(), "127.1");
    EXPECT_TRUE(waitLog("SDR streaming"));
    EXPECT_TRUE(peer->waitBinaryCount(2, wait));
    EXPECT_NE(proxy.log().find("CONNECT 127.1:" + std::to_string(relay->port())), std::string::npos);
    // Neither password appears anywhere in the log.
    EXPECT_EQ(err->count("s3cret"), 0u);
    EXPECT_EQ(err->count("wr0ng"), 0u);
    std::filesystem::remove_all(cert->dir);
}

}  // namespace
