#pragma once
// Which proxy the agent's WebSocket connection goes through, decided from the conventional
// environment variables the way Go's net/http ProxyFromEnvironment decides it, and the checks
// the agent applies to every URL it dials (relay or proxy).

#include "common/error.hpp"

#include <boost/url/url.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace client {

/// The proxy settings as read from the environment (or made by a test).
struct ProxyConfig {
    std::string httpProxy;   // for ws:// targets: HTTP_PROXY, else http_proxy
    std::string httpsProxy;  // for wss:// targets: HTTPS_PROXY, else https_proxy
    std::string noProxy;     // NO_PROXY, else no_proxy
};

/// Reads the variables once per call; for each setting the first non-empty of the upper- and
/// lower-case names wins. Any thread.
ProxyConfig proxyConfigFromEnvironment();

/// A URL host and port as the agent dials them: `host` without brackets, `port` in 1..65535
/// (the scheme's default when the URL names none), `hostPort` as written in the URL (for the
/// Host header and the CONNECT target).
struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    bool isIP = false;  // an IP literal: no SNI, the certificate's IP address is checked
};

/// The port of a URL with an authority, checked as Go's url.Parse does and more strictly than
/// Boost.URL: digits only, 1..65535, not running on into the path ("ws://h:12a/x"). nullopt when
/// the URL names no port (or has no authority). Error: "invalid port \":12a\" after host".
common::Result<std::optional<std::uint16_t>> checkPort(const boost::urls::url_view& u);

/// Checks what Boost.URL lets through: a host that is present and not empty, a port of digits
/// only in 1..65535, and, under an authority, a path that is empty or starts with "/".
/// `defaultPort` is used when the URL has no port. Errors read "invalid port \"99999\"" and alike.
common::Result<Endpoint> checkAuthority(const boost::urls::url_view& u, std::uint16_t defaultPort);

/// The proxy for a target (`https` true for wss://), or nullopt for a direct connection, by Go's
/// rules: a proxy value that is not a URL with scheme http, https or socks5 is read again with
/// "http://" before it, and ignored when that fails too; localhost and loopback addresses are
/// never proxied; NO_PROXY entries ("*", CIDR, IP, IP:port, name, .name, *.name, name:port,
/// compared case-insensitively; a name matches itself and its sub-domains) select direct
/// connections. The port compared is the target's (its scheme's default when it names none).
/// The returned URL keeps its user information (for Proxy-Authorization) and may have any of
/// the three schemes; the dialer refuses those it cannot use.
std::optional<boost::urls::url> proxyForTarget(const ProxyConfig& cfg, bool https, std::string_view host,
                                               std::uint16_t port);

/// A proxy URL safe to show in a log line or error text: scheme, host and port only, user
/// information removed.
std::string redactProxyURL(const boost::urls::url_view& u);

}  // namespace client
