// Inside one session of the relay binary: listeners joining and leaving, the controller's
// commands reaching the agent, IQ blocks reaching every listener, and the agent's text messages.

#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sys/stat.h>

namespace {

using namespace support;
using namespace std::chrono_literals;

protocol::DeviceInfo testDevice() {
    protocol::DeviceInfo dev;
    dev.Name = "Test dongle";
    dev.Serial = "00000001";
    dev.TunerType = 5;
    return dev;
}

/// A relay with one registered agent.
struct OneSession {
    std::uint16_t port = freePortRun(1);
    RelayProcess relay{port, port};
    TestAgent agent;
    std::string id;
    bool ok = false;

    OneSession() {
        if (port == 0 || !relay.ready || agent.connect(relay.wsPort)) return;
        auto reply = agent.registerDevice(testDevice());
        if (!reply || reply->Type != "session") return;
        id = reply->SessionID;
        ok = true;
    }
    std::string diag() const { return relay.proc ? relay.proc->err().text() : "no relay"; }

    /// A listener that has connected and read its header; `number` and `ctrl` as the log shows them.
    std::unique_ptr<TestListener> join(int number, bool ctrl, std::size_t from = 0) {
        auto l = std::make_unique<TestListener>();
        if (!l->connect(port)) return nullptr;
        if (l->readExactly(12, 5000ms).size() != 12) return nullptr;
        auto re = std::regex("session " + id + ": user " + std::to_string(number) + " connected \\(ctrl=" +
                             (ctrl ? "true" : "false") + "\\)");
        if (!relay.proc->waitForLine(re, 5000ms, from)) return nullptr;
        return l;
    }
    std::size_t logSize() const { return relay.proc->err().lines().size(); }
    bool logged(const std::string& re, std::size_t from = 0) { return relay.proc->waitForLine(std::regex(re), 5000ms, from).has_value(); }

    /// The value of the next command message; nullopt when none comes within `timeout`.
    std::optional<std::int64_t> nextCommandValue(std::uint8_t cmd, Millis timeout = 5000ms) {
        auto m = agent.nextMessage(timeout);
        if (!m || m->Type != "command" || !m->Cmd || *m->Cmd != cmd || !m->Value) return std::nullopt;
        return *m->Value;
    }
};

TEST(FanOut, OnlyTheLongestConnectedListenerControls) {
    OneSession s;
    ASSERT_TRUE(s.ok) << s.diag();
    auto a = s.join(0, true), b = s.join(1, false), c = s.join(2, false);
    ASSERT_TRUE(a && b && c) << s.diag();

    // B's and C's commands are dropped; A's arrive. The dropped ones were sent first, so a
    // forwarded one would arrive before A's.
    ASSERT_TRUE(b->sendCommand(1, 222));
    ASSERT_TRUE(c->sendCommand(1, 333));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(a->sendCommand(5, 0xFFFFFFFF));
    EXPECT_EQ(s.nextCommandValue(5), std::optional<std::int64_t>(4294967295));
    EXPECT_TRUE(s.logged("session " + s.id + ": user 0 cmd=0x05 value=4294967295 raw=05ffffffff$"));

    // B leaves: A stays the controller.
    b->close();
    EXPECT_TRUE(s.logged("session " + s.id + ": user 1 disconnected \\(remaining=2\\)"));
    ASSERT_TRUE(c->sendCommand(1, 333));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(a->sendCommand(1, 100000000));
    EXPECT_EQ(s.nextCommandValue(1), std::optional<std::int64_t>(100000000));

    // A leaves: C, the longest connected of those remaining, is promoted.
    auto mark = s.logSize();
    a->close();
    EXPECT_TRUE(s.logged("session " + s.id + ": promoted user 0 to controller", mark));
    EXPECT_TRUE(s.logged("session " + s.id + ": user 0 disconnected \\(remaining=1\\)", mark));
    ASSERT_TRUE(c->sendCommand(2, 250000));
    EXPECT_EQ(s.nextCommandValue(2), std::optional<std::int64_t>(250000));
    EXPECT_TRUE(s.logged("session " + s.id + ": user 2 cmd=0x02 value=250000 raw=020003d090$"));

    // Numbers are positions at joining: the newcomer is number 1 again but not the controller.
    mark = s.logSize();
    auto d = s.join(1, false, mark);
    ASSERT_TRUE(d) << s.diag();
    ASSERT_TRUE(d->sendCommand(1, 444));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c->sendCommand(1, 555));
    EXPECT_EQ(s.nextCommandValue(1), std::optional<std::int64_t>(555));

