/*
 * Tests the rtl_tcp wire format: the 12-byte dongle header, the 5-byte command packet in both
 * directions, and ReadCommand pulling packets off a TCP stream. Each stream test builds a Loopback
 * pair on one io_context and spawns coroutines that write on `peer` and read from `conn`.
 * run_for(5s) bounds a hang, and stopped() shows the coroutines finished rather than timed out.
 * The cases cover a clean end before a packet (eof), an end inside one (unexpectedEOF), packets
 * split across writes, and other socket errors, which must come back unchanged.
 */
#include "rtltcp/rtltcp.hpp"

#include "common/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A connected pair of loopback sockets: `peer` plays the listener, `conn` is what the relay reads.
struct Loopback {
    // Single-threaded; the spawned coroutines interleave only at their co_await points, so shared
    // locals need no locking.
    net::io_context ioc;
    // Port 0 lets the system pick a free loopback port.
    tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
    tcp::socket peer{ioc};
    tcp::socket conn{ioc};

    Loopback() {
        // Both calls are synchronous, so the pair is connected before any coroutine runs.
        peer.connect(acceptor.local_endpoint());  // completes from the listen backlog
        acceptor.accept(conn);
        // Disables Nagle so small writes, down to the single bytes of OneByteAtATime, leave at
        // once instead of being merged.
        peer.set_option(tcp::no_delay(true));
    }

    // Taken by value so the buffer lives in the coroutine frame until the write completes.
    net::awaitable<void> send(Bytes bytes) {
        // The error comes back as a value instead of an exception, and a failed write is reported
        // to the test.
        auto [ec, n] = co_await net::async_write(peer, net::buffer(bytes), common::asTuple);
        if (ec) ADD_FAILURE() << "write: " << ec.message();
    }

    // Gives the reader coroutine time to run and consume what has arrived.
    net::awaitable<void> pause(std::chrono::milliseconds d) {
        net::steady_timer t(ioc, d);
        co_await t.async_wait(common::asTuple);
    }
};

// Shorter lists are padded with zero bytes to five.
std::array<std::uint8_t, 5> packet(std::initializer_list<std::uint8_t> b) {
    std::array<std::uint8_t, 5> p{};
    std::copy(b.begin(), b.end(), p.begin());
    return p;
}

// Fields are big-endian after the four magic bytes: 5 becomes 0,0,0,5 and 0x01020304 becomes
// 1,2,3,4.
TEST(DongleInfo, HeaderBytesBigEndian) {
    EXPECT_EQ(rtltcp::NewDongleInfo(5, 0).Bytes(),
              (std::array<std::uint8_t, 12>{0x52, 0x54, 0x4C, 0x30, 0, 0, 0, 5, 0, 0, 0, 0}));
    EXPECT_EQ(rtltcp::NewDongleInfo(0x01020304, 0xFFFFFFFE).Bytes(),
              (std::array<std::uint8_t, 12>{'R', 'T', 'L', '0', 1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFE}));
}

TEST(Command, PacketBytesBothWays) {
    // 0xFFFFFFFB is -5 in two's complement and encodes as-is after the ID byte.
    rtltcp::Command c{rtltcp::CmdSetFreqCorr, 0xFFFFFFFBu, {}};
    EXPECT_EQ(c.Bytes(), packet({0x05, 0xFF, 0xFF, 0xFF, 0xFB}));
    // Upper half 0x0001 and lower half 0xFF9C, which is -100 read as signed 16-bit.
    auto back = rtltcp::DecodeCommand(packet({0x06, 0x00, 0x01, 0xFF, 0x9C}));
    EXPECT_EQ(back.ID, rtltcp::CmdSetIFGain);
    EXPECT_EQ(back.Value, 0x0001FF9Cu);
    // Raw holds the received bytes, so re-encoding must reproduce them exactly.
    EXPECT_EQ(back.Bytes(), back.Raw);
}

