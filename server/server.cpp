// The relay's door for agents: the WebSocket endpoint, registration, port allocation and the
// session registry. What happens inside a session is in session.cpp.

#include "server/server.hpp"

// g++ 12 at -O3 inlines Asio's coroutine frame allocator into large coroutines and then sees its
// operator new paired with std::free: a false alarm about Asio's recycling allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/log.hpp"
#include "protocol/protocol.hpp"
#include "rtltcp/rtltcp.hpp"
#include "server/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <thread>
#include <vector>

namespace server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

std::shared_ptr<Server> New(std::string wsAddr, std::int64_t portStart, std::int64_t portEnd, std::string hostname) {
    return std::make_shared<Server>(std::move(wsAddr), portStart, portEnd, std::move(hostname));
}

Server::Server(std::string addr, std::int64_t start, std::int64_t end, std::string host)
    : wsAddr(std::move(addr)), portStart(start), portEnd(end), nextPort(start), hostname(std::move(host)) {}

std::int64_t Server::allocatePort() {
    std::lock_guard lock(portMu);
    return rotate();
}

std::int64_t Server::rotate() {
    if (nextPort > portEnd) nextPort = portStart;
    auto port = nextPort++;
    if (nextPort > portEnd) nextPort = portStart;
    return port;
}

void Server::setLimits(Limits l) {
    std::lock_guard lock(portMu);
    limits = l;
}

std::vector<std::string> Server::sessionIDs() const {
    std::shared_lock lock(sessionsMu);
    std::vector<std::string> ids;
    for (const auto& [id, s] : sessions) ids.push_back(id);
    return ids;
}

namespace {

/// Splits "host:port" as a network address: "[v6]:port", "host:port", ":port".
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
    if (!addr.empty() && addr.front() == '[') {
        auto close = addr.find(']');
        if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
        host = addr.substr(1, close - 1);
        port = addr.substr(close + 2);
        return port.find(':') == std::string_view::npos;
    }
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    return host.find(':') == std::string_view::npos;
}

/// "listen tcp <addr>: <step>: <cause>", the cause's code kept.
common::Error listenError(std::string_view addr, std::string_view step, error_code ec) {
    return common::Error{fmt::format("listen tcp {}: {}: {}", addr, step, ec.message()), ec};
}

/// A listener on `ep` with address re-use (a port whose last connections linger in TIME_WAIT can
/// be listened on again at once). An IPv6 wildcard also takes IPv4 connections.
common::Result<tcp::acceptor> openListener(const net::any_io_executor& ex, const tcp::endpoint& ep, std::string_view addrText) {
    tcp::acceptor ln(ex);
    error_code ec;
    ln.open(ep.protocol(), ec);
    if (ec) return listenError(addrText, "socket", ec);
    ln.set_option(net::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified()) ln.set_option(net::ip::v6_only(false), ec);
    ln.bind(ep, ec);
    if (ec) return listenError(addrText, "bind", ec);
    ln.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return listenError(addrText, "listen", ec);
    return ln;
}

/// A listener on every interface: dual-stack IPv6 where the system has it, IPv4 otherwise.
common::Result<tcp::acceptor> listenEverywhere(const net::any_io_executor& ex, std::uint16_t port, std::string_view addrText) {
    auto ln = openListener(ex, tcp::endpoint(net::ip::address_v6::any(), port), addrText);
    if (!ln && ln.error().code == net::error::address_family_not_supported)
        ln = openListener(ex, tcp::endpoint(net::ip::address_v4::any(), port), addrText);
    return ln;
}

