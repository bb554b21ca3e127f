#include "client/proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace client {
namespace {

namespace ip = boost::asio::ip;

// An empty variable counts as unset, so "HTTP_PROXY=" with http_proxy set still yields the
// lower-case value.
std::string envFirst(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return v;
    }
    return {};
}

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimSpace(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// An IP literal as Go's net.ParseIP takes it (no brackets, no zone); IPv4-mapped IPv6
// addresses compare as their IPv4 form, as Go's IP.Equal does.
std::optional<ip::address> parseIP(std::string_view s) {
    // A "%" marks a zone suffix such as "fe80::1%eth0", which is refused as an IP here.
    if (s.empty() || s.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto a = ip::make_address(std::string(s), ec);
    if (ec) return std::nullopt;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

// net.SplitHostPort: "host:port" or "[host]:port"; nullopt where Go reports an error.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
    // The last colon separates the port. A bare IPv6 such as "::1" leaves a host with a colon,
    // which is refused, so it is later read whole as an IP.
    auto i = hp.rfind(':');
    if (i == std::string_view::npos) return std::nullopt;
    std::string_view host;
    std::size_t j = 0, k = 0;
    if (!hp.empty() && hp.front() == '[') {
        auto end = hp.find(']');
        if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
        host = hp.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = hp.substr(0, i);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    // Without brackets j and k are 0, so any bracket anywhere is refused.
    if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
    if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
    return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

struct CIDR {
    ip::address net;
    unsigned bits = 0;
    bool contains(const ip::address& a) const {
        if (a.is_v4() != net.is_v4()) return false;
        if (a.is_v4()) {
            auto x = a.to_v4().to_uint(), n = net.to_v4().to_uint();
            // Shifting a 32-bit value by 32 is undefined, so /0 gets the empty mask directly. /24
            // gives 0xFFFFFF00.
            std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
            return (x & mask) == (n & mask);
        }
        auto x = a.to_v6().to_bytes(), n = net.to_v6().to_bytes();
        // Bit b of an IPv6 address is in byte b/8 at position 7 - b%8, most significant first.
        for (unsigned b = 0; b < bits; ++b) {
            unsigned byte = b / 8, bit = 7 - b % 8;
            if (((x[byte] >> bit) & 1) != ((n[byte] >> bit) & 1)) return false;
        }
        return true;
    }
};

std::optional<CIDR> parseCIDR(std::string_view s) {
    auto slash = s.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto addr = parseIP(s.substr(0, slash));
    auto bitsText = s.substr(slash + 1);
    // At most three digits keep the sum small; the check below then refuses /33 for IPv4 and /129
    // for IPv6.
    if (!addr || bitsText.empty() || bitsText.size() > 3) return std::nullopt;
    unsigned bits = 0;
    for (char c : bitsText) {
        if (c < '0' || c > '9') return std::nullopt;
        bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    if (bits > (addr->is_v4() ? 32u : 128u)) return std::nullopt;
    return CIDR{*addr, bits};
}

struct IPMatch {
    ip::address addr;
    std::string port;
};

struct DomainMatch {
    std::string suffix;  // always starts with "."
    std::string port;
    bool matchHost = false;  // "example.com" also matches "example.com" itself
};

struct NoProxyRules {
    bool all = false;
    std::vector<CIDR> cidrs;
    std::vector<IPMatch> ips;
    std::vector<DomainMatch> domains;
};

NoProxyRules parseNoProxy(std::string_view list) {
    NoProxyRules rules;
    while (!list.empty()) {
        auto comma = list.find(',');
        auto entry = toLower(trimSpace(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") {
            rules.all = true;
            return rules;
        }
        if (auto cidr = parseCIDR(entry)) {
            rules.cidrs.push_back(*cidr);
            continue;
        }
        // An entry without a port keeps an empty port, which matches any target port.
        std::string host = entry, port;
        if (auto hp = splitHostPort(entry)) {
            host = hp->first;
            port = hp->second;
            if (host.empty()) continue;  // ":80": no host, malformed
        }
        if (auto a = parseIP(host)) {
            rules.ips.push_back({*a, port});
            continue;
        }
        // "*.example.com" becomes ".example.com", which matches sub-domains only. "example.com"
        // gets suffix ".example.com" with matchHost set, so it matches itself and "a.example.com"
        // but not "badexample.com".
        if (host.size() >= 2 && host.compare(0, 2, "*.") == 0) host.erase(0, 1);
        DomainMatch m{host, port, false};
        if (host.front() != '.') {
            m.matchHost = true;
            m.suffix = "." + host;
        }
        rules.domains.push_back(std::move(m));
    }
    return rules;
}

bool useProxy(const NoProxyRules& rules, std::string_view hostIn, std::uint16_t portNum) {
    std::string host = toLower(hostIn);
    std::string port = std::to_string(portNum);
    // Localhost and loopback targets go direct before any rule is consulted, even with an empty
    // list.
    if (host == "localhost") return false;
    auto addr = parseIP(host);
    if (addr && addr->is_loopback()) return false;
    if (rules.all) return false;
    // CIDR and IP rules apply only when the target host is itself an IP literal; a name is never
    // resolved for them.
    if (addr) {
        for (const auto& c : rules.cidrs)
            if (c.contains(*addr)) return false;
        for (const auto& m : rules.ips)
            if (m.addr == *addr && (m.port.empty() || m.port == port)) return false;
    }
    for (const auto& m : rules.domains) {
        bool suffix = host.size() >= m.suffix.size() &&
                      host.compare(host.size() - m.suffix.size(), m.suffix.size(), m.suffix) == 0;
        bool exact = m.matchHost && host == std::string_view(m.suffix).substr(1);
        // Ports compare as decimal text: rule "example.com:8443" matches target port 8443 as
        // "8443".
        if ((suffix || exact) && (m.port.empty() || m.port == port)) return false;
    }
    return true;
}

// Go's parseProxy: the value as a URL of scheme http, https or socks5, else read again with
// "http://" before it; nullopt when nothing usable comes out (the variable is then ignored).
// A URL of a known scheme is kept even with a bad port: the dialer then says what is wrong
// instead of silently going direct.
std::optional<boost::urls::url> parseProxy(const std::string& value) {
    if (value.empty()) return std::nullopt;
    std::optional<boost::urls::url> first;
    if (auto r = boost::urls::parse_uri(value); r && r->has_authority()) {
        auto id = r->scheme_id();
        if (id == boost::urls::scheme::http || id == boost::urls::scheme::https || toLower(r->scheme()) == "socks5")
            return boost::urls::url(*r);
        first = boost::urls::url(*r);
    }
    std::string withScheme = "http://" + value;
    // With default port 80, the retry succeeds only with a non-empty host and a valid port.
    if (auto r = boost::urls::parse_uri(withScheme); r && checkAuthority(*r, 80)) return boost::urls::url(*r);
    // Go keeps a URL of another scheme when the second reading fails too; the dialer refuses it.
    return first;
}

}  // namespace

ProxyConfig proxyConfigFromEnvironment() {
    return ProxyConfig{envFirst("HTTP_PROXY", "http_proxy"), envFirst("HTTPS_PROXY", "https_proxy"),
                       envFirst("NO_PROXY", "no_proxy")};
}

common::Result<std::optional<std::uint16_t>> checkPort(const boost::urls::url_view& u) {
    if (!u.has_authority()) return std::optional<std::uint16_t>{};
    std::string_view port = u.has_port() ? std::string_view(u.port()) : std::string_view{};
    std::string_view path = u.encoded_path();
    // Boost.URL reads "ws://h:12a/x" as port "12" and path "a/x": under an authority a real
    // path starts with "/", so the port text ran on into it.
    std::string shown(port);
    bool ok = true;
    if (!path.empty() && path.front() != '/') {
        shown += path.substr(0, path.find('/'));
        ok = false;
    }
    unsigned long v = 0;
    for (char c : port) {
        // Testing v before multiplying stops a long digit run from overflowing.
        if (c < '0' || c > '9' || v > 65535) {
            ok = false;
            break;
        }
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    // Port "0" and anything above 65535 are refused.
    if (!ok || v > 65535 || (u.has_port() && !port.empty() && v == 0))
        return common::Error{fmt::format("invalid port \":{}\" after host", shown)};
    if (port.empty()) return std::optional<std::uint16_t>{};
    return std::optional<std::uint16_t>{static_cast<std::uint16_t>(v)};
}

common::Result<Endpoint> checkAuthority(const boost::urls::url_view& u, std::uint16_t defaultPort) {
    auto port = checkPort(u);
    if (!port) return port.error();
    Endpoint ep;
    switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
        ep.host = u.host_ipv4_address().to_string();
        ep.isIP = true;
        break;
    case boost::urls::host_type::ipv6:
        ep.host = u.host_ipv6_address().to_string();
        ep.isIP = true;
        break;
    case boost::urls::host_type::ipvfuture:
        return common::Error{fmt::format("unsupported host {}", std::string(u.encoded_host()))};
    default:
        ep.host = u.host();
        break;
    }
    if (!u.has_authority() || ep.host.empty()) return common::Error{"missing host"};
    ep.port = port->value_or(defaultPort);
    return ep;
}

std::optional<boost::urls::url> proxyForTarget(const ProxyConfig& cfg, bool https, std::string_view host,
                                               std::uint16_t port) {
    auto proxy = parseProxy(https ? cfg.httpsProxy : cfg.httpProxy);
    if (!proxy) return std::nullopt;
    // NO_PROXY is parsed only once a usable proxy exists, so an unusable proxy value goes direct
    // without reading the list.
    if (!useProxy(parseNoProxy(cfg.noProxy), host, port)) return std::nullopt;
    return proxy;
}

std::string redactProxyURL(const boost::urls::url_view& u) {
    std::string out(u.scheme());
    out += "://";
    // encoded_host_and_port leaves out the user information, so credentials never reach the
    // result.
    out += std::string(u.encoded_host_and_port());
    return out;
}

}  // namespace client
