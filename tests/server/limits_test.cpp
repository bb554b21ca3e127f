// The relay's time limits, shortened: a Server run in this process on an io_context of the test.

#include "server/server.hpp"
#include "tests/support/support.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using namespace support;
using namespace std::chrono_literals;

/// A relay on 127.0.0.1 (port chosen by the system) served by a thread of the test.
struct InProcessRelay {
    boost::asio::io_context ioc{1};
    std::shared_ptr<server::Server> srv;
    std::uint16_t wsPort = 0;
    std::thread thread;

    InProcessRelay(std::uint16_t first, std::uint16_t last, server::Limits limits) {
        srv = server::New("127.0.0.1:0", first, last, "");
        srv->setLimits(limits);
        auto port = srv->start(ioc);
        if (!port) return;
        wsPort = *port;
        thread = std::thread([this] { ioc.run(); });
    }
    ~InProcessRelay() {
        srv->stop();
        // Let the sessions end before the loop stops (their agents are gone by now).
        for (int i = 0; i < 250 && !srv->sessionIDs().empty(); ++i) std::this_thread::sleep_for(20ms);
        ioc.stop();
        if (thread.joinable()) thread.join();
    }
};

protocol::DeviceInfo testDevice() {
    protocol::DeviceInfo dev;
    dev.Name = "In-process dongle";
    return dev;
}

bool stillConnected(TestListener& l, Millis quiet) {
    // Connected and silent: nothing readable (no data, no end) for `quiet`.
    return !l.readable(quiet);
}

TEST(Limits, ListenerTakingBlocksIsNotIdle) {
    auto port = freePortRun(1);
    ASSERT_NE(port, 0);
    server::Limits limits;
    limits.idle = 2s;
    InProcessRelay relay(port, port, limits);
    ASSERT_NE(relay.wsPort, 0);

    TestAgent agent;
    ASSERT_FALSE(agent.connect(relay.wsPort));
    auto reply = agent.registerDevice(testDevice());
    ASSERT_TRUE(reply && reply->Type == "session");

    TestListener reader, talker;
    ASSERT_TRUE(reader.connect(port));
    ASSERT_EQ(reader.readExactly(12, 5000ms).size(), 12u);

    // Blocks flow for three idle limits: the reader sends no command but stays.
    const std::size_t blockSize = 1024;
    auto start = std::chrono::steady_clock::now();
    std::uint32_t i = 0;
    while (std::chrono::steady_clock::now() - start < 6s) {
        ASSERT_FALSE(agent.sendBinary(patternBlock(i, blockSize)));
        auto got = reader.readExactly(blockSize, 5000ms);
        ASSERT_EQ(got.size(), blockSize) << "disconnected after " << i << " blocks";
        ++i;
        std::this_thread::sleep_for(100ms);
    }

    // A listener that only sends commands stays too, while the reader, with the blocks stopped, goes.
    ASSERT_TRUE(talker.connect(port));
    ASSERT_EQ(talker.readExactly(12, 5000ms).size(), 12u);
    start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 5s) {
        ASSERT_TRUE(talker.sendCommand(0x7f, 1));
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(reader.drainUntilClosed(5000ms), std::optional<std::size_t>(0)) << "idle listener disconnected";
    EXPECT_TRUE(stillConnected(talker, 200ms));

    // A packet cut short counts for nothing: silent after it, the listener is disconnected.
    ASSERT_TRUE(talker.write({1, 2}));
    EXPECT_TRUE(talker.drainUntilClosed(10000ms));
    agent.close(1000);
}

TEST(Limits, ListenerWhoseWritesStallIsDisconnected) {
    auto port = freePortRun(1);
    ASSERT_NE(port, 0);
    server::Limits limits;
    limits.write = 500ms;
    InProcessRelay relay(port, port, limits);
    ASSERT_NE(relay.wsPort, 0);

    TestAgent agent;
    ASSERT_FALSE(agent.connect(relay.wsPort));
    auto reply = agent.registerDevice(testDevice());
    ASSERT_TRUE(reply && reply->Type == "session");

    // The controller stops reading; the other listener reads everything.
    TestListener stalled, reader;
    ASSERT_TRUE(stalled.connect(port, 4096));
    ASSERT_TRUE(reader.connect(port));
    ASSERT_EQ(reader.readExactly(12, 5000ms).size(), 12u);

    const std::size_t blockSize = 32768;
    bool stalledGone = false;
    for (std::uint32_t i = 0; i < 2000 && !stalledGone; ++i) {
        ASSERT_FALSE(agent.sendBinary(patternBlock(i, blockSize)));
        ASSERT_EQ(reader.readExactly(blockSize, 5000ms).size(), blockSize);
        // Once its writer failed the relay closes it: the reader becomes the controller.
        if (i % 50 == 49) {
            ASSERT_TRUE(reader.sendCommand(1, i));
            auto m = agent.nextMessage(300ms);
            stalledGone = m && m->Type == "command" && m->Value == std::optional<std::int64_t>(i);
        }
    }
    EXPECT_TRUE(stalledGone);
    EXPECT_TRUE(stalled.drainUntilClosed(10000ms));
    agent.close(1000);
}

TEST(Limits, CommandThatCannotBeWrittenEndsTheSession) {
    auto port = freePortRun(1);
    ASSERT_NE(port, 0);
    server::Limits limits;
    limits.write = 500ms;
    InProcessRelay relay(port, port, limits);
    ASSERT_NE(relay.wsPort, 0);

    TestAgent agent;  // reads its session message, then nothing
    ASSERT_FALSE(agent.connect(relay.wsPort, "/", 5000ms, false));
    auto reply = agent.registerDevice(testDevice());
    ASSERT_TRUE(reply && reply->Type == "session");
    ASSERT_EQ(relay.srv->sessionIDs().size(), 1u);

    // A controller floods commands until the agent's connection is full and a write times out.
    TestListener ctrl;
    ASSERT_TRUE(ctrl.connect(port));
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 20000; ++i) burst.insert(burst.end(), {1, 0, 0, 0, 1});
    bool ended = false;
    for (int round = 0; round < 200 && !ended; ++round) {
        if (!ctrl.write(burst)) break;
        ended = relay.srv->sessionIDs().empty();
    }
    for (int i = 0; i < 250 && !relay.srv->sessionIDs().empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(relay.srv->sessionIDs().empty()) << "the session ended";
    EXPECT_TRUE(ctrl.drainUntilClosed(10000ms));
    EXPECT_TRUE(canListen(port));
}

}  // namespace
