#pragma once
// The agent's WebSocket connection to the relay: dialling a ws:// or wss:// URL, directly or
// through an HTTP proxy (CONNECT tunnel), with TLS verified against the system's trust store;
// and the connection itself, hidden behind a small interface so that only this package's
// dial.cpp instantiates Beast's stream templates.

#include "client/proxy.hpp"
#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace client {

/// How to dial.
struct DialOptions {
    ProxyConfig proxy;
    /// A PEM file of CA certificates trusted besides the system's store (tests make their own CA);
    /// empty for none.
    std::string extraCAFile;
    /// One limit over resolving, connecting, the proxy exchange, the TLS handshake and the
    /// WebSocket handshake together.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(45);
};

/// One whole received WebSocket message.
struct WSMessage {
    bool text = false;
    std::string data;
};

/// An established WebSocket connection. All calls on the io_context's thread; one read and one
/// write may be in progress at the same time.
class Conn {
public:
    virtual ~Conn() = default;

    /// Reads the next whole message. With `limit`, the connection is closed when the limit passes
    /// first and the error is a timeout. After a close message from the peer the error's code is
    /// boost::beast::websocket::error::closed and closeCode() tells the peer's code.
    virtual boost::asio::awaitable<common::Result<WSMessage>> read(
        std::optional<std::chrono::steady_clock::duration> limit) = 0;

    /// Writes one whole message as a single frame (binary or text). When `deadline` passes first
    /// the connection is closed (a WebSocket whose write was cut short cannot be written again)
    /// and the error is a timeout.
    virtual boost::asio::awaitable<boost::system::error_code> write(const void* data, std::size_t size, bool binary,
                                                                    std::chrono::steady_clock::duration deadline) = 0;

    /// Closes the network connection at once, without a close message: reads and writes in
    /// progress fail. Idempotent.
    virtual void close() = 0;

    /// Whether close() was called (by this side), as opposed to the peer or the network ending it.
    virtual bool closedHere() const = 0;

    /// The close code the peer sent, 0 when none was received.
    virtual std::uint16_t closeCode() const = 0;
};

/// Dials `u` (scheme ws or wss) on the calling coroutine's executor and performs the WebSocket
/// client handshake (no extra request headers). Errors: an unsupported scheme, user information
/// in the URL, a bad host or port, "proxy scheme not supported: socks5" (and https), resolution,
/// connection, proxy refusal ("proxy CONNECT: 407 Proxy Authentication Required"), TLS and
/// handshake failures, or a timeout. Proxy credentials never appear in an error text.
boost::asio::awaitable<common::Result<std::shared_ptr<Conn>>> Dial(boost::urls::url_view u, const DialOptions& opts);

}  // namespace client