// Packets written back to back come out one by one, every ID and value as sent; the clean end
// after the last one is the stream's eof.
TEST(ReadCommand, DecodesPacketsBackToBack) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 5> bytes;
        std::uint8_t id;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"set freq 100 MHz", packet({0x01, 0x05, 0xF5, 0xE1, 0x00}), rtltcp::CmdSetFreq, 100000000},
        {"freq corr -5 ppm", packet({0x05, 0xFF, 0xFF, 0xFF, 0xFB}), rtltcp::CmdSetFreqCorr, 4294967291u},
        {"IF stage 1 gain -10 dB", packet({0x06, 0x00, 0x01, 0xFF, 0x9C}), rtltcp::CmdSetIFGain, 0x0001FF9Cu},
        {"all zero", packet({0x00, 0x00, 0x00, 0x00, 0x00}), 0x00, 0},
        {"unknown ID", packet({0xFF, 0x12, 0x34, 0x56, 0x78}), 0xFF, 0x12345678u},
    };
    Loopback lb;
    Bytes all;
    for (const auto& c : cases) all.insert(all.end(), c.bytes.begin(), c.bytes.end());

    std::vector<common::Result<rtltcp::Command>> got;
    net::co_spawn(lb.ioc, [&]() -> net::awaitable<void> {
        co_await lb.send(all);
        // The data is already queued before the shutdown, so the reads see all five packets and
        // then the end.
        lb.peer.shutdown(tcp::socket::shutdown_send);
        // One read more than there are cases; that extra read must report eof.
        for (std::size_t i = 0; i <= std::size(cases); ++i) got.push_back(co_await rtltcp::ReadCommand(lb.conn));
    }, common::logTaskEnd);
    lb.ioc.run_for(5s);
    EXPECT_TRUE(lb.ioc.stopped());

    ASSERT_EQ(got.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(got[i]) << got[i].error().text;
        EXPECT_EQ(got[i]->ID, cases[i].id);
        EXPECT_EQ(got[i]->Value, cases[i].value);
        EXPECT_EQ(got[i]->Raw, cases[i].bytes);
    }
    ASSERT_FALSE(got.back());
    EXPECT_EQ(got.back().error().code, net::error::eof);
}

TEST(ReadCommand, EndBeforeFirstByteIsEOF) {
    Loopback lb;
    std::optional<common::Result<rtltcp::Command>> got;
    // Closing before any read means conn sees the end with zero bytes of a packet.
    lb.peer.close();
    net::co_spawn(lb.ioc, [&]() -> net::awaitable<void> { got = co_await rtltcp::ReadCommand(lb.conn); }, common::logTaskEnd);
    lb.ioc.run_for(5s);
    EXPECT_TRUE(lb.ioc.stopped());
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().code, net::error::eof);
}

TEST(ReadCommand, EndInsidePacketIsUnexpectedEOF) {
    Loopback lb;
    std::optional<common::Result<rtltcp::Command>> got;
    net::co_spawn(lb.ioc, [&]() -> net::awaitable<void> {
        // Three of the five bytes, so the stream ends mid-packet.
        const Bytes part1{0x01, 0x05, 0xF5};
        co_await lb.send(part1);
        lb.peer.shutdown(tcp::socket::shutdown_send);
        got = co_await rtltcp::ReadCommand(lb.conn);
    }, common::logTaskEnd);
    lb.ioc.run_for(5s);
    EXPECT_TRUE(lb.ioc.stopped());
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().code, rtltcp::unexpectedEOF());
    // Kept distinct from plain eof so a caller can tell a truncated packet from a clean end.
    EXPECT_NE(got->error().code, net::error::eof);
    EXPECT_EQ(got->error().text, "unexpected EOF");
}