/// The agents' listener on wsAddr: an empty host means every interface, an IP literal that
/// address, a name its first address (IPv4 preferred).
common::Result<tcp::acceptor> listenWS(net::io_context& ioc, const std::string& addr) {
    std::string host, portText;
    if (!splitHostPort(addr, host, portText))
        return common::Error{fmt::format("listen tcp {}: address {}: missing port in address", addr, addr)};
    unsigned port = 0;
    auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || perr != std::errc{} || end != portText.data() + portText.size() || port > 65535)
        return common::Error{fmt::format("listen tcp {}: unknown port {}", addr, portText)};
    net::any_io_executor ex = ioc.get_executor();
    auto p = static_cast<std::uint16_t>(port);
    if (host.empty()) return listenEverywhere(ex, p, addr);
    error_code ec;
    auto ip = net::ip::make_address(host, ec);
    if (ec) {
        tcp::resolver resolver(ioc);
        auto results = resolver.resolve(host, portText, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec) return common::Error{fmt::format("listen tcp {}: lookup {}: {}", addr, host, ec.message()), ec};
        bool found = false;
        for (const auto& r : results) {
            if (!found || (r.endpoint().address().is_v4() && !ip.is_v4())) ip = r.endpoint().address();
            found = true;
        }
        if (!found) return common::Error{fmt::format("listen tcp {}: lookup {}: no such host", addr, host)};
    }
    return openListener(ex, tcp::endpoint(ip, p), addr);
}

/// Many sessions hold several descriptors each: allow as many as the hard limit permits.
void raiseFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

/// Accept failures that pass by themselves (descriptors or memory short for a moment).
bool temporary(const error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
           ec == net::error::connection_aborted || ec == error_code(ENFILE, boost::system::system_category());
}

std::string sessionIDFor(std::uint64_t nanos) { return fmt::format("{:x}", nanos); }

void closeSocket(tcp::socket& sock) {
    error_code ignored;
    sock.close(ignored);
}

net::awaitable<void> answerAndDrain(tcp::socket& sock, http::response<http::string_body> res) {
    auto [wec, wn] = co_await http::async_write(sock, res, common::asTuple);
    if (wec) co_return;
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> sink{};
    for (;;) {
        auto [rec, rn] = co_await sock.async_read_some(net::buffer(sink), common::asTuple);
        if (rec) co_return;
    }
}

/// Answers a request that is not a WebSocket handshake and closes the connection. The request
/// is read no further than its header, so whatever the client still sends is drained for a
/// moment before the close: closing with unread data would reset the connection and could
/// destroy the answer before the client reads it.
net::awaitable<void> refuse(tcp::socket& sock, unsigned version, http::status status) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(http::obsolete_reason(status)) + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    net::steady_timer timer(sock.get_executor());
    timer.expires_after(std::chrono::seconds(2));
    co_await (answerAndDrain(sock, std::move(res)) || timer.async_wait(common::asTuple));
    closeSocket(sock);
}

/// Why a request is not a WebSocket handshake, and the status to answer with; nullopt when it is one.
std::optional<std::pair<error_code, http::status>> handshakeFault(const http::request<http::empty_body>& req) {
    auto tokens = [&](http::field f, std::string_view token) { return http::token_list{req[f]}.exists(token); };
    if (!tokens(http::field::connection, "upgrade"))
        return std::pair{error_code(websocket::error::no_connection_upgrade), http::status::bad_request};
    if (!tokens(http::field::upgrade, "websocket"))
        return std::pair{error_code(websocket::error::no_upgrade_websocket), http::status::bad_request};
    if (req.method() != http::verb::get)
        return std::pair{error_code(websocket::error::bad_method), http::status::method_not_allowed};
    if (req.version() < 11) return std::pair{error_code(websocket::error::bad_http_version), http::status::bad_request};
    return std::nullopt;
}

}  // namespace

std::string getOutboundIP() {
    // Connecting a UDP socket sends nothing: it only makes the system pick the route and the source address.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "127.0.0.1";
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) {
        ::close(fd);
        return "127.0.0.1";
    }
    ::close(fd);
    return text;
}

common::Result<std::uint16_t> Server::start(net::io_context& ioc) {
    auto ln = listenWS(ioc, wsAddr);
    if (!ln) return common::wrap("ws listen", ln.error());
    auto shared = std::make_shared<tcp::acceptor>(std::move(*ln));
    error_code ec;
    auto port = shared->local_endpoint(ec).port();
    wsLn = shared;
    common::logf("relay server listening on ws://{}", wsAddr);
    net::co_spawn(ioc, Relay::serve(shared_from_this(), shared), common::logTaskEnd);
    return port;
}

