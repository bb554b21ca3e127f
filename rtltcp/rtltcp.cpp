/*
 * Encodes and decodes the rtl_tcp framing: the 12-byte dongle header and 5-byte command packets,
 * whose u32 fields go big-endian through putU32 and getU32. It also supplies the error code
 * ReadCommand reports when a packet is cut short.
 */
#include "rtltcp/rtltcp.hpp"

#include <string>

namespace rtltcp {
namespace {

// Most significant byte first: 0x01020304 becomes 01 02 03 04. p needs room for four bytes.
void putU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t getU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// A packet cut short must stay distinguishable from a clean end between packets, so it gets a
// code of its own rather than reusing the stream's eof.
class FramingCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "rtltcp"; }
    std::string message(int) const override { return "unexpected EOF"; }
};

}  // namespace

// Magic fills bytes 0–3, the tuner type 4–7 and the gain count 8–11; tuner 5 with gain 0 ends in
// 00 00 00 05 00 00 00 00.
std::array<std::uint8_t, 12> DongleInfo::Bytes() const {
    std::array<std::uint8_t, 12> out{};
    for (std::size_t i = 0; i < Magic.size(); ++i) out[i] = Magic[i];
    putU32(out.data() + 4, TunerType);
    putU32(out.data() + 8, GainCount);
    return out;
}

DongleInfo NewDongleInfo(std::uint32_t tunerType, std::uint32_t gainCount) {
    return DongleInfo{{'R', 'T', 'L', '0'}, tunerType, gainCount};
}

std::array<std::uint8_t, 5> Command::Bytes() const {
    std::array<std::uint8_t, 5> out{};
    out[0] = ID;
    putU32(out.data() + 1, Value);
    return out;
}

Command DecodeCommand(const std::array<std::uint8_t, 5>& packet) {
    // Raw keeps the whole packet next to the decoded fields.
    return Command{packet[0], getU32(packet.data() + 1), packet};
}

boost::system::error_code unexpectedEOF() {
    // One static category object, so codes from separate calls compare equal.
    static const FramingCategory category;
    return {1, category};
}

}  // namespace rtltcp