    // When the last one leaves, the next to join controls.
    // Listeners live on strands of their own: one at a time, so the log's order is known.
    c->close();
    ASSERT_TRUE(s.logged("session " + s.id + ": user 2 disconnected \\(remaining=1\\)", mark));
    d->close();
    ASSERT_TRUE(s.logged("session " + s.id + ": user 1 disconnected \\(remaining=0\\)", mark));
    mark = s.logSize();
    auto e = s.join(0, true, mark);
    ASSERT_TRUE(e) << s.diag();
    ASSERT_TRUE(e->sendCommand(3, 1));
    EXPECT_EQ(s.nextCommandValue(3), std::optional<std::int64_t>(1));
    EXPECT_FALSE(s.agent.next(300ms)) << "no command of a non-controller was forwarded";

    // A listener that sends half a packet and goes is just a listener leaving.
    auto f = s.join(1, false, mark);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write({1, 2, 3}));
    f->close();
    EXPECT_TRUE(s.logged("session " + s.id + ": user 1 disconnected \\(remaining=1\\)", mark));
    ASSERT_TRUE(e->sendCommand(4, 400));
    EXPECT_EQ(s.nextCommandValue(4), std::optional<std::int64_t>(400));
}

/// Checks that `bytes` (after the header) are whole pattern blocks in increasing order; returns
/// their numbers, or nullopt if anything is out of place.
std::optional<std::vector<std::uint32_t>> blockNumbers(const std::vector<std::uint8_t>& bytes, std::size_t blockSize) {
    if (bytes.size() % blockSize != 0) return std::nullopt;
    std::vector<std::uint32_t> numbers;
    for (std::size_t off = 0; off < bytes.size(); off += blockSize) {
        auto n = patternBlockNumber(bytes.data() + off);
        auto want = patternBlock(n, blockSize);
        if (!std::equal(want.begin(), want.end(), bytes.begin() + static_cast<std::ptrdiff_t>(off))) return std::nullopt;
        if (!numbers.empty() && n <= numbers.back()) return std::nullopt;
        numbers.push_back(n);
    }
    return numbers;
}

TEST(FanOut, BlocksReachEveryListenerWhileOthersStallOrChurn) {
    OneSession s;
    ASSERT_TRUE(s.ok) << s.diag();
    constexpr std::size_t blockSize = 32768;
    constexpr std::uint32_t blocks = 400;

    auto fast1 = s.join(0, true), fast2 = s.join(1, false);
    ASSERT_TRUE(fast1 && fast2) << s.diag();
    TestListener slow;  // reads nothing while the blocks flow
    ASSERT_TRUE(slow.connect(s.port, 4096));
    ASSERT_TRUE(s.logged("session " + s.id + ": user 2 connected"));

    // Listeners that connect and leave at once, over and over, while the blocks flow.
    std::atomic<bool> stop{false};
    std::atomic<int> churned{0};
    std::thread churn([&] {
        while (!stop) {
            TestListener l;
            if (l.connect(s.port)) ++churned;
            if (churned % 2 == 0) l.readExactly(12, 1000ms);
        }
    });

    // Paced by the fast listeners: they never have more than 16 blocks waiting, so they lose none.
    std::vector<std::uint8_t> got1, got2;
    for (std::uint32_t i = 0; i < blocks; ++i) {
        ASSERT_FALSE(s.agent.sendBinary(patternBlock(i, blockSize)));
        if (i % 16 == 15 || i + 1 == blocks) {
            auto want = (i + 1) * blockSize;
            auto r1 = fast1->readExactly(want - got1.size(), 10000ms);
            got1.insert(got1.end(), r1.begin(), r1.end());
            auto r2 = fast2->readExactly(want - got2.size(), 10000ms);
            got2.insert(got2.end(), r2.begin(), r2.end());
            ASSERT_EQ(got1.size(), want);
            ASSERT_EQ(got2.size(), want);
        }
    }
    stop = true;
    churn.join();
    EXPECT_GT(churned.load(), 10);

    auto n1 = blockNumbers(got1, blockSize), n2 = blockNumbers(got2, blockSize);
    ASSERT_TRUE(n1 && n2);
    EXPECT_EQ(n1->size(), blocks);
    EXPECT_EQ(n2->size(), blocks);

    // The stalled listener got the header and then some of the blocks, whole and in order,
    // with gaps where its queue was full; it may have been cut off once its writes stalled.
    auto header = slow.readExactly(12, 5000ms);
    ASSERT_EQ(header.size(), 12u);
    std::vector<std::uint8_t> rest;
    for (;;) {
        auto chunk = slow.readExactly(blockSize, 2000ms);
        rest.insert(rest.end(), chunk.begin(), chunk.end());
        if (chunk.size() < blockSize) break;
    }
    rest.resize(rest.size() - rest.size() % blockSize);  // a write cut off by the deadline
    auto ns = blockNumbers(rest, blockSize);
    ASSERT_TRUE(ns);
    EXPECT_LT(ns->size(), blocks) << "the stalled listener lost blocks";

    // The session survived all of it.
    ASSERT_TRUE(fast1->sendCommand(1, 1234));
    EXPECT_EQ(s.nextCommandValue(1), std::optional<std::int64_t>(1234));
    EXPECT_EQ(s.relay.proc->err().count(std::regex("tcp accept")), 0u);
}

