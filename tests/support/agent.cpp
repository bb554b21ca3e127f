// The WebSocket test agents: one connection served by a thread of its own (TestAgent), or many
// connections on one thread (AgentPool).

#include "tests/support/support.hpp"

#include "common/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <future>

namespace support {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using WS = websocket::stream<tcp::socket>;

namespace {

/// An io_context run by a thread of its own until destroyed.
struct IoThread {
    // The concurrency hint of 1 matches the single thread that runs this context.
    net::io_context ioc{1};
    // Without the work guard, run() would return as soon as no operation was pending, and the
    // thread would end before the first co_spawn.
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    // Declared after ioc and work so that both exist before the thread starts running the context.
    std::thread thread{[this] { ioc.run(); }};
    /// Ends the thread; call before destroying what its handlers use.
    void stop() {
        // The guard is reset and the context stopped so that run() returns even with operations
        // still pending. The joinable check makes a second call, such as the one from the
        // destructor, harmless.
        work.reset();
        ioc.stop();
        if (thread.joinable()) thread.join();
    }
    ~IoThread() { stop(); }
};

// Returns the first failure of the two steps: the TCP connect to loopback, then the WebSocket
// handshake. Success is an empty error_code.
net::awaitable<error_code> dial(WS& ws, std::uint16_t port, std::string target) {
    auto ep = tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port);
    auto [cec] = co_await ws.next_layer().async_connect(ep, common::asTuple);
    if (cec) co_return cec;
    // 64 << 20 is 67108864 bytes; a longer incoming message makes the read fail.
    ws.read_message_max(64u << 20);
    auto host = "127.0.0.1:" + std::to_string(port);
    auto [hec] = co_await ws.async_handshake(host, target, common::asTuple);
    co_return hec;
}

}  // namespace

// The coroutines refer to their Impl by plain pointer: the owner ends the connection, waits for
// the reader, and joins the thread before the Impl goes.
struct TestAgent::Impl {
    // Members are destroyed in reverse order, so ws goes before io; stopping the thread first
    // keeps a handler from touching a destroyed stream.
    ~Impl() { io.stop(); }
    IoThread io;
    WS ws{io.ioc};
    std::mutex mu;  // guards what follows
    std::condition_variable cv;
    std::deque<Incoming> incoming;
    bool reading = false;
    // Set once, by readLoop, to the read error that ended the connection.
    std::optional<error_code> ended;

    // Queues every message until a read fails, then records the error in ended. Both steps notify
    // cv so that next() and waitClosed() wake up.
    net::awaitable<void> readLoop() {
        beast::flat_buffer buf;
        for (;;) {
            buf.clear();
            auto [ec, n] = co_await ws.async_read(buf, common::asTuple);
            // The lock is taken only after the read completed, so the io thread never holds mu
            // while it waits on the network.
            std::lock_guard lock(mu);
            if (ec) {
                ended = ec;
                cv.notify_all();
                co_return;
            }
            incoming.push_back(Incoming{ws.got_text(), beast::buffers_to_string(buf.cdata())});
            cv.notify_all();
        }
    }

    // Posted so the close runs on the io thread and does not race with an operation in progress
    // there. Closing the TCP socket makes any pending read or write complete with an error.
    void closeSocket() {
        auto fn = [this] {
            error_code ignored;
            ws.next_layer().close(ignored);
        };
        net::post(io.ioc, fn);
    }

    /// Runs `op` on the io thread and waits for its result up to `timeout`; on time-out the
    /// connection is dropped (an interrupted WebSocket operation leaves the stream unusable).
    error_code run(net::awaitable<error_code> op, Millis timeout) {
        // The operation runs on the io thread; the future carries its error_code back to the
        // calling thread.
        auto fut = net::co_spawn(io.ioc, std::move(op), net::use_future);
        if (fut.wait_for(timeout) != std::future_status::ready) {
            closeSocket();
            // After the socket is closed the operation completes with an error. Waiting for it
            // keeps the coroutine from running on after run() has returned; timed_out is then
            // reported whatever that error was.
            fut.wait();
            return net::error::timed_out;
        }
        return fut.get();
    }
};

TestAgent::TestAgent() : impl(std::make_shared<Impl>()) {}

TestAgent::~TestAgent() {
    // waitClosed returns at once when no read loop was started. Otherwise it gives the loop up to
    // 5 s to see the closed socket and end.
    drop();
    waitClosed(5000ms);
}

error_code TestAgent::connect(std::uint16_t port, const std::string& target, Millis timeout, bool autoRead) {
    auto ec = impl->run(dial(impl->ws, port, target), timeout);
    if (ec) return ec;
    if (!autoRead) return {};
    {
        std::lock_guard lock(impl->mu);
        // Set before the loop is spawned, so that next() and waitClosed() already treat the
        // connection as read.
        impl->reading = true;
    }
    net::co_spawn(impl->io.ioc, impl->readLoop(), common::logTaskEnd);
    return {};
}

