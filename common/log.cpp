/*
 * Builds each log line in one buffer (local-time prefix, source file base name, line number,
 * message, final newline) and writes it to standard error under a mutex; escapeControl separately
 * rewrites control bytes in peer text.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace common {

void logWrite(std::string_view message, const std::source_location& loc) {
    std::string_view file = loc.file_name();
    // Keeps only the base name, so "/src/common/log.cpp" becomes "log.cpp".
    if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);

    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);

    fmt::memory_buffer line;
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    fmt::format_to(std::back_inserter(line), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, file, loc.line());
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');

    // Lines from the capture thread and the io threads must not interleave.
    static std::mutex mu;
    std::lock_guard lock(mu);
    const char* p = line.data();
    std::size_t left = line.size();
    // write may take only part of the buffer; the loop resumes where it stopped and retries on
    // EINTR.
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // standard error is gone: nothing else to tell
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string escapeControl(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace common
