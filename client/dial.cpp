// The only translation unit of the agent that instantiates Beast's WebSocket, HTTP and TLS
// stream templates: once for ws:// (plain TCP) and once for wss:// (TLS over TCP).
#include "client/dial.hpp"

#include "common/log.hpp"
#include "common/task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>

namespace client {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Duration = std::chrono::steady_clock::duration;
using common::asTuple;

// Keep-alive on the agent's connection: a relay that vanished without a word (power cut, NAT
// state dropped) is noticed after about 30 s + 9 × 10 s of silence instead of never.
constexpr int keepAliveIdleSeconds = 30;
constexpr int keepAliveIntervalSeconds = 10;
constexpr int keepAliveCount = 9;
constexpr std::size_t writeBufferBytes = 64 * 1024;

void setKeepAlive(tcp::socket& sock) {
    boost::system::error_code ec;
    sock.set_option(net::socket_base::keep_alive(true), ec);
    int fd = sock.native_handle();
    int idle = keepAliveIdleSeconds, intvl = keepAliveIntervalSeconds, cnt = keepAliveCount;
    // Best effort: a socket that refuses these options still works, only detects a dead peer later.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

std::string base64(std::string_view in) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                 static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                 static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 2]));
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    if (std::size_t rest = in.size() - i; rest > 0) {
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16;
        if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The peer's close as Go's WebSocket library words it: "websocket: close 1011 (internal server
// error): reason".
std::string closeText(const websocket::close_reason& r) {
    unsigned code = r.code == 0 ? 1005u : static_cast<unsigned>(r.code);
    const char* name = nullptr;
    switch (code) {
    case 1000: name = "normal"; break;
    case 1001: name = "going away"; break;
    case 1002: name = "protocol error"; break;
    case 1003: name = "unsupported data"; break;
    case 1005: name = "no status"; break;
    case 1006: name = "abnormal closure"; break;
    case 1007: name = "invalid payload data"; break;
    case 1008: name = "policy violation"; break;
    case 1009: name = "message too big"; break;
    case 1010: name = "mandatory extension missing"; break;
    case 1011: name = "internal server error"; break;
    case 1012: name = "service restart"; break;
    case 1013: name = "try again later"; break;
    case 1015: name = "TLS handshake error"; break;
    default: break;
    }
    std::string text = fmt::format("websocket: close {}", code);
    if (name != nullptr) text += fmt::format(" ({})", name);
    if (!r.reason.empty()) text += ": " + common::escapeControl(std::string_view(r.reason.data(), r.reason.size()));
    return text;
}

using PlainWS = websocket::stream<beast::tcp_stream>;
using TLSWS = websocket::stream<ssl::stream<beast::tcp_stream>>;

template <class WS>
class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl<WS>> {
public:
    template <class... Args>
    explicit ConnImpl(std::shared_ptr<ssl::context> tlsCtx, Args&&... args)
        : tls(std::move(tlsCtx)), ws(std::forward<Args>(args)...), rd{net::steady_timer(ws.get_executor())},
          wrTimer(ws.get_executor()) {}

    net::awaitable<common::Result<WSMessage>> read(std::optional<Duration> limit) override {
        auto self = this->shared_from_this();
        beast::flat_buffer buf;
        if (limit) arm(rd, *limit);
        auto [ec, n] = co_await ws.async_read(buf, asTuple);
        if (disarm(rd)) ec = beast::error::timeout;
        if (ec == websocket::error::closed) {
            std::string text = closeText(ws.reason());
            co_return common::Error{std::move(text), ec};
        }
        if (ec) co_return common::fromCode(ec);
        WSMessage msg;
        msg.text = ws.got_text();
        msg.data = beast::buffers_to_string(buf.data());
        co_return msg;
    }

    net::awaitable<boost::system::error_code> write(const void* data, std::size_t size, bool binary,
                                                    Duration deadline) override {
        auto self = this->shared_from_this();
        writing = true;
        writeCut = false;
        writeDeadline = std::chrono::steady_clock::now() + deadline;
        if (!wrArmed || writeDeadline < wrArmedAt) armWrite(writeDeadline);
        ws.binary(binary);  // the opcode is taken when the write starts
        auto [ec, n] = co_await ws.async_write(net::buffer(data, size), asTuple);
        writing = false;
        if (writeCut) ec = beast::error::timeout;
        co_return ec;
    }

    void close() override { closeSocket(); }
    bool closedHere() const override { return here; }
    std::uint16_t closeCode() const override { return ws.reason().code; }

    std::shared_ptr<ssl::context> tls;  // outlives the TLS stream made from it
    WS ws;

private:
    // A deadline that closes the socket when it passes while its operation is still pending.
    struct Watch {
        net::steady_timer timer;
        std::uint64_t gen = 0;
        bool pending = false;
        bool fired = false;
    };

    // The write deadline is one timer that stays armed across writes, so that a stream of quick
    // writes (an IQ block every few milliseconds) costs no timer operation per write. It is set
    // when a write starts and none is armed; when it fires it cuts the write in progress if that
    // write's deadline has passed, or else waits for that deadline.
    void armWrite(std::chrono::steady_clock::time_point at) {
        std::uint64_t my = ++wrGen;
        wrArmed = true;
        wrArmedAt = at;
        wrTimer.expires_at(at);  // a wait in progress ends with a generation that is no longer ours
        std::weak_ptr<ConnImpl> weak = this->shared_from_this();
        auto onExpiry = [weak, my](boost::system::error_code ec) {
            auto self = weak.lock();
            if (!self || self->wrGen != my) return;
            self->wrArmed = false;
            if (ec || !self->writing) return;
            if (std::chrono::steady_clock::now() < self->writeDeadline) {
                self->armWrite(self->writeDeadline);
                return;
            }
            self->writeCut = true;
            self->closeSocket();
        };
        wrTimer.async_wait(onExpiry);
    }

    void arm(Watch& w, Duration d) {
        w.pending = true;
        w.fired = false;
        std::uint64_t my = ++w.gen;
        w.timer.expires_after(d);
        std::weak_ptr<ConnImpl> weak = this->shared_from_this();
        // An expiry handler already queued when the operation finished must not close the
        // connection: it checks that its own operation is still the pending one.
        auto onExpiry = [weak, my](boost::system::error_code ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self) return;
            Watch& ww = self->rd;
            if (!ww.pending || ww.gen != my) return;
            ww.fired = true;
            self->closeSocket();
        };
        w.timer.async_wait(onExpiry);
    }

    bool disarm(Watch& w) {
        w.pending = false;
        w.timer.cancel();
        return w.fired;
    }

    void closeSocket() {
        here = true;
        beast::get_lowest_layer(ws).close();
    }

    Watch rd;  // the read deadline
    net::steady_timer wrTimer;
    std::chrono::steady_clock::time_point writeDeadline{}, wrArmedAt{};
    std::uint64_t wrGen = 0;
    bool writing = false, writeCut = false, wrArmed = false;
    bool here = false;
};

