#include "client/proxy.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using client::ProxyConfig;

// The proxy chosen for a target URL ("" = direct), as a text that keeps user information.
std::string proxyFor(const ProxyConfig& cfg, const std::string& target) {
    auto u = boost::urls::parse_uri(target);
    if (!u) return "unparsable target";
    bool https = u->scheme_id() == boost::urls::scheme::https || u->scheme_id() == boost::urls::scheme::wss;
    auto ep = client::checkAuthority(*u, https ? 443 : 80);
    if (!ep) return "bad target: " + ep.error().text;
    auto p = client::proxyForTarget(cfg, https, ep->host, ep->port);
    return p ? std::string(p->buffer()) : "";
}

// Go's ProxyFromEnvironment on the same settings and targets (net/http, golang.org/x/net/http/httpproxy).
TEST(ProxyForTarget, FollowsGoRules) {
    const std::string P = "http://proxy:3128";
    struct Case {
        const char* name;
        ProxyConfig cfg;
        std::string target;
        std::string want;
    };
    const Case cases[] = {
        {"ws uses the http proxy", {P, "", ""}, "ws://example.com/", P},
        {"wss does not use the http proxy", {P, "", ""}, "wss://example.com/", ""},
        {"wss uses the https proxy", {"", "http://p2:8080", ""}, "wss://example.com/", "http://p2:8080"},
        {"value without scheme gets http://", {"", "proxy2:8080", ""}, "wss://example.com/", "http://proxy2:8080"},
        {"bare host gets http://", {"proxyhost", "", ""}, "ws://example.com/", "http://proxyhost"},
        {"bogus value ignored", {"::bad", "", ""}, "ws://example.com/", ""},
        {"bad proxy port kept for the dialer to report", {"http://proxy:99999", "", ""}, "ws://example.com/", "http://proxy:99999"},
        {"socks5 returned for the dialer to refuse", {"socks5://s:1080", "", ""}, "ws://example.com/", "socks5://s:1080"},
        {"https proxy URL returned for the dialer to refuse", {"https://p:443", "", ""}, "ws://example.com/", "https://p:443"},
        {"user information kept", {"http://user:p%40ss@p:1", "", ""}, "ws://example.com/", "http://user:p%40ss@p:1"},
        {"localhost never proxied", {P, "", ""}, "ws://localhost:8080/", ""},
        {"localhost in capitals never proxied", {P, "", ""}, "ws://LOCALHOST:8080/", ""},
        {"127/8 never proxied", {P, "", ""}, "ws://127.9.9.9/", ""},
        {"::1 never proxied", {P, "", ""}, "ws://[::1]:8080/", ""},
        {"127.1 is a name, not an address", {P, "", ""}, "ws://127.1:8080/", P},
        {"sub-domain proxied without NO_PROXY", {P, "", ""}, "ws://sub.example.com/", P},
        {"plain IP proxied", {P, "", ""}, "ws://10.1.2.3/", P},
        {"NO_PROXY name matches itself", {P, "", "example.com"}, "ws://example.com/", ""},
        {"NO_PROXY name matches sub-domains", {P, "", "example.com"}, "ws://sub.example.com/", ""},
        {"NO_PROXY name is not a substring match", {P, "", "example.com"}, "ws://notexample.com/", P},
        {"NO_PROXY name with any port", {P, "", "example.com"}, "ws://example.com:8080/", ""},
        {"NO_PROXY leading dot: sub-domains only", {P, "", ".example.com"}, "ws://example.com/", P},
        {"NO_PROXY leading dot matches sub-domain", {P, "", ".example.com"}, "ws://sub.example.com/", ""},
        {"NO_PROXY *. prefix: sub-domains only", {P, "", "*.example.com"}, "ws://example.com/", P},
        {"NO_PROXY *. prefix matches sub-domain", {P, "", "*.example.com"}, "ws://a.b.example.com/", ""},
        {"NO_PROXY port must match", {P, "", "example.com:8080"}, "ws://example.com/", P},
        {"NO_PROXY port matches", {P, "", "example.com:8080"}, "ws://example.com:8080/", ""},
        {"NO_PROXY port against the default port", {P, "", "example.com:80"}, "ws://example.com/", ""},
        {"NO_PROXY https default port", {"", P, "example.com:443"}, "wss://example.com/", ""},
        {"NO_PROXY trimmed and case-insensitive", {P, "", " Example.COM , 10.0.0.0/8"}, "ws://EXAMPLE.com/", ""},
        {"NO_PROXY CIDR", {P, "", " Example.COM , 10.0.0.0/8"}, "ws://10.1.2.3/", ""},
        {"NO_PROXY CIDR outside", {P, "", "10.0.0.0/8"}, "ws://11.1.2.3/", P},
        {"NO_PROXY IPv6 CIDR", {P, "", "fd00::/8"}, "ws://[fd12::1]/", ""},
        {"NO_PROXY IP", {P, "", "192.168.1.5"}, "ws://192.168.1.5:9000/", ""},
        {"NO_PROXY IP with port, other port", {P, "", "192.168.1.5:80"}, "ws://192.168.1.5:9000/", P},
        {"NO_PROXY IPv6 with brackets and port", {P, "", "[fe80::1]:80"}, "ws://[fe80::1]/", ""},
        {"NO_PROXY IPv6 without brackets", {P, "", "fe80::1"}, "ws://[fe80::1]:7/", ""},
        {"NO_PROXY star", {P, "", "*"}, "ws://anything.example/", ""},
        {"NO_PROXY empty entries skipped", {P, "", ",,other.org,"}, "ws://example.com/", P},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(proxyFor(c.cfg, c.target), c.want);
    }
}

