#include "rtltcp/rtltcp.hpp"

namespace rtltcp {
// Placeholder: replaced by the real framing.
std::array<std::uint8_t, 12> DongleInfo::Bytes() const { return {}; }
DongleInfo NewDongleInfo(std::uint32_t tunerType, std::uint32_t gainCount) { return {{'R', 'T', 'L', '0'}, tunerType, gainCount}; }
std::array<std::uint8_t, 5> Command::Bytes() const { return {}; }
Command DecodeCommand(const std::array<std::uint8_t, 5>& packet) { return Command{packet[0], 0, packet}; }
boost::system::error_code unexpectedEOF() { return boost::asio::error::eof; }
}  // namespace rtltcp
