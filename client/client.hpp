#pragma once
// The dongle agent: probes the local dongle, registers it with the relay over a WebSocket,
// streams its samples and applies the commands the relay forwards; reconnects with backoff.

#include "common/error.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace client {

class Client;

/// An agent for the relay at `serverURL` (ws:// or wss://) and dongle `deviceIdx`.
std::shared_ptr<Client> New(std::string serverURL, std::uint32_t deviceIdx);

class Client : public std::enable_shared_from_this<Client> {
public:
    /// Probes the dongle, then connects and reconnects for ever. Returns an error only when the
    /// probe fails ("no RTL-SDR devices found", "open device: ..."), and no error once stopped.
    common::Result<void> Run();
    // ... the implementation's state ...
};

}  // namespace client
