#pragma once
// The rtl_tcp framing a listener sees: the 12-byte dongle header, then command packets.
//
//   dongle header:  MMMM TTTT GGGG   magic "RTL0", tuner type, gain count (big-endian u32)
//   command packet: II VVVVVVVV      command ID, then the value (big-endian u32)

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdint>

namespace rtltcp {

inline constexpr std::uint8_t CmdSetFreq = 0x01;
inline constexpr std::uint8_t CmdSetSampleRate = 0x02;
inline constexpr std::uint8_t CmdSetGainMode = 0x03;
inline constexpr std::uint8_t CmdSetGain = 0x04;
inline constexpr std::uint8_t CmdSetFreqCorr = 0x05;
inline constexpr std::uint8_t CmdSetIFGain = 0x06;
inline constexpr std::uint8_t CmdSetTestMode = 0x07;
inline constexpr std::uint8_t CmdSetAGCMode = 0x08;
inline constexpr std::uint8_t CmdSetDirectSamp = 0x09;
inline constexpr std::uint8_t CmdSetOffsetTune = 0x0a;
inline constexpr std::uint8_t CmdSetRTLXTAL = 0x0b;
inline constexpr std::uint8_t CmdSetTunerXTAL = 0x0c;
inline constexpr std::uint8_t CmdSetGainIdx = 0x0d;
inline constexpr std::uint8_t CmdSetBiasTee = 0x0e;

/// The dongle header as a record.
struct DongleInfo {
    std::array<std::uint8_t, 4> Magic{};
    std::uint32_t TunerType = 0;
    std::uint32_t GainCount = 0;

    /// The 12 header bytes.
    std::array<std::uint8_t, 12> Bytes() const;
};

/// Magic "RTL0" and the two numbers.
DongleInfo NewDongleInfo(std::uint32_t tunerType, std::uint32_t gainCount);

/// One command. `Raw` holds the packet as received (zeros when built from a command message).
struct Command {
    std::uint8_t ID = 0;
    std::uint32_t Value = 0;
    std::array<std::uint8_t, 5> Raw{};

    /// The 5-byte packet for ID and Value.
    std::array<std::uint8_t, 5> Bytes() const;
};

/// Decodes one 5-byte packet; every ID and value is accepted.
Command DecodeCommand(const std::array<std::uint8_t, 5>& packet);

/// The error code of a stream that ended after 1 to 4 bytes of a packet ("unexpected EOF").
boost::system::error_code unexpectedEOF();

/// Reads exactly one command packet from an Asio stream. Fails with the stream's end-of-file
/// code when it ended before the first byte, unexpectedEOF() after 1 to 4 bytes, and with the
/// stream's own error otherwise; bytes of a packet cut short are dropped. Time limits are the caller's.
template <class AsyncReadStream>
boost::asio::awaitable<common::Result<Command>> ReadCommand(AsyncReadStream& stream) {
    std::array<std::uint8_t, 5> packet{};
    auto [ec, n] = co_await boost::asio::async_read(stream, boost::asio::buffer(packet),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    // Five bytes in hand count even when the same read also saw the end: the next call reports it.
    if (n == packet.size()) co_return DecodeCommand(packet);
    if (ec == boost::asio::error::eof && n > 0) ec = unexpectedEOF();
    co_return common::fromCode(ec);
}

}  // namespace rtltcp