// Seven bytes give one command; the second call waits for the packet's last three bytes.
TEST(ReadCommand, PartialPacketWaitsForTheRest) {
    Loopback lb;
    std::vector<common::Result<rtltcp::Command>> got;
    std::size_t afterPause = 0;
    net::co_spawn(lb.ioc, [&]() -> net::awaitable<void> {
        got.push_back(co_await rtltcp::ReadCommand(lb.conn));
        got.push_back(co_await rtltcp::ReadCommand(lb.conn));
    }, common::logTaskEnd);
    net::co_spawn(lb.ioc, [&]() -> net::awaitable<void> {
        // One whole packet (set freq 100000000) plus the first two bytes, 0x02 0x00, of the next.
        const Bytes part2{0x01, 0x05, 0xF5, 0xE1, 0x00, 0x02, 0x00};
        co_await lb.send(part2);
        co_await lb.pause(100ms);
        // During the pause the second read holds two bytes and must still be waiting.
        afterPause = got.size();  // the second read has only two bytes so far
        const Bytes part3{0x1E, 0x84, 0x80};
        co_await lb.send(part3);
    }, common::logTaskEnd);
    lb.ioc.run_for(5s);
    EXPECT_TRUE(lb.ioc.stopped());
    EXPECT_LE(afterPause, 1u);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[0] && got[1]);
    EXPECT_EQ(got[0]->Value, 100000000u);
    EXPECT_EQ(got[1]->ID, rtltcp::CmdSetSampleRate);
    // 0x00 0x1E 0x84 0x80 is 2000000 big-endian.
    EXPECT_EQ(got[1]->Value, 2000000u);
    EXPECT_EQ(got[1]->Raw, packet({0x02, 0x00, 0x1E, 0x84, 0x80}));
}

TEST(ReadCommand, OneByteAtATime) {
    Loopback lb;
    std::optional<common::Result<rtltcp::Command>> got;
    net::co_spawn(lb.ioc, [&]() -> net::awaitable<void> { got = co_await rtltcp::ReadCommand(lb.conn); }, common::logTaskEnd);
    net::co_spawn(lb.ioc, [&]() -> net::awaitable<void> {
        const std::uint8_t bytes[] = {0x04, 0xFF, 0xFF, 0xFF, 0x9C};
        for (std::uint8_t b : bytes) {
            const Bytes part4{b};
            co_await lb.send(part4);
            // The gaps make each byte arrive on its own, so the read has to gather five separate
            // arrivals.
            co_await lb.pause(10ms);
        }
    }, common::logTaskEnd);
    lb.ioc.run_for(5s);
    EXPECT_TRUE(lb.ioc.stopped());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->ID, rtltcp::CmdSetGain);
    // 0xFFFFFF9C read as signed 32-bit is -100.
    EXPECT_EQ(static_cast<std::int32_t>((*got)->Value), -100);
}

// Errors other than the end of the stream pass through unchanged, even inside a packet.
TEST(ReadCommand, StreamErrorsUnchanged) {
    {
        SCOPED_TRACE("cancelled, as by a read deadline");
        Loopback lb;
        std::optional<common::Result<rtltcp::Command>> got;
        net::co_spawn(lb.ioc, [&]() -> net::awaitable<void> { got = co_await rtltcp::ReadCommand(lb.conn); }, common::logTaskEnd);
        net::co_spawn(lb.ioc, [&]() -> net::awaitable<void> {
            const Bytes part5{0x01, 0x02};
            co_await lb.send(part5);
            co_await lb.pause(20ms);
            // Cancels the read, which already holds two bytes, so it fails with operation_aborted
            // and not unexpectedEOF.
            lb.conn.cancel();
        }, common::logTaskEnd);
        lb.ioc.run_for(5s);
        EXPECT_TRUE(lb.ioc.stopped());
        ASSERT_TRUE(got);
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().code, net::error::operation_aborted);
    }
    {
        SCOPED_TRACE("connection reset");
        Loopback lb;
        std::optional<common::Result<rtltcp::Command>> got;
        net::co_spawn(lb.ioc, [&]() -> net::awaitable<void> { got = co_await rtltcp::ReadCommand(lb.conn); }, common::logTaskEnd);
        net::co_spawn(lb.ioc, [&]() -> net::awaitable<void> {
            const Bytes part6{0x01, 0x02};
            co_await lb.send(part6);
            co_await lb.pause(20ms);
            // A zero linger timeout makes close send a reset instead of a normal FIN.
            lb.peer.set_option(net::socket_base::linger(true, 0));  // close with RST
            lb.peer.close();
        }, common::logTaskEnd);
        lb.ioc.run_for(5s);
        EXPECT_TRUE(lb.ioc.stopped());
        ASSERT_TRUE(got);
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().code, net::error::connection_reset);
    }
}

}  // namespace
