// The agent's dialler against real peers on loopback: a TLS WebSocket endpoint with a
// certificate made for the test, and tinyproxy as the HTTP proxy.
#include "client/dial.hpp"
#include "common/task.hpp"
#include "tests/client/capture.hpp"
#include "tests/client/test_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    std::string err;  // "" when the dial succeeded
    bool sent = false;
};

// Dials `url`, sends the text "hello" on success and closes.
Outcome dialAndSend(const std::string& url, const client::DialOptions& opts) {
    Outcome out;
    auto u = boost::urls::parse_uri(url);
    if (!u) {
        out.err = "test URL does not parse";
        return out;
    }
    net::io_context ioc;
    auto task = [&]() -> net::awaitable<void> {
        auto c = co_await client::Dial(*u, opts);
        if (!c) {
            out.err = c.error().text;
            co_return;
        }
        std::string hello = "hello";
        auto ec = co_await (*c)->write(hello.data(), hello.size(), false, 5s);
        out.sent = !ec;
        (*c)->close();
    };
    net::co_spawn(ioc, task, common::logTaskEnd);
    ioc.run_for(30s);
    if (!ioc.stopped()) out.err = "test dial did not finish";
    return out;
}

client::DialOptions opts(std::string ca = {}, client::ProxyConfig proxy = {}) {
    client::DialOptions o;
    o.extraCAFile = std::move(ca);
    o.proxy = std::move(proxy);
    o.timeout = 10s;
    return o;
}

struct CertDir {
    explicit CertDir(const std::string& san) : cert(testrelay::makeCert(san)) {}
    ~CertDir() {
        if (cert) std::filesystem::remove_all(cert->dir);
    }
    std::optional<testrelay::Cert> cert;
};

std::string portStr(std::uint16_t p) { return std::to_string(p); }

TEST(Dial, WSSVerifiesCertificateAndName) {
    CertDir good("DNS:localhost,IP:127.0.0.1");
    CertDir otherName("DNS:other.example");
    ASSERT_TRUE(good.cert && otherName.cert) << "openssl could not make a certificate";
    testrelay::Relay relay({.certFile = good.cert->certFile, .keyFile = good.cert->keyFile});
    const std::string port = portStr(relay.port());

    struct Case {
        const char* name;
        std::string url;
        std::string ca;
        std::string wantErr;  // substring; "" = success
        std::string sni, host, target;
    };
    const Case cases[] = {
        {"IP literal: IP SAN checked, no SNI", "wss://127.0.0.1:" + port + "/agent?x=1", good.cert->certFile, "", "",
         "127.0.0.1:" + port, "/agent?x=1"},
        {"name: SNI sent and checked", "wss://localhost:" + port, good.cert->certFile, "", "localhost",
         "localhost:" + port, "/"},
        {"CA not trusted", "wss://127.0.0.1:" + port + "/", "", "tls handshake: certificate verify failed", "", "", ""},
        {"certificate for another name", "wss://127.0.0.1:" + port + "/", otherName.cert->certFile,
         "tls handshake: certificate verify failed", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = dialAndSend(c.url, opts(c.ca));
        if (!c.wantErr.empty()) {
            EXPECT_NE(out.err.find(c.wantErr), std::string::npos) << out.err;
            continue;
        }
        ASSERT_EQ(out.err, "");
        EXPECT_TRUE(out.sent);
        auto peer = relay.accept(5000ms);
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->waitText(5000ms).value_or("<none>"), "hello");
        EXPECT_EQ(peer->serverName(), c.sni);
        EXPECT_EQ(peer->host(), c.host);
        EXPECT_EQ(peer->target(), c.target);
    }
}

