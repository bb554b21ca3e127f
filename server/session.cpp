// One session between its announcement and its tear-down: listeners joining and leaving, the
// agent's IQ blocks fanned out to them, and the controller's commands sent back to the agent.

#include "server/session.hpp"

#include "common/log.hpp"
#include "protocol/protocol.hpp"
#include "rtltcp/rtltcp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace server {
namespace {

using boost::system::error_code;

/// Keep-alive probes after 30 s of silence, then every 30 s: a listener whose machine vanished
/// is noticed even when no data flows to it.
void setKeepAlive(tcp::socket& conn) {
    error_code ignored;
    conn.set_option(net::socket_base::keep_alive(true), ignored);
    int period = 30;
    ::setsockopt(conn.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(conn.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    conn.set_option(tcp::no_delay(true), ignored);
}

/// Writes all of `data` to the user's connection; when `limit` passes first the connection is
/// closed. True when the write completed in time. On the user's strand.
net::awaitable<bool> writeUser(std::shared_ptr<User> user, const std::vector<net::const_buffer>& data,
                               Clock::duration limit) {
    user->writeTimer.expires_after(limit);
    auto watchdog = [user](error_code ec) {
        if (!ec) user->closeConn();
    };
    user->writeTimer.async_wait(std::move(watchdog));
    auto [ec, n] = co_await net::async_write(user->conn, data, common::asTuple);
    user->writeTimer.cancel();
    co_return !ec;
}

/// One non-blocking send of `bytes`; how many the socket took (0 when it took none or the
/// connection is broken: the writer's next write meets the same fault and disconnects the user).
std::size_t sendNow(int fd, const std::vector<std::uint8_t>& bytes) {
    for (;;) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return 0;
    }
}

}  // namespace

User::User(tcp::socket c)
    : conn(std::move(c)), writeTimer(conn.get_executor()), idleTimer(conn.get_executor()),
      lastActive(Clock::now().time_since_epoch().count()), fd(conn.native_handle()) {}

void User::closeConn() {
    std::lock_guard lock(mu);
    dead = true;
    error_code ignored;
    conn.close(ignored);
}

Session::Session(std::shared_ptr<WebSocket> w, tcp::acceptor ln, std::string ep, Limits lim)
    : ws(std::move(w)), tcpLn(std::move(ln)), endpoint(std::move(ep)), limits(lim) {}

bool Session::close() {
    if (closed.exchange(true)) return false;
    done.raise();
    return true;
}

net::awaitable<void> Session::acceptTCP() {
    auto self = shared_from_this();
    auto& ioc = static_cast<net::io_context&>(tcpLn.get_executor().context());
    for (;;) {
        net::any_io_executor userEx = net::make_strand(ioc);  // each user gets a strand of its own
        auto [ec, conn] = co_await tcpLn.async_accept(userEx, common::asTuple);
        if (ec) {
            if (!done.raised() && !closed.load()) common::logf("session {}: tcp accept: {}", id, ec.message());
            co_return;
        }
        setKeepAlive(conn);
        auto user = std::make_shared<User>(std::move(conn));
        std::size_t number = 0;
        bool ctrl = false;
        {
            std::lock_guard lock(usersMu);
            number = users.size();
            ctrl = users.empty();
            users.push_back(user);
        }
        // The dongle header is the first thing the user's writer task sends, so it precedes
        // every block, whenever blocks start to be queued for the user.
        common::logf("session {}: user {} connected (ctrl={})", id, number, ctrl);
        net::co_spawn(userEx, handleUser(std::move(user), number), common::logTaskEnd);
    }
}

void Session::armIdle(const std::shared_ptr<User>& user) {
    user->idleTimer.expires_at(user->lastActiveAt() + limits.idle);
    auto check = [self = shared_from_this(), user](error_code ec) {
        if (ec || user->done.raised()) return;
        if (Clock::now() - user->lastActiveAt() >= self->limits.idle) {
            // A packet half read at this moment is lost with the connection: the listener was silent too long.
            user->closeConn();
            return;
        }
        self->armIdle(user);  // it was active meanwhile: wait out the rest of the limit
    };
    user->idleTimer.async_wait(std::move(check));
}

net::awaitable<void> Session::handleUser(std::shared_ptr<User> user, std::size_t number) {
    auto self = shared_from_this();
    net::co_spawn(user->conn.get_executor(), writeIQ(user), common::logTaskEnd);

    user->touch(Clock::now());
    armIdle(user);
    for (;;) {
        auto cmd = co_await rtltcp::ReadCommand(user->conn);
        if (!cmd) break;
        user->touch(Clock::now());
        bool isCtrl = false;
        {
            std::lock_guard lock(usersMu);
            isCtrl = ctrlIdx < users.size() && users[ctrlIdx] == user;
        }
        if (!isCtrl) continue;
        const auto& raw = cmd->Raw;
        common::logf("session {}: user {} cmd=0x{:02x} value={} raw={:02x}{:02x}{:02x}{:02x}{:02x}", id, number, cmd->ID,
                     cmd->Value, raw[0], raw[1], raw[2], raw[3], raw[4]);
        auto text = protocol::Encode(protocol::NewCommandMessage(cmd->ID, cmd->Value));
        // A full queue means the agent's connection has not taken a message for a while; its
        // writer is about to fail on the deadline and end the session, so the command is moot.
        if (text) wsOut.tryPut(std::move(*text));
    }
    user->idleTimer.cancel();

    bool promoted = false;
    std::size_t remaining = 0;
    {
        std::lock_guard lock(usersMu);
        auto it = std::find(users.begin(), users.end(), user);
        if (it != users.end()) {  // not found: the tear-down took the list
            auto pos = static_cast<std::size_t>(it - users.begin());
            users.erase(it);
            if (pos == ctrlIdx) {
                ctrlIdx = 0;
                promoted = !users.empty();
            }
        }
        remaining = users.size();
    }
    if (promoted) common::logf("session {}: promoted user 0 to controller", id);
    common::logf("session {}: user {} disconnected (remaining={})", id, number, remaining);

    user->closeConn();
    user->done.raise();
    user->iqCh.close();  // wakes the writer if it waits for a block
}

net::awaitable<void> Session::writeIQ(std::shared_ptr<User> user) {
    auto self = shared_from_this();
    // One write, so that a listener reading the header with a single receive gets all 12 bytes.
    // Blocks broadcast meanwhile wait in the queue: the user is busy until it is drained.
    std::vector<net::const_buffer> out{net::buffer(donglePkt)};
    std::vector<Part> batch;
    bool ok = co_await writeUser(user, out, limits.write);
    while (ok) {
        {
            // Drained: hand the write side back to the broadcast. It queues again (and wakes
            // this task) when a send does not go through at once.
            std::lock_guard lock(user->mu);
            if (user->iqCh.size() == 0) user->busy = false;
        }
        auto first = co_await user->iqCh.take();
        if (!first || user->done.raised()) co_return;  // blocks still queued are discarded
        // A listener that fell behind gets what has piled up in one gathered write.
        batch.clear();
        batch.push_back(std::move(*first));
        while (batch.size() < userWriteBatch) {
            auto next = user->iqCh.tryTake();
            if (!next) break;
            batch.push_back(std::move(*next));
        }
        out.clear();
        for (const auto& p : batch) out.push_back(net::buffer(*p.block) + p.offset);
        ok = co_await writeUser(user, out, limits.write);
        if (ok) user->touch(Clock::now());
    }
    // The user can take no more data: disconnect it, so that its command reader ends, it leaves
    // the list and, when it was the controller, the role passes on.
    user->closeConn();
}

net::awaitable<void> Session::readWS() {
    auto self = shared_from_this();
    boost::beast::flat_buffer buf;  // keeps its capacity from one message to the next
    error_code err;
    for (;;) {
        buf.clear();
        auto [ec, n] = co_await ws->async_read(buf, common::asTuple);
        if (ec) {
            err = ec;
            break;
        }
        if (ws->got_binary()) {
            auto data = buf.cdata();
            const auto* p = static_cast<const std::uint8_t*>(data.data());
            broadcastIQ(std::make_shared<const std::vector<std::uint8_t>>(p, p + data.size()));
        } else {
            auto text = boost::beast::buffers_to_string(buf.cdata());
            if (auto m = protocol::FormatObject(text)) common::logf("session {}: client msg: {}", id, common::escapeControl(*m));
        }
    }
    if (!closed.load()) common::logf("session {}: ws read: {}", id, err.message());
    close();
}

void Session::failWrite(const error_code& ec) {
    if (closed.exchange(true)) return;
    common::logf("session {}: ws write: {}", id, ec.message());
    done.raise();
}

net::awaitable<void> Session::writeWS() {
    auto self = shared_from_this();
    while (auto text = co_await wsOut.take()) {
        if (closed.load()) co_return;
        auto onExpire = [self] { self->failWrite(boost::beast::error::timeout); };
        auto ec = co_await writeText(ws, *text, limits.write, onExpire);
        if (ec) {
            // The stream is unusable after a failed write: end the session as if the agent had gone.
            failWrite(ec);
            error_code ignored;
            ws->next_layer().close(ignored);
            co_return;
        }
    }
}

void Session::broadcastIQ(Block block) {
    const auto now = Clock::now();
    std::lock_guard lock(usersMu);
    for (auto& user : users) {
        std::lock_guard userLock(user->mu);
        if (user->dead) continue;
        std::size_t sent = 0;
        if (!user->busy) {
            sent = sendNow(user->fd, *block);
            if (sent == block->size()) {
                user->touch(now);
                continue;
            }
            // The socket did not take it all: the writer sends the rest, and what follows, in order.
            user->busy = true;
        }
        user->iqCh.tryPut(Part{block, sent});  // full: this user misses the block
    }
}

void Session::closeAllUsers() {
    std::vector<std::shared_ptr<User>> taken;
    {
        std::lock_guard lock(usersMu);
        taken.swap(users);
    }
    for (auto& user : taken) net::post(user->conn.get_executor(), [user] { user->closeConn(); });
}

}  // namespace server