struct Target {
    bool tls = false;
    Endpoint ep;
    std::string hostHeader;  // host[:port] exactly as in the URL
    std::string connectTo;   // host:port with the default port filled in, for CONNECT
    std::string path;        // request target: path and query, "/" when empty
};

common::Result<Target> checkTarget(const boost::urls::url_view& u) {
    Target t;
    if (u.scheme_id() == boost::urls::scheme::ws) t.tls = false;
    else if (u.scheme_id() == boost::urls::scheme::wss) t.tls = true;
    else return common::Error{fmt::format("unsupported scheme \"{}\" (want ws or wss)", common::escapeControl(u.scheme()))};
    if (u.has_userinfo()) return common::Error{"user information is not allowed in a ws or wss URL"};
    auto ep = checkAuthority(u, t.tls ? 443 : 80);
    if (!ep) return ep.error();
    t.ep = *ep;
    t.hostHeader = std::string(u.encoded_host_and_port());
    std::string host(u.encoded_host());
    t.connectTo = fmt::format("{}:{}", host, t.ep.port);
    t.path = std::string(u.encoded_target());
    if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
    return t;
}

// Resolves and connects `ts` to host:port; errors name what was dialled.
net::awaitable<boost::system::error_code> connectTCP(beast::tcp_stream& ts, const std::string& host,
                                                     std::uint16_t port, std::chrono::steady_clock::time_point deadline,
                                                     std::string& what) {
    tcp::resolver res(ts.get_executor());
    // The resolver runs getaddrinfo on a thread of its own and cannot be cut short; the dial's
    // limit starts to bite from the connect on.
    auto [rec, results] = co_await res.async_resolve(host, std::to_string(port), asTuple);
    if (rec) {
        what = fmt::format("lookup {}", host);
        co_return rec;
    }
    ts.expires_at(deadline);
    auto [cec, ep] = co_await ts.async_connect(results, asTuple);
    if (cec) {
        what = fmt::format("connect {}:{}", host, port);
        co_return cec;
    }
    setKeepAlive(ts.socket());
    // IQ blocks are written whole: waiting to coalesce them (Nagle) only adds latency.
    boost::system::error_code nec;
    ts.socket().set_option(tcp::no_delay(true), nec);
    co_return boost::system::error_code{};
}

