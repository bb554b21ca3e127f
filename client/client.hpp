#pragma once
// The dongle agent: probes the local dongle, registers it with the relay over a WebSocket,
// streams its samples and applies the commands the relay forwards; reconnects with backoff.

#include "common/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace client {

/// Time limits and delays of the agent. The program uses the defaults; tests shorten them.
struct Settings {
    /// First wait after a failed attempt; doubled after each further failure up to retryMax.
    std::chrono::steady_clock::duration retryBase = std::chrono::seconds(2);
    std::chrono::steady_clock::duration retryMax = std::chrono::seconds(60);
    /// Wait after a connection that was established has ended.
    std::chrono::steady_clock::duration reconnectDelay = std::chrono::seconds(2);
    /// One limit over connecting, the proxy exchange, TLS and the WebSocket handshake.
    std::chrono::steady_clock::duration dialTimeout = std::chrono::seconds(45);
    /// How long the relay may take to answer the register message.
    std::chrono::steady_clock::duration sessionTimeout = std::chrono::seconds(45);
    /// Write deadline of each message sent to the relay.
    std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(10);
    /// A PEM file of CA certificates trusted besides the system's store; empty for none.
    std::string extraCAFile;
};

class Client;

/// An agent for the relay at `serverURL` (ws:// or wss://) and dongle `deviceIdx`. The proxy
/// variables (HTTP_PROXY, HTTPS_PROXY, NO_PROXY and their lower-case forms) are read here, once.
std::shared_ptr<Client> New(std::string serverURL, std::uint32_t deviceIdx);
std::shared_ptr<Client> New(std::string serverURL, std::uint32_t deviceIdx, Settings settings);

class Client : public std::enable_shared_from_this<Client> {
public:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Probes the dongle, then connects and reconnects for ever on the calling thread. Returns an
    /// error only when the probe fails ("no RTL-SDR devices found", "open device: ..."), and no
    /// error once stopped. Called once.
    common::Result<void> Run();

    /// Raises the stop signal: Run returns before its next attempt or during a wait between
    /// attempts (a connection in progress is not cut short). Nothing in the program calls it; any
    /// thread.
    void Stop();

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace client
