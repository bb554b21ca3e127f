#pragma once
// Control messages between agent and relay: one JSON object per WebSocket text message.

#include "common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

/// The agent's dongle as it registers it. Keys: name, serial, tuner_type, gain_count, gains.
struct DeviceInfo {
    std::string Name;
    std::string Serial;
    std::int64_t TunerType = 0;
    std::int64_t GainCount = 0;
    std::vector<std::int64_t> Gains;  // "gains" is written only when it has entries

    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

/// One control message. Keys in this order: type, session_id, endpoint, error, device, cmd, value;
/// texts are written when not empty, the optionals when present.
struct Message {
    std::string Type;
    std::string SessionID;
    std::string Endpoint;
    std::string Error;
    std::optional<DeviceInfo> Device;
    std::optional<std::int64_t> Cmd;
    std::optional<std::int64_t> Value;

    friend bool operator==(const Message&, const Message&) = default;
};

Message NewRegisterMessage(const DeviceInfo& dev);
Message NewSessionMessage(std::string sessionID, std::string endpoint);
/// `cmd` and `value` are widened without sign: a value of 2^32-5 stays 4294967291.
Message NewCommandMessage(std::uint8_t cmd, std::uint32_t value);
Message NewErrorMessage(std::string err);

/// The JSON text, byte-exact: no white space, keys in field order, texts escaped as Go's
/// encoding/json does (<, >, &, U+2028, U+2029 as \u escapes; invalid UTF-8 as \ufffd).
common::Result<std::string> Encode(const Message& msg);

/// Decodes one message as Go's encoding/json would. Keys match exactly, else ignoring letter
/// case, and apply in input order; unknown keys are skipped; null leaves a field empty or absent;
/// integers must be whole numbers in the int64 range; any data after the value is an error.
/// Errors read like Go's: "unexpected end of JSON input", "invalid character 'x' after top-level
/// value", "json: cannot unmarshal number 1.5 into Go struct field Message.cmd of type int64",
/// other syntax errors "json: <reason> at offset N". Does not judge the type or which fields are
/// present. Pure function, callable from any thread.
common::Result<Message> ParseMessage(std::string_view data);

/// For the relay's log: when `data` is a JSON object (or null), its text in Go's %v form of a
/// map[string]interface{} ("map[a:1 b:[x y] c:map[d:true]]", keys sorted, numbers as float64);
/// nullopt when it is not JSON, not an object, or holds a number beyond float64. Strings are
/// written unescaped: the caller makes the line safe for the log.
std::optional<std::string> FormatObject(std::string_view data);

}  // namespace protocol
