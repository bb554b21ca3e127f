#pragma once
// Internal to the relay: the session and user records shared by the registration handler
// (server.cpp) and the fan-out tasks (session.cpp). A session's own objects (the agent's
// WebSocket, the session's listener, its command queue) live on the strand that the agent's
// connection was accepted on; each user's socket and timers live on a strand of the user's own.
// The relay runs one io thread per core, so sessions and users spread over every core.

#include "common/queue.hpp"
#include "common/signal.hpp"
#include "common/task.hpp"
#include "server/server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using WebSocket = boost::beast::websocket::stream<tcp::socket>;

/// One IQ block, shared (never copied) by every user queue it is put into.
using Block = std::shared_ptr<const std::vector<std::uint8_t>>;

/// What is left of a block for one user: the bytes from `offset` on.
struct Part {
    Block block;
    std::size_t offset = 0;
};

inline constexpr std::size_t userQueueSize = 64;
inline constexpr std::size_t commandQueueSize = 64;
/// Most queued blocks a user's writer sends with one gathered write.
inline constexpr std::size_t userWriteBatch = 16;
/// Largest WebSocket message the relay reads; a larger one fails the read and ends the connection.
inline constexpr std::uint64_t wsReadMax = 16u << 20;

/// One rtl_tcp listener of a session, with a strand of its own (its socket's executor).
///
/// Blocks reach the listener two ways. While it keeps up (`busy` false: nothing queued and no
/// write of its writer in progress), broadcastIQ sends each block straight from the session's
/// strand with one non-blocking send; no task wakes up. What the socket does not take at once
/// goes into `iqCh`, `busy` is set, and the user's writer task sends the queue in order until it
/// is empty again. Both ways take `mu`, and the descriptor is closed only under `mu` (closeConn),
/// so a send never reaches a descriptor number that was closed and handed out again.
struct User {
    explicit User(tcp::socket c);

    tcp::socket conn;
    common::Queue<Part> iqCh{userQueueSize};
    common::Signal done;  // raised when the command reader ends; ends the writer
    net::steady_timer writeTimer;  // closes conn when a write outlives its deadline
    net::steady_timer idleTimer;   // closes conn after the idle limit without activity
    /// Last complete command packet or delivered block, as steady-clock ticks. Any thread.
    std::atomic<Clock::rep> lastActive;

    std::mutex mu;       // guards busy and dead, and the descriptor against closing
    bool busy = true;    // the writer owns the write side (it sends the dongle header first)
    bool dead = false;   // no more sends: the connection is closed or failed
    const int fd;        // the descriptor, valid while !dead

    /// Closes the connection; every later send is skipped. On the user's strand.
    void closeConn();
    void touch(Clock::time_point t) { lastActive.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
    Clock::time_point lastActiveAt() const {
        return Clock::time_point(Clock::duration(lastActive.load(std::memory_order_relaxed)));
    }
};

/// One registered agent. Created and torn down by the registration handler (Relay::handleWS).
struct Session : std::enable_shared_from_this<Session> {
    Session(std::shared_ptr<WebSocket> w, tcp::acceptor ln, std::string ep, Limits lim);

    std::string id;
    std::shared_ptr<WebSocket> ws;
    tcp::acceptor tcpLn;
    std::string endpoint;
    std::array<std::uint8_t, 12> donglePkt{};
    const Limits limits;

    std::mutex usersMu;  // guards users and ctrlIdx; held only for non-blocking work
    std::vector<std::shared_ptr<User>> users;
    std::size_t ctrlIdx = 0;

    common::Signal done;
    std::atomic<bool> closed{false};

    /// Command messages for the agent, written by writeWS alone so that the WebSocket never has
    /// two writers, whichever listener is the controller at the moment.
    common::Queue<std::string> wsOut{commandQueueSize};

    /// Raises done unless it was raised before; true for the call that raised it. Any task.
    bool close();

    net::awaitable<void> acceptTCP();
    net::awaitable<void> handleUser(std::shared_ptr<User> user, std::size_t number);
    net::awaitable<void> writeIQ(std::shared_ptr<User> user);
    net::awaitable<void> readWS();
    net::awaitable<void> writeWS();
    void broadcastIQ(Block block);
    void closeAllUsers();

private:
    void armIdle(const std::shared_ptr<User>& user);
    void failWrite(const boost::system::error_code& ec);
};

/// Writes one text message with a deadline: when `limit` passes first, `onExpire` runs and the
/// connection is closed (the stream is unusable after an interrupted write), and the result is
/// beast::error::timeout. Must run on the stream's strand.
template <class OnExpire>
net::awaitable<boost::system::error_code> writeText(std::shared_ptr<WebSocket> ws, const std::string& text,
                                                   Clock::duration limit, OnExpire onExpire) {
    // A watchdog rather than a race with a timer: cheaper, and the reader of the same stream
    // is not disturbed (a stream-wide deadline would also arm the read side).
    net::steady_timer timer(ws->get_executor());
    auto expired = std::make_shared<bool>(false);
    timer.expires_after(limit);
    auto watchdog = [ws, expired, onExpire](boost::system::error_code ec) mutable {
        if (ec) return;
        *expired = true;
        onExpire();
        boost::system::error_code ignored;
        ws->next_layer().close(ignored);
    };
    timer.async_wait(std::move(watchdog));
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(net::buffer(text), common::asTuple);
    timer.cancel();
    if (*expired) co_return boost::beast::error::timeout;
    co_return ec;
}

/// The registration side of the relay, with access to Server's state.
struct Relay {
    static net::awaitable<void> serve(std::shared_ptr<Server> srv, std::shared_ptr<tcp::acceptor> ln);
    static net::awaitable<void> handleWS(std::shared_ptr<Server> srv, tcp::socket sock);
};

/// The local address of the outbound route ("127.0.0.1" when there is none).
std::string getOutboundIP();

}  // namespace server