// Opens a tunnel to `t` through an HTTP proxy: CONNECT, and only a 200 reply counts.
net::awaitable<common::Result<void>> tunnel(beast::tcp_stream& ts, const boost::urls::url& proxy, const Target& t) {
    std::string shown = redactProxyURL(proxy);
    http::request<http::empty_body> req{http::verb::connect, t.connectTo, 11};
    req.set(http::field::host, t.connectTo);
    if (proxy.has_password()) {
        std::string cred = proxy.user() + ":" + proxy.password();
        req.set(http::field::proxy_authorization, "Basic " + base64(cred));
    }
    auto [wec, wn] = co_await http::async_write(ts, req, asTuple);
    if (wec) co_return common::wrap("proxy " + shown, wec);
    // A 200 reply to CONNECT has no body: without skip() the parser would wait for one until
    // the end of the stream, which a tunnel never sends.
    http::response_parser<http::empty_body> rp;
    rp.skip(true);
    beast::flat_buffer pb;
    auto [rec, rn] = co_await http::async_read_header(ts, pb, rp, asTuple);
    if (rec) co_return common::wrap("proxy " + shown, rec);
    const auto& res = rp.get();
    if (res.result_int() != 200) {
        std::string reason(res.reason());
        co_return common::Error{fmt::format("proxy {}: {} {}", shown, res.result_int(), common::escapeControl(reason))};
    }
    if (pb.size() != 0) co_return common::Error{fmt::format("proxy {}: unexpected data after the CONNECT reply", shown)};
    co_return common::Result<void>{};
}

template <class WS>
net::awaitable<common::Result<void>> handshakeWS(ConnImpl<WS>& conn, const Target& t) {
    conn.ws.auto_fragment(false);  // one IQ block, one frame
    // A client masks what it sends through a buffer of this size: 4 KiB by default, which cut
    // every 32 KiB IQ block into eight writes. One write per block.
    conn.ws.write_buffer_bytes(writeBufferBytes);
    auto [ec] = co_await conn.ws.async_handshake(t.hostHeader, t.path, asTuple);
    if (ec) co_return common::wrap("websocket handshake", ec);
    beast::get_lowest_layer(conn.ws).expires_never();
    co_return common::Result<void>{};
}

}  // namespace

net::awaitable<common::Result<std::shared_ptr<Conn>>> Dial(boost::urls::url_view u, const DialOptions& opts) {
    auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    auto target = checkTarget(u);
    if (!target) co_return target.error();
    const Target& t = *target;

    auto proxy = proxyForTarget(opts.proxy, t.tls, t.ep.host, t.ep.port);
    Endpoint hop = t.ep;
    if (proxy) {
        if (proxy->scheme_id() != boost::urls::scheme::http)
            co_return common::Error{fmt::format("proxy scheme not supported: {}", common::escapeControl(lower(proxy->scheme())))};
        auto pep = checkAuthority(*proxy, 80);
        if (!pep) co_return common::wrap("proxy " + redactProxyURL(*proxy), pep.error());
        hop = *pep;
    }

    auto ex = co_await net::this_coro::executor;
    beast::tcp_stream ts(ex);
    std::string what;
    auto cec = co_await connectTCP(ts, hop.host, hop.port, deadline, what);
    if (cec) {
        if (proxy) co_return common::wrap("proxy " + redactProxyURL(*proxy), common::wrap(what, cec));
        co_return common::wrap(what, cec);
    }
    if (proxy) {
        auto tun = co_await tunnel(ts, *proxy, t);
        if (!tun) co_return tun.error();
    }

    if (!t.tls) {
        auto conn = std::make_shared<ConnImpl<PlainWS>>(nullptr, std::move(ts));
        auto hs = co_await handshakeWS(*conn, t);
        if (!hs) co_return hs.error();
        co_return std::shared_ptr<Conn>(conn);
    }

    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);  // without a trust store every verification fails below
    if (!opts.extraCAFile.empty()) {
        ctx->load_verify_file(opts.extraCAFile, ec);
        if (ec) co_return common::wrap("load CA file", ec);
    }
    ctx->set_verify_mode(ssl::verify_peer);  // the context's default would accept any certificate
    auto conn = std::make_shared<ConnImpl<TLSWS>>(ctx, std::move(ts), *ctx);
    auto& tls = conn->ws.next_layer();
    // SNI carries names only; for an IP literal the certificate's IP address is checked.
    if (!t.ep.isIP && SSL_set_tlsext_host_name(tls.native_handle(), t.ep.host.c_str()) != 1)
        co_return common::Error{"tls: cannot set server name"};
    tls.set_verify_callback(ssl::host_name_verification(t.ep.host));
    auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, asTuple);
    if (tec) co_return common::wrap("tls handshake", tec);
    auto hs = co_await handshakeWS(*conn, t);
    if (!hs) co_return hs.error();
    co_return std::shared_ptr<Conn>(conn);
}

}  // namespace client
