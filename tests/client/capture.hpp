#pragma once
// Test helpers without networking: capturing what the process writes to a file descriptor
// (the log on standard error, the banner on standard output), and a tinyproxy process.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

using Millis = std::chrono::milliseconds;

/// Redirects `fd` into a pipe read by a thread of its own until destroyed (or stop()), then
/// restores it. Collects everything written meanwhile, from any thread.
class FdCapture {
public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    /// Restores the descriptor and returns everything captured. Idempotent.
    std::string stop();
    std::string text();
    /// Complete lines so far.
    std::vector<std::string> lines();
    /// Number of occurrences of `needle` so far.
    std::size_t count(std::string_view needle);
    /// Waits until `needle` occurs at least `times` times; false on time-out.
    bool waitFor(std::string_view needle, Millis limit, std::size_t times = 1);
    /// Writes `text` to the original descriptor (to show a failing test's capture).
    void passThrough(std::string_view text);

private:
    void readLoop();
    std::size_t countLocked(std::string_view needle) const;

    int fd;
    int saved = -1;
    int readEnd = -1;
    bool stopped = false;
    std::thread reader;
    std::mutex mu;
    std::condition_variable cv;
    std::string buf;
};

/// tinyproxy in the foreground on a free 127.0.0.1 port, allowing CONNECT to `targetPort` only,
/// optionally with basic authentication. Killed by its PID when destroyed.
class TinyProxy {
public:
    TinyProxy(std::uint16_t targetPort, std::optional<std::pair<std::string, std::string>> auth = std::nullopt);
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    bool ok() const { return pid > 0 && listening; }
    std::uint16_t port() const { return prt; }
    /// What tinyproxy logged so far.
    std::string log() const;

private:
    std::string dir;
    std::uint16_t prt = 0;
    int pid = -1;
    bool listening = false;
};

}  // namespace testsupport
