// The test relay: Beast's server-side WebSocket (plain and TLS) in this one test translation unit.
#include "tests/client/test_relay.hpp"

#include "common/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace testrelay {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using common::asTuple;

using PlainWS = websocket::stream<beast::tcp_stream>;
using TLSWS = websocket::stream<ssl::stream<beast::tcp_stream>>;

class PeerBase : public Peer {
public:
    virtual void shutdown() = 0;  // io thread
};

}  // namespace

struct Relay::State {
    explicit State(Options o) : opts(std::move(o)) {}
    Options opts;
    net::io_context ioc{1};
    tcp::acceptor acc{ioc};
    std::optional<ssl::context> tls;
    std::thread thread;
    std::uint16_t port = 0;
    std::atomic<int> tcpCount{0};

    std::mutex mu;  // guards accepted
    std::condition_variable cv;
    std::deque<std::shared_ptr<Peer>> accepted;

    // io thread only
    std::vector<std::shared_ptr<PeerBase>> peers;
    std::vector<std::shared_ptr<tcp::socket>> silent;
};

namespace {

template <class WS>
class PeerImpl final : public PeerBase, public std::enable_shared_from_this<PeerImpl<WS>> {
public:
    template <class... Args>
    explicit PeerImpl(std::shared_ptr<Relay::State> s, Args&&... args) : st(std::move(s)), ws(std::forward<Args>(args)...) {}

    // The handshake, then the reader loop; the session task of this connection.
    net::awaitable<void> run() {
        auto self = this->shared_from_this();
        beast::flat_buffer buf;
        http::request<http::empty_body> req;
        auto [rec, rn] = co_await http::async_read(ws.next_layer(), buf, req, asTuple);
        if (rec) co_return;
        {
            std::lock_guard lock(mu);
            tgt = std::string(req.target());
            hostHdr = std::string(req[http::field::host]);
        }
        auto [aec] = co_await ws.async_accept(req, asTuple);
        if (aec) co_return;
        {
            std::lock_guard lock(st->mu);
            st->accepted.push_back(self);
        }
        st->cv.notify_all();

        for (;;) {
            if (paused.load()) co_return;
            beast::flat_buffer msg;
            auto [ec, n] = co_await ws.async_read(msg, asTuple);
            std::lock_guard lock(mu);
            if (ec) {
                ended = true;
                endErr = ec.message();
                if (ec == websocket::error::closed) endErr += " code=" + std::to_string(ws.reason().code);
                cv.notify_all();
                co_return;
            }
            if (ws.got_text()) {
                texts.push_back(beast::buffers_to_string(msg.data()));
            } else {
                sizes.push_back(msg.size());
                if (kept.size() < st->opts.keepBinary) kept.push_back(beast::buffers_to_string(msg.data()));
            }
            cv.notify_all();
        }
    }

    std::optional<std::string> waitText(Millis limit) override {
        std::unique_lock lock(mu);
        cv.wait_for(lock, limit, [&] { return !texts.empty() || ended; });
        if (texts.empty()) return std::nullopt;
        auto t = std::move(texts.front());
        texts.pop_front();
        return t;
    }

    bool waitBinaryCount(std::size_t n, Millis limit) override {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return sizes.size() >= n || ended; }) && sizes.size() >= n;
    }

    std::vector<std::size_t> binarySizes() override {
        std::lock_guard lock(mu);
        return sizes;
    }

    std::vector<std::string> binaryData() override {
        std::lock_guard lock(mu);
        return kept;
    }

    void sendText(std::string text) override { enqueue(Op{Op::Text, std::move(text), 0}); }
    void sendBinary(std::string data) override { enqueue(Op{Op::Binary, std::move(data), 0}); }
    void closeWith(std::uint16_t code) override { enqueue(Op{Op::Close, {}, code}); }
    void drop() override { enqueue(Op{Op::Drop, {}, 0}); }
    void pauseReading() override { paused.store(true); }

    bool waitEnded(Millis limit) override {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return ended; });
    }

    std::string endError() override {
        std::lock_guard lock(mu);
        return endErr;
    }

    std::string target() override {
        std::lock_guard lock(mu);
        return tgt;
    }
    std::string host() override {
        std::lock_guard lock(mu);
        return hostHdr;
    }
    std::string serverName() override {
        std::lock_guard lock(mu);
        return sni;
    }

    void setServerName(std::string name) {
        std::lock_guard lock(mu);
        sni = std::move(name);
    }

    void shutdown() override { beast::get_lowest_layer(ws).close(); }

    std::shared_ptr<Relay::State> st;  // first: destroyed last, after the stream bound to its io_context
    WS ws;