namespace {
net::awaitable<error_code> writeMessage(TestAgent::Impl* impl, bool text, std::string data) {
    // The text flag decides the frame type of this write and of later ones on the same stream.
    impl->ws.text(text);
    auto [ec, n] = co_await impl->ws.async_write(net::buffer(data), common::asTuple);
    co_return ec;
}
}  // namespace

error_code TestAgent::sendText(const std::string& text, Millis timeout) {
    return impl->run(writeMessage(impl.get(), true, text), timeout);
}

error_code TestAgent::sendBinary(const std::vector<std::uint8_t>& data, Millis timeout) {
    // The bytes are copied into a string owned by the coroutine, so they stay valid for the whole
    // asynchronous write.
    return impl->run(writeMessage(impl.get(), false, std::string(data.begin(), data.end())), timeout);
}

namespace {
// Used only without a read loop. It queues the reply without notifying cv, which does no harm:
// next(), called next on the same thread, finds the queue non-empty in its predicate.
net::awaitable<error_code> readOne(TestAgent::Impl* impl) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await impl->ws.async_read(buf, common::asTuple);
    if (ec) co_return ec;
    std::lock_guard lock(impl->mu);
    impl->incoming.push_back(Incoming{impl->ws.got_text(), beast::buffers_to_string(buf.cdata())});
    co_return error_code{};
}
}  // namespace

namespace {
// Time is checked before each write, so the last message may finish after `duration`. Only
// messages whose write completed are counted, and a failed write ends the loop.
net::awaitable<std::uint64_t> streamFor(TestAgent::Impl* impl, std::vector<std::uint8_t> block, Millis duration) {
    auto end = std::chrono::steady_clock::now() + duration;
    std::uint64_t n = 0;
    impl->ws.binary(true);
    while (std::chrono::steady_clock::now() < end) {
        auto [ec, written] = co_await impl->ws.async_write(net::buffer(block), common::asTuple);
        if (ec) break;
        ++n;
    }
    co_return n;
}
}  // namespace

std::uint64_t TestAgent::streamBinary(const std::vector<std::uint8_t>& block, Millis duration) {
    auto fut = net::co_spawn(impl->io.ioc, streamFor(impl.get(), block, duration), net::use_future);
    // Allows 10 s beyond `duration`. A loop blocked on a relay that stopped reading is ended by
    // closing the socket, which makes its pending write fail.
    if (fut.wait_for(duration + 10000ms) != std::future_status::ready) {
        impl->closeSocket();
        fut.wait();
    }
    return fut.get();
}

common::Result<protocol::Message> TestAgent::registerDevice(const protocol::DeviceInfo& dev, Millis timeout) {
    auto text = protocol::Encode(protocol::NewRegisterMessage(dev));
    if (!text) return text.error();
    if (auto ec = sendText(*text, timeout)) return common::wrap("send register", ec);
    bool autoRead = false;
    {
        std::lock_guard lock(impl->mu);
        autoRead = impl->reading;
    }
    // Without a read loop the reply must be read here; with one, it arrives through the loop and
    // nextMessage takes it from the queue.
    if (!autoRead) {
        if (auto ec = impl->run(readOne(impl.get()), timeout)) return common::wrap("read", ec);
    }
    return nextMessage(timeout);
}

std::optional<Incoming> TestAgent::next(Millis timeout) {
    std::unique_lock lock(impl->mu);
    // Also returns at once when no reader exists, since nothing would ever arrive. Messages queued
    // before the connection ended are still handed out first.
    impl->cv.wait_for(lock, timeout, [&] { return !impl->incoming.empty() || impl->ended || !impl->reading; });
    if (impl->incoming.empty()) return std::nullopt;
    auto m = std::move(impl->incoming.front());
    impl->incoming.pop_front();
    return m;
}

common::Result<protocol::Message> TestAgent::nextMessage(Millis timeout) {
    auto m = next(timeout);
    if (!m) {
        std::lock_guard lock(impl->mu);
        // Tells a connection that ended apart from a plain time-out.
        if (impl->ended) return common::wrap("read", *impl->ended);
        return common::Error{"read: no message in time"};
    }
    if (!m->text) return common::Error{"read: binary message"};
    return protocol::ParseMessage(m->data);
}

std::optional<error_code> TestAgent::waitClosed(Millis timeout) {
    std::unique_lock lock(impl->mu);
    // Without a read loop no end can be observed, so success is reported at once.
    if (!impl->reading) return error_code{};
    // wait_for with a predicate returns false only when the predicate still fails at the time-out.
    if (!impl->cv.wait_for(lock, timeout, [&] { return impl->ended.has_value(); })) return std::nullopt;
    return impl->ended;
}

namespace {
net::awaitable<error_code> closeWith(TestAgent::Impl* impl, std::uint16_t code) {
    auto reason = websocket::close_reason(websocket::close_code(code));
    auto [ec] = co_await impl->ws.async_close(reason, common::asTuple);
    co_return ec;
}
}  // namespace