// Targets on 127.0.0.1 and localhost are never proxied (Go's rule), so the proxied targets are
// named "127.1": not an address by the proxy rules, but tinyproxy resolves it to 127.0.0.1
// without asking any name server.
TEST(Dial, ThroughTinyproxy) {
    CertDir cert("DNS:127.1,DNS:localhost,IP:127.0.0.1");
    ASSERT_TRUE(cert.cert);
    testrelay::Relay plain;
    testrelay::Relay tls({.certFile = cert.cert->certFile, .keyFile = cert.cert->keyFile});
    testsupport::TinyProxy proxyPlain(plain.port());
    testsupport::TinyProxy proxyTLS(tls.port());
    ASSERT_TRUE(proxyPlain.ok() && proxyTLS.ok()) << "tinyproxy did not start";

    struct Case {
        const char* name;
        testrelay::Relay& relay;
        testsupport::TinyProxy& proxy;
        std::string url;
        client::ProxyConfig cfg;
    };
    const std::string pp = "127.0.0.1:" + portStr(proxyPlain.port());
    const std::string pt = "127.0.0.1:" + portStr(proxyTLS.port());
    const Case cases[] = {
        {"ws through HTTP_PROXY", plain, proxyPlain, "ws://127.1:" + portStr(plain.port()) + "/p", {"http://" + pp, "", ""}},
        {"ws through a value without scheme", plain, proxyPlain, "ws://127.1:" + portStr(plain.port()) + "/p", {pp, "", ""}},
        {"wss through HTTPS_PROXY", tls, proxyTLS, "wss://127.1:" + portStr(tls.port()) + "/p", {"", "http://" + pt, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = dialAndSend(c.url, opts(cert.cert->certFile, c.cfg));
        ASSERT_EQ(out.err, "");
        auto peer = c.relay.accept(5000ms);
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->waitText(5000ms).value_or("<none>"), "hello");
        EXPECT_EQ(peer->host(), "127.1:" + portStr(c.relay.port()));
        EXPECT_EQ(peer->target(), "/p");
        EXPECT_NE(c.proxy.log().find("CONNECT 127.1:" + portStr(c.relay.port())), std::string::npos) << c.proxy.log();
    }

    // NO_PROXY sends the same target direct; the proxy named is not even running.
    auto out = dialAndSend("ws://127.1:" + portStr(plain.port()) + "/",
                           opts("", {"http://127.0.0.1:" + portStr(testrelay::freePort()), "", "127.1"}));
    EXPECT_EQ(out.err, "");
    EXPECT_TRUE(plain.accept(5000ms));
}

TEST(Dial, ProxyCredentialsAreSentAndNeverShown) {
    testrelay::Relay relay;
    testsupport::TinyProxy proxy(relay.port(), std::pair<std::string, std::string>{"agent", "s3cret"});
    ASSERT_TRUE(proxy.ok());
    const std::string target = "ws://127.1:" + portStr(relay.port()) + "/";
    const std::string hp = "127.0.0.1:" + portStr(proxy.port());

    auto out = dialAndSend(target, opts("", {"http://agent:s3cret@" + hp, "", ""}));
    EXPECT_EQ(out.err, "");
    EXPECT_TRUE(relay.accept(5000ms));

    // tinyproxy answers a wrong password with 401, a missing one with 407.
    out = dialAndSend(target, opts("", {"http://agent:wr0ng@" + hp, "", ""}));
    EXPECT_EQ(out.err.rfind("proxy http://" + hp + ": 401 ", 0), 0u) << out.err;
    EXPECT_EQ(out.err.find("wr0ng"), std::string::npos);
    EXPECT_EQ(out.err.find("agent"), std::string::npos);

    out = dialAndSend(target, opts("", {"http://" + hp, "", ""}));
    EXPECT_EQ(out.err.rfind("proxy http://" + hp + ": 407 ", 0), 0u) << out.err;
}

TEST(Dial, Refusals) {
    testrelay::Relay relay;
    testrelay::Options silentOpts;
    silentOpts.silent = true;
    testrelay::Relay silent(silentOpts);
    const std::string port = portStr(relay.port());
    const std::string closed = portStr(testrelay::freePort());
    struct Case {
        const char* name;
        std::string url;
        client::ProxyConfig cfg;
        std::string wantErr;  // prefix
    };
    const Case cases[] = {
        {"socks5 proxy", "ws://127.1:" + port, {"socks5://user:pw@127.0.0.1:1080", "", ""}, "proxy scheme not supported: socks5"},
        {"https proxy", "ws://127.1:" + port, {"https://127.0.0.1:3129", "", ""}, "proxy scheme not supported: https"},
        {"proxy not listening", "ws://127.1:" + port, {"http://u:pw@127.0.0.1:" + closed, "", ""},
         "proxy http://127.0.0.1:" + closed + ": connect 127.0.0.1:" + closed + ": Connection refused"},
        {"proxy with a bad port", "ws://127.1:" + port, {"http://u:pw@127.0.0.1:99999", "", ""},
         "proxy http://127.0.0.1:99999: invalid port"},
        {"not ws or wss", "http://127.0.0.1:" + port, {}, "unsupported scheme \"http\" (want ws or wss)"},
        {"user information", "ws://u:p@127.0.0.1:" + port, {}, "user information is not allowed"},
        {"relay not listening", "ws://127.0.0.1:" + closed, {}, "connect 127.0.0.1:" + closed + ": Connection refused"},
        {"relay never answers", "ws://127.0.0.1:" + portStr(silent.port()), {}, "websocket handshake: The socket was closed due to a timeout"},
        {"relay never answers TLS", "wss://127.0.0.1:" + portStr(silent.port()), {}, "tls handshake: The socket was closed due to a timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = opts("", c.cfg);
        o.timeout = 300ms;
        auto out = dialAndSend(c.url, o);
        EXPECT_EQ(out.err.rfind(c.wantErr, 0), 0u) << out.err;
        EXPECT_EQ(out.err.find("pw"), std::string::npos) << out.err;
    }
    EXPECT_EQ(relay.tcpAccepts(), 0);
}

}  // namespace
