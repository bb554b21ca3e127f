#pragma once
// A small WebSocket relay stand-in for the agent's tests: it listens on 127.0.0.1 (plain or
// TLS) on a thread of its own, accepts WebSocket connections and lets the test script each one
// from the test thread: read what the agent sent, answer, send commands, close or drop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testrelay {

using Millis = std::chrono::milliseconds;

/// One accepted WebSocket connection. Every call may be made from the test thread.
class Peer {
public:
    virtual ~Peer() = default;

    /// The next text message the agent sent, waiting up to `limit`; nullopt on time-out or end.
    virtual std::optional<std::string> waitText(Millis limit) = 0;
    /// Waits until at least `n` binary messages arrived; false on time-out or end before that.
    virtual bool waitBinaryCount(std::size_t n, Millis limit) = 0;
    /// Sizes of all binary messages so far, in order.
    virtual std::vector<std::size_t> binarySizes() = 0;
    /// Contents of the first binary messages (up to the relay's keepBinary).
    virtual std::vector<std::string> binaryData() = 0;

    /// Queued in order and written by one writer task.
    virtual void sendText(std::string text) = 0;
    virtual void sendBinary(std::string data) = 0;
    /// A close message with `code`, after the messages queued before it.
    virtual void closeWith(std::uint16_t code) = 0;
    /// Closes the TCP connection without a close message, after the messages queued before it.
    virtual void drop() = 0;
    /// Stops reading from the agent once the read in progress has finished (so its writes pile
    /// up in the socket buffers).
    virtual void pauseReading() = 0;

    /// Waits until the connection has ended (the read failed); false on time-out.
    virtual bool waitEnded(Millis limit) = 0;
    /// Text of the read error that ended the connection ("" while it runs).
    virtual std::string endError() = 0;

    /// From the handshake: request target, Host header; TLS server name (SNI), "" without.
    virtual std::string target() = 0;
    virtual std::string host() = 0;
    virtual std::string serverName() = 0;
};

struct Options {
    /// TLS with this certificate chain and key (PEM files) when both are set.
    std::string certFile;
    std::string keyFile;
    /// Accept TCP connections but never answer (no TLS, no WebSocket handshake).
    bool silent = false;
    /// The port to listen on; 0 picks a free one.
    std::uint16_t port = 0;
    /// How many binary messages each peer keeps the contents of.
    std::size_t keepBinary = 8;
};

class Relay {
public:
    explicit Relay(Options opts = {});
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t port() const;
    /// "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT".
    std::string url() const;
    /// The next connection whose WebSocket handshake completed; nullptr on time-out.
    std::shared_ptr<Peer> accept(Millis limit);
    /// TCP connections accepted so far.
    int tcpAccepts() const;

    struct State;

private:
    std::shared_ptr<State> st;
};

/// A self-signed certificate (usable as its own CA) and key in a fresh temporary directory,
/// made with the openssl command; `san` like "DNS:localhost,IP:127.0.0.1".
struct Cert {
    std::string dir;
    std::string certFile;
    std::string keyFile;
};
std::optional<Cert> makeCert(const std::string& san);

/// A free TCP port on 127.0.0.1 at the time of the call.
std::uint16_t freePort();

}  // namespace testrelay