void TestAgent::close(std::uint16_t code) {
    // The close frame is sent with a 5 s limit, and the read loop gets up to 5 s to receive the
    // relay's answer. The socket is closed in every case, even if both steps failed.
    impl->run(closeWith(impl.get(), code), 5000ms);
    waitClosed(5000ms);
    impl->closeSocket();
}

void TestAgent::drop() { impl->closeSocket(); }

// ---- AgentPool -------------------------------------------------------------------------------

struct AgentPool::Impl {
    // Same order as in TestAgent::Impl: the streams in conns are destroyed after this body runs.
    ~Impl() { io.stop(); }
    IoThread io;
    // Each stream sits behind its own pointer; the coroutines hold references to it.
    std::vector<std::unique_ptr<WS>> conns;
    // Indexed like conns, and each coroutine writes only its own entry.
    std::vector<Registration> results;
    // Counts every registration, failed or not; the coroutine that brings it to zero fulfils
    // allDone exactly once.
    std::atomic<int> pending{0};  // registrations not finished
    std::promise<void> allDone;
    std::mutex mu;
    std::condition_variable cv;
    int alive = 0;  // coroutines running; guarded by mu

    void closeAll() {
        for (auto& c : conns) {
            error_code ignored;
            c->next_layer().close(ignored);
        }
    }

    net::awaitable<void> one(std::size_t i, std::uint16_t port, std::string registerText) {
        // Decrements alive on every way out of the coroutine, so the destructor's wait sees each
        // one end.
        struct Alive {
            Impl* p;
            ~Alive() {
                std::lock_guard lock(p->mu);
                --p->alive;
                p->cv.notify_all();
            }
        } aliveGuard{this};
        // Safe to hold these references because neither vector is resized after the coroutines are
        // spawned.
        WS& ws = *conns[i];
        Registration& r = results[i];
        auto ec = co_await dial(ws, port, "/");
        beast::flat_buffer buf;
        // The steps run as a chain: dial, send the register text, read one reply. The first error
        // skips the rest.
        if (!ec) {
            ws.text(true);
            auto [wec, wn] = co_await ws.async_write(net::buffer(registerText), common::asTuple);
            ec = wec;
        }
        if (!ec) {
            auto [rec, rn] = co_await ws.async_read(buf, common::asTuple);
            ec = rec;
        }
        // Three outcomes: a transport error message, a parse error, or a decoded reply. A reply
        // counts as ok only when its Type is "session"; otherwise its Error field becomes the
        // error.
        if (ec) {
            r.error = ec.message();
        } else if (auto m = protocol::ParseMessage(beast::buffers_to_string(buf.cdata())); !m) {
            r.error = m.error().text;
        } else {
            r.reply = *m;
            r.ok = m->Type == "session";
            if (!r.ok) r.error = m->Error;
        }
        if (--pending == 0) allDone.set_value();
        // Connections that failed end here; the rest keep reading until closeAll closes their
        // sockets.
        if (ec) co_return;
        for (;;) {  // absorb whatever the relay sends until the pool closes the connection
            buf.clear();
            auto [rec, rn] = co_await ws.async_read(buf, common::asTuple);
            if (rec) co_return;
        }
    }
};

AgentPool::AgentPool(std::uint16_t wsPort, int n, const protocol::DeviceInfo& dev, Millis timeout)
    : impl(std::make_shared<Impl>()) {
    auto text = protocol::Encode(protocol::NewRegisterMessage(dev));
    // Sized to n even when nothing is started, so results() always has n entries, each with ok
    // false until set.
    impl->results.resize(static_cast<std::size_t>(n));
    // With n == 0 or an encoding failure, no coroutine runs and alive stays 0, so the destructor's
    // wait ends at once.
    if (n == 0 || !text) return;
    impl->pending = n;
    for (int i = 0; i < n; ++i) impl->conns.push_back(std::make_unique<WS>(impl->io.ioc));
    // Set before spawning, so the count is never below the number of coroutines still running.
    impl->alive = n;
    auto done = impl->allDone.get_future();
    // All connections share the one io thread; they interleave at each co_await rather than
    // running in parallel.
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
        net::co_spawn(impl->io.ioc, impl->one(i, wsPort, *text), common::logTaskEnd);
    if (done.wait_for(timeout) != std::future_status::ready) {
        // Late ones stay marked as failed: stop them before reading the results.
        auto stopAll = [i = impl.get()] { i->closeAll(); };
        net::post(impl->io.ioc, stopAll);
        // Gives the closed connections up to 5 s to record their errors and bring pending to zero.
        done.wait_for(5000ms);
    }
}

AgentPool::~AgentPool() {
    // Closes every socket on the io thread, then waits up to 10 s for all coroutines to end before
    // Impl, and with it the thread, goes away.
    auto closeAll = [i = impl.get()] { i->closeAll(); };
    net::post(impl->io.ioc, closeAll);
    std::unique_lock lock(impl->mu);
    impl->cv.wait_for(lock, 10000ms, [&] { return impl->alive == 0; });
}

const std::vector<Registration>& AgentPool::results() const { return impl->results; }

}  // namespace support