TEST(FanOut, AgentTextIsLoggedOnlyWhenItIsAnObject) {
    OneSession s;
    ASSERT_TRUE(s.ok) << s.diag();
    for (const char* text : {"[1,2]", "42", "plain text", R"({"b":[1,"x"],"a":2.5,"c":{"d":true},"e":"line\nbreak"})", "null"})
        ASSERT_FALSE(s.agent.sendText(text));
    ASSERT_TRUE(s.logged("session " + s.id + ": client msg: map\\[\\]$"));
    auto lines = s.relay.proc->err().lines();
    std::vector<std::string> msgs;
    for (const auto& l : lines)
        if (l.find("client msg: ") != std::string::npos) msgs.push_back(l.substr(l.find("client msg: ") + 12));
    ASSERT_EQ(msgs.size(), 2u) << s.diag();
    EXPECT_EQ(msgs[0], "map[a:2.5 b:[1 x] c:map[d:true] e:line\\nbreak]");
    EXPECT_EQ(msgs[1], "map[]");
}

TEST(FanOut, AgentLeavingClosesEveryListener) {
    enum class How { closeFrame, vanish, oversized };
    struct Case {
        const char* name;
        How how;
        const char* readError;
    };
    const Case cases[] = {{"close frame", How::closeFrame, "closed"},
                          {"vanishing", How::vanish, ""},
                          {"message above 16 MiB", How::oversized, "exceeded"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneSession s;
        ASSERT_TRUE(s.ok) << s.diag();
        auto a = s.join(0, true), b = s.join(1, false);
        ASSERT_TRUE(a && b) << s.diag();
        if (c.how == How::closeFrame)
            s.agent.close(1001);
        else if (c.how == How::vanish)
            s.agent.drop();
        else
            s.agent.sendBinary(std::vector<std::uint8_t>((16u << 20) + 1, 1), 20000ms);
        EXPECT_TRUE(s.logged("session " + s.id + ": ws read: .*" + c.readError));
        EXPECT_TRUE(a->drainUntilClosed(5000ms));
        EXPECT_TRUE(b->drainUntilClosed(5000ms));
        EXPECT_TRUE(s.logged("session " + s.id + ": closed$"));
        EXPECT_TRUE(s.logged("session " + s.id + ": user 0 disconnected \\(remaining=0\\)"));
        EXPECT_TRUE(s.logged("session " + s.id + ": user 1 disconnected \\(remaining=0\\)"));
        EXPECT_EQ(s.relay.proc->err().count(std::regex("session " + s.id + ": ws read: ")), 1u);
        TestListener late;
        EXPECT_FALSE(late.connect(s.port)) << "the port no longer accepts";
        EXPECT_TRUE(canListen(s.port));
    }
}

TEST(FanOut, Rtl433TunesAndRecordsTheStream) {
    const std::string rtl433 = "/usr/bin/rtl_433";
    struct stat st{};
    if (::stat(rtl433.c_str(), &st) != 0) GTEST_SKIP() << "rtl_433 is not installed";
    OneSession s;
    ASSERT_TRUE(s.ok) << s.diag();

    char dir[] = "/tmp/relay-rtl433-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/capture.cu8";
    constexpr std::size_t blockSize = 16384;
    constexpr std::size_t samples = 200000;  // two bytes each
    Process listener(rtl433, {"-d", "rtl_tcp:127.0.0.1:" + std::to_string(s.port), "-f", "433.92M", "-s", "250k", "-n",
                              std::to_string(samples), "-w", file});
    ASSERT_TRUE(listener.started());

    // Its tuning reaches the agent as command messages, in its order.
    EXPECT_EQ(s.nextCommandValue(2, 10000ms), std::optional<std::int64_t>(250000));  // CmdSetSampleRate
    std::optional<std::int64_t> freq;
    for (int i = 0; i < 5 && !freq; ++i) {
        auto m = s.agent.nextMessage(5000ms);
        ASSERT_TRUE(m) << m.error().text << "\n" << listener.err().text();
        if (m->Cmd && *m->Cmd == 1) freq = m->Value;
    }
    EXPECT_EQ(freq, std::optional<std::int64_t>(433920000));

    // Blocks flow until it has what it asked for and exits.
    std::vector<std::uint8_t> sent;
    for (std::uint32_t i = 0; i < 2000 && !listener.waitExit(0ms); ++i) {
        auto b = patternBlock(i, blockSize);
        ASSERT_FALSE(s.agent.sendBinary(b));
        sent.insert(sent.end(), b.begin(), b.end());
        std::this_thread::sleep_for(2ms);
    }
    auto status = listener.waitExit(20000ms);
    ASSERT_TRUE(status) << listener.err().text();

    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(file.c_str());
    ::rmdir(dir);
    ASSERT_GE(got.size(), samples * 2 / 2) << listener.err().text();
    ASSERT_LE(got.size(), sent.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << "the recording is a prefix of the stream";
}

}  // namespace