void Server::stop() {
    if (auto ln = std::static_pointer_cast<tcp::acceptor>(wsLn)) {
        auto closeLn = [ln] {
            error_code ignored;
            ln->close(ignored);
        };
        net::post(ln->get_executor(), closeLn);
    }
}

common::Result<void> Server::Run() {
    raiseFileLimit();
    // Every session keeps its objects on a strand of its own, so sessions can run on every
    // core: one io thread per core.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    net::io_context ioc{static_cast<int>(threads)};
    auto port = start(ioc);
    if (!port) return port.error();
    std::vector<std::thread> extra;
    for (unsigned i = 1; i < threads; ++i) extra.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : extra) t.join();
    std::lock_guard lock(portMu);
    return serveErr.value_or(common::Error{"serve: stopped"});
}

net::awaitable<void> Relay::serve(std::shared_ptr<Server> srv, std::shared_ptr<tcp::acceptor> ln) {
    auto& ioc = static_cast<net::io_context&>(ln->get_executor().context());
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
        // Each connection, and later its session, gets a strand of its own.
        net::any_io_executor ex = net::make_strand(ioc);
        auto [ec, sock] = co_await ln->async_accept(ex, common::asTuple);
        if (ec) {
            if (!ln->is_open()) co_return;
            if (temporary(ec)) {
                // Descriptors run short under load: wait a little, as later connections may
                // succeed once sessions end, instead of giving up the relay.
                common::logf("http: accept error: {}; retrying in {}ms", ec.message(), backoff.count());
                net::steady_timer timer(ioc, backoff);
                co_await timer.async_wait(common::asTuple);
                backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
                continue;
            }
            {
                std::lock_guard lock(srv->portMu);
                srv->serveErr = common::wrap("serve", ec);
            }
            ioc.stop();  // Run returns the error
            co_return;
        }
        backoff = std::chrono::milliseconds(5);
        net::co_spawn(ex, handleWS(srv, std::move(sock)), common::logTaskEnd);
    }
}

namespace {

/// Reads the handshake request and upgrades the connection to a WebSocket; nullptr when the
/// request was refused (answered and logged) or the connection failed. A coroutine of its own,
/// so that the request's buffer and fields are freed before the session's long wait.
net::awaitable<std::shared_ptr<WebSocket>> upgrade(tcp::socket sock) {
    // The request header is read here rather than by the WebSocket layer: its limit is raised
    // above 8 KiB, and a request that is no handshake gets an answer instead of a silent close.
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(1u << 20);
    auto [hec, hn] = co_await http::async_read_header(sock, buf, parser, common::asTuple);
    if (hec) {
        if (hec == http::error::header_limit)
            co_await refuse(sock, 11, http::status::request_header_fields_too_large);
        else if (hec != http::error::end_of_stream && hec != net::error::eof && hec != net::error::connection_reset)
            co_await refuse(sock, 11, http::status::bad_request);
        closeSocket(sock);
        co_return nullptr;
    }
    const auto& req = parser.get();
    if (auto fault = handshakeFault(req)) {
        common::logf("ws upgrade: {}", fault->first.message());
        co_await refuse(sock, req.version(), fault->second);
        co_return nullptr;
    }
    if (buf.size() != 0) {
        // Bytes after the handshake request, before our answer: no client does this.
        common::logf("ws upgrade: {}", "data received before the handshake completed");
        co_await refuse(sock, req.version(), http::status::bad_request);
        co_return nullptr;
    }

    auto ws = std::make_shared<WebSocket>(std::move(sock));
    ws->read_message_max(wsReadMax);
    auto [aec] = co_await ws->async_accept(req, common::asTuple);
    if (aec) {
        // The WebSocket layer has answered (400 or 426) for the faults it checks itself.
        common::logf("ws upgrade: {}", aec.message());
        closeSocket(ws->next_layer());
        co_return nullptr;
    }
    co_return ws;
}

}  // namespace

