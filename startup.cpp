/*
 * Parses the command line and starts the program as either the relay server or a client. run
 * starts interrupt handling first, registers each flag with its default, and parses the arguments
 * after the program name. Help prints usage and returns 0; a parse error prints the error and
 * usage and returns 2. Server mode checks the port range with parsePortRange before building the
 * server, and a failed Run in either mode goes to fatalf.
 */
#include "startup.hpp"

#include "client/client.hpp"
#include "common/flags.hpp"
#include "common/goformat.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "server/server.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <vector>

namespace startup {
namespace {

// Strips only the six ASCII whitespace characters from both ends; an all-space string becomes
// empty.
std::string_view trimSpace(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Loops because write may take fewer bytes than asked; an error or a zero-byte write ends it
// silently, losing the rest.
void writeStderr(const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(2, text.data() + off, text.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

int runServer(const std::string& wsAddr, const std::string& ports, const std::string& hostname) {
    auto range = parsePortRange(ports);
    if (!range) common::fatalf("invalid port range: {}", range.error().text);
    auto srv = server::New(wsAddr, range->first, range->second, hostname);
    auto res = srv->Run();
    if (!res) common::fatalf("{}", res.error().text);
    return 0;
}

int runClient(const std::string& relayURL, std::int64_t deviceIdx) {
    // The index is narrowed to its low 32 bits: -1 selects 4294967295, 4294967296 selects 0.
    auto cl = client::New(relayURL, static_cast<std::uint32_t>(static_cast<std::uint64_t>(deviceIdx)));
    auto res = cl->Run();
    if (!res) common::fatalf("{}", res.error().text);
    return 0;
}

}  // namespace

// Splits at the first dash and trims each side, so " 20000 - 21000 " gives (20000, 21000); each
// side is parsed in base 10.
common::Result<std::pair<std::int64_t, std::int64_t>> parsePortRange(std::string_view s) {
    auto dash = s.find('-');
    if (dash == std::string_view::npos) return common::Error{"expected format START-END"};
    auto start = common::goParseInt(trimSpace(s.substr(0, dash)), 10);
    if (!start) return start.error();
    auto end = common::goParseInt(trimSpace(s.substr(dash + 1)), 10);
    if (!end) return end.error();
    // Start must be at least 1, end at most 65535 and not below start, so "80-80" passes while
    // "0-10" and "10-5" fail.
    if (*start <= 0 || *end > 65535 || *end < *start) return common::Error{fmt::format("invalid range: {}-{}", *start, *end)};
    return std::pair{*start, *end};
}

int run(int argc, char** argv) {
    // First, before any other thread exists: SIGPIPE ignored, SIGINT handled by its own thread.
    common::startInterruptTask();

    common::FlagSet flags(argc > 0 ? argv[0] : "iqrelay");
    bool& serverMode = flags.Bool("server", false, "run in relay server mode");
    std::string& wsAddr = flags.String("ws-addr", ":8080", "WebSocket listen address (server mode)");
    std::string& ports = flags.String("ports", "20000-21000", "TCP port range for SDR endpoints (server mode)");
    std::string& hostname = flags.String("hostname", "", "public hostname for endpoint URLs (server mode)");
    std::string& relayURL = flags.String("relay", "ws://localhost:8080", "relay server URL (client mode)");
    std::int64_t& deviceIdx = flags.Int64("device", 0, "RTL-SDR device index (client mode)");

    // Leaves out argv[0] when it exists; with argc 0 every element is kept.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = flags.Parse(args);
    if (parsed.outcome == common::FlagSet::Outcome::Help) {
        writeStderr(flags.Usage());
        return 0;
    }
    if (parsed.outcome == common::FlagSet::Outcome::Error) {
        writeStderr(parsed.error + "\n" + flags.Usage());
        return 2;
    }

    // The flag references were bound before Parse, so they now hold the parsed values or the
    // defaults.
    if (serverMode) return runServer(wsAddr, ports, hostname);
    return runClient(relayURL, deviceIdx);
}

}  // namespace startup