private:
    struct Op {
        enum Kind { Text, Binary, Close, Drop } kind;
        std::string data;
        std::uint16_t code;
    };

    void enqueue(Op op) {
        auto self = this->shared_from_this();
        auto push = [self, op = std::move(op)]() mutable {
            self->ops.push_back(std::move(op));
            if (self->writing) return;
            self->writing = true;
            net::co_spawn(self->ws.get_executor(), self->writer(), common::logTaskEnd);
        };
        net::post(ws.get_executor(), std::move(push));
    }

    net::awaitable<void> writer() {
        auto self = this->shared_from_this();
        while (!ops.empty()) {
            Op op = std::move(ops.front());
            ops.pop_front();
            switch (op.kind) {
            case Op::Text:
            case Op::Binary: {
                ws.text(op.kind == Op::Text);
                auto [ec, n] = co_await ws.async_write(net::buffer(op.data), asTuple);
                (void)ec;
                break;
            }
            case Op::Close: {
                auto reason = websocket::close_reason(websocket::close_code(op.code));
                auto [ec] = co_await ws.async_close(reason, asTuple);
                (void)ec;
                break;
            }
            case Op::Drop: beast::get_lowest_layer(ws).close(); break;
            }
        }
        writing = false;
    }

    std::mutex mu;  // guards the fields below up to `sni`
    std::condition_variable cv;
    std::deque<std::string> texts;
    std::vector<std::size_t> sizes;
    std::vector<std::string> kept;
    bool ended = false;
    std::string endErr;
    std::string tgt, hostHdr, sni;

    std::atomic<bool> paused{false};
    std::deque<Op> ops;  // io thread only
    bool writing = false;
};

net::awaitable<void> session(std::shared_ptr<Relay::State> st, tcp::socket sock) {
    if (st->tls) {
        auto peer = std::make_shared<PeerImpl<TLSWS>>(st, std::move(sock), *st->tls);
        st->peers.push_back(peer);
        auto [ec] = co_await peer->ws.next_layer().async_handshake(ssl::stream_base::server, asTuple);
        if (ec) co_return;
        const char* name = SSL_get_servername(peer->ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
        peer->setServerName(name != nullptr ? name : "");
        co_await peer->run();
    } else {
        auto peer = std::make_shared<PeerImpl<PlainWS>>(st, std::move(sock));
        st->peers.push_back(peer);
        co_await peer->run();
    }
}

net::awaitable<void> acceptLoop(std::shared_ptr<Relay::State> st) {
    for (;;) {
        auto [ec, sock] = co_await st->acc.async_accept(asTuple);
        if (ec) co_return;
        st->tcpCount.fetch_add(1);
        if (st->opts.silent) {
            st->silent.push_back(std::make_shared<tcp::socket>(std::move(sock)));
            continue;
        }
        net::co_spawn(st->ioc, session(st, std::move(sock)), common::logTaskEnd);
    }
}

}  // namespace

Relay::Relay(Options opts) : st(std::make_shared<State>(std::move(opts))) {
    if (!st->opts.certFile.empty() && !st->opts.keyFile.empty()) {
        st->tls.emplace(ssl::context::tls_server);
        st->tls->use_certificate_chain_file(st->opts.certFile);
        st->tls->use_private_key_file(st->opts.keyFile, ssl::context::pem);
    }
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), st->opts.port);
    st->acc.open(ep.protocol());
    st->acc.set_option(net::socket_base::reuse_address(true));
    st->acc.bind(ep);
    st->acc.listen();
    st->port = st->acc.local_endpoint().port();
    net::co_spawn(st->ioc, acceptLoop(st), common::logTaskEnd);
    st->thread = std::thread([s = st.get()] { s->ioc.run(); });
}

Relay::~Relay() {
    // Close everything so that every task ends by itself; then the thread's run() returns and
    // no coroutine frame is left holding the state.
    auto stop = [s = st.get()] {
        boost::system::error_code ec;
        s->acc.close(ec);
        for (auto& p : s->peers) p->shutdown();
        for (auto& sock : s->silent) sock->close(ec);
        s->peers.clear();
        s->silent.clear();
    };
    net::post(st->ioc, stop);
    st->thread.join();
    std::lock_guard lock(st->mu);
    st->accepted.clear();
}

std::uint16_t Relay::port() const { return st->port; }

std::string Relay::url() const { return (st->tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(st->port); }

std::shared_ptr<Peer> Relay::accept(Millis limit) {
    std::unique_lock lock(st->mu);
    if (!st->cv.wait_for(lock, limit, [&] { return !st->accepted.empty(); })) return nullptr;
    auto p = st->accepted.front();
    st->accepted.pop_front();
    return p;
}

int Relay::tcpAccepts() const { return st->tcpCount.load(); }

std::optional<Cert> makeCert(const std::string& san) {
    char tmpl[] = "/tmp/iqrelay-cert-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return std::nullopt;
    Cert c{tmpl, std::string(tmpl) + "/cert.pem", std::string(tmpl) + "/key.pem"};
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                      " -subj /CN=iqrelay-test -addext subjectAltName=" + san +
                      " -keyout " + c.keyFile + " -out " + c.certFile + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    return c;
}

std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

}  // namespace testrelay
