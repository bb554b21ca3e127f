#include "protocol/protocol.hpp"

namespace protocol {
// Placeholder: replaced by the real codec.
Message NewRegisterMessage(const DeviceInfo& dev) { return Message{"register", {}, {}, {}, dev, {}, {}}; }
Message NewSessionMessage(std::string sessionID, std::string endpoint) {
    return Message{"session", std::move(sessionID), std::move(endpoint), {}, {}, {}, {}};
}
Message NewCommandMessage(std::uint8_t cmd, std::uint32_t value) { return Message{"command", {}, {}, {}, {}, cmd, value}; }
Message NewErrorMessage(std::string err) { return Message{"error", {}, {}, std::move(err), {}, {}, {}}; }
common::Result<std::string> Encode(const Message&) { return common::Error{"not implemented"}; }
common::Result<Message> ParseMessage(std::string_view) { return common::Error{"not implemented"}; }
std::optional<std::string> FormatObject(std::string_view) { return std::nullopt; }
}  // namespace protocol
