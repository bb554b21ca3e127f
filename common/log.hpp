#pragma once
// The process-wide logger: one line per call on standard error,
// "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message", local time, one write(2) per line.

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include <source_location>
#include <string_view>
#include <type_traits>

namespace common {

/// A format string together with the place of the log call.
template <class... Args>
struct LogFormat {
    fmt::format_string<Args...> fmt;
    std::source_location loc;
    template <class S>
    consteval LogFormat(const S& s, std::source_location l = std::source_location::current())  // NOLINT
        : fmt(s), loc(l) {}
};

/// Writes one finished message with the prefix for `loc`. Thread-safe.
void logWrite(std::string_view message, const std::source_location& loc);

/// Logs one line. Callable from any thread.
template <class... Args>
void logf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    logWrite(fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}

/// Logs one line and ends the process with status 1.
template <class... Args>
[[noreturn]] void fatalf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    logWrite(fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
    std::exit(1);
}

/// Peer-supplied text made safe for one log line: control characters (and DEL) are written as
/// \n, \r, \t or \xNN, so a device name or an agent's message can never start a forged line.
std::string escapeControl(std::string_view text);

}  // namespace common