TEST(ProxyConfigFromEnvironment, FirstNonEmptyWins) {
    struct Var {
        const char* name;
        const char* value;
    };
    const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* n : names) {
        const char* v = std::getenv(n);
        saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
    auto set = [&](std::initializer_list<Var> vars) {
        for (const char* n : names) ::unsetenv(n);
        for (const auto& v : vars) ::setenv(v.name, v.value, 1);
        return client::proxyConfigFromEnvironment();
    };

    auto cfg = set({{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}});
    EXPECT_EQ(cfg.httpProxy, "http://upper:1");
    cfg = set({{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:1"}});
    EXPECT_EQ(cfg.httpProxy, "http://lower:1");
    cfg = set({{"https_proxy", "p2:8080"}, {"no_proxy", "example.com"}});
    EXPECT_EQ(cfg.httpsProxy, "p2:8080");
    EXPECT_EQ(cfg.noProxy, "example.com");
    EXPECT_EQ(cfg.httpProxy, "");
    cfg = set({{"NO_PROXY", "a"}, {"no_proxy", "b"}});
    EXPECT_EQ(cfg.noProxy, "a");

    for (const char* n : names) ::unsetenv(n);
    for (auto& [n, v] : saved)
        if (v) ::setenv(n.c_str(), v->c_str(), 1);
}

// Boost.URL lets through ports and hosts that are not; these checks stop them.
TEST(CheckAuthority, RejectsWhatBoostURLAccepts) {
    struct Case {
        const char* url;
        std::string host;  // "" = error expected
        std::uint16_t port;
        std::string err;
    };
    const Case cases[] = {
        {"ws://relay.example.com/x", "relay.example.com", 80, ""},
        {"wss://relay.example.com/x", "relay.example.com", 443, ""},
        {"ws://h:8080", "h", 8080, ""},
        {"ws://h:65535/", "h", 65535, ""},
        {"ws://h:/", "h", 80, ""},
        {"ws://[::1]:9000/", "::1", 9000, ""},
        {"ws://127.0.0.1:9/", "127.0.0.1", 9, ""},
        {"ws://h:65536/", "", 0, "invalid port \":65536\" after host"},
        {"ws://h:99999/", "", 0, "invalid port \":99999\" after host"},
        {"ws://h:12a/x", "", 0, "invalid port \":12a\" after host"},
        {"ws://h:0/", "", 0, "invalid port \":0\" after host"},
        {"ws:/nohost", "", 0, "missing host"},
        {"ws:///path", "", 0, "missing host"},
        {"ws://:8080/", "", 0, "missing host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto u = boost::urls::parse_uri(c.url);
        ASSERT_TRUE(u);
        bool wss = u->scheme_id() == boost::urls::scheme::wss;
        auto ep = client::checkAuthority(*u, wss ? 443 : 80);
        if (c.host.empty()) {
            ASSERT_FALSE(ep);
            EXPECT_EQ(ep.error().text, c.err);
        } else {
            ASSERT_TRUE(ep) << ep.error().text;
            EXPECT_EQ(ep->host, c.host);
            EXPECT_EQ(ep->port, c.port);
        }
    }
}

TEST(RedactProxyURL, DropsUserInformation) {
    auto u = boost::urls::parse_uri("http://user:secret@proxy.example:3128/");
    ASSERT_TRUE(u);
    EXPECT_EQ(client::redactProxyURL(*u), "http://proxy.example:3128");
}

}  // namespace