net::awaitable<void> Relay::handleWS(std::shared_ptr<Server> srv, tcp::socket sock) {
    auto ws = co_await upgrade(std::move(sock));
    if (!ws) co_return;

    // From here every way out closes the agent's connection, without a close frame.
    struct Closer {
        std::shared_ptr<WebSocket> ws;
        ~Closer() { closeSocket(ws->next_layer()); }
    } closer{ws};

    Limits limits;
    {
        std::lock_guard lock(srv->portMu);
        limits = srv->limits;
    }
    auto noExpire = [] {};

    beast::flat_buffer msgBuf;
    auto [rec, rn] = co_await ws->async_read(msgBuf, common::asTuple);
    if (rec) {
        common::logf("ws read register: {}", rec.message());
        co_return;
    }
    auto reg = protocol::ParseMessage(beast::buffers_to_string(msgBuf.cdata()));
    msgBuf.clear();
    msgBuf.shrink_to_fit();  // this frame lives as long as the session
    if (!reg || reg->Type != "register" || !reg->Device) {
        auto text = protocol::Encode(protocol::NewErrorMessage("expected register message with device info"));
        if (text) co_await writeText(ws, *text, limits.write, noExpire);
        co_return;
    }
    const protocol::DeviceInfo dev = *reg->Device;

    // Take ports in rotation, passing over those that cannot be listened on (held by a live
    // session or by another program), each at most once. Allocation and listen happen under
    // one lock, so registrations running at once never get the same port.
    auto ex = ws->get_executor();
    std::int64_t port = 0;
    std::optional<tcp::acceptor> tcpLn;
    common::Error lastErr;
    {
        std::lock_guard lock(srv->portMu);
        std::int64_t tries = srv->portEnd - srv->portStart + 1;
        for (std::int64_t i = 0; i < tries && !tcpLn; ++i) {
            port = srv->rotate();
            auto addrText = fmt::format(":{}", port);
            auto ln = listenEverywhere(ex, static_cast<std::uint16_t>(port), addrText);
            if (ln)
                tcpLn.emplace(std::move(*ln));
            else
                lastErr = ln.error();
        }
    }
    if (!tcpLn) {
        auto text = protocol::Encode(protocol::NewErrorMessage(fmt::format("tcp listen: {}", lastErr.text)));
        if (text) co_await writeText(ws, *text, limits.write, noExpire);
        co_return;
    }

    std::string host, portText;
    if (!splitHostPort(srv->wsAddr, host, portText)) host.clear();
    if (host.empty() || host == "0.0.0.0") host = srv->hostname.empty() ? getOutboundIP() : srv->hostname;
    auto session = std::make_shared<Session>(ws, std::move(*tcpLn), fmt::format("{}:{}", host, port), limits);
    auto header = rtltcp::NewDongleInfo(5, 0).Bytes();
    std::copy(header.begin(), header.end(), session->donglePkt.begin());

    {
        // The id is the clock in nanoseconds; should a live session hold that id already, the
        // next free nanosecond is taken, so that no entry of the registry is ever replaced.
        std::unique_lock lock(srv->sessionsMu);
        auto nanos = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        while (srv->sessions.count(sessionIDFor(nanos)) != 0) ++nanos;
        session->id = sessionIDFor(nanos);
        srv->sessions.emplace(session->id, session);
    }
    auto release = [&] {
        error_code ignored;
        session->tcpLn.close(ignored);
        session->closeAllUsers();
        std::unique_lock lock(srv->sessionsMu);
        srv->sessions.erase(session->id);
    };

    auto sessionText = protocol::Encode(protocol::NewSessionMessage(session->id, session->endpoint));
    error_code wec = net::error::invalid_argument;
    if (sessionText) wec = co_await writeText(ws, *sessionText, limits.write, noExpire);
    if (wec) {
        session->close();
        release();
        co_return;
    }
    common::logf("session {}: device={} serial={} tuner={} endpoint={}", session->id, common::escapeControl(dev.Name),
                 common::escapeControl(dev.Serial), dev.TunerType, session->endpoint);

    net::co_spawn(ex, session->acceptTCP(), common::logTaskEnd);
    net::co_spawn(ex, session->readWS(), common::logTaskEnd);
    net::co_spawn(ex, session->writeWS(), common::logTaskEnd);

    co_await session->done.wait();

    release();
    common::logf("session {}: closed", session->id);
    session->wsOut.close();
}

}  // namespace server
