/*
 * Redirects a file descriptor into a pipe that a background thread drains, so tests can read,
 * count and wait for what the process writes there, and starts a tinyproxy child on a free
 * loopback port for proxy tests. The FdCapture constructor swaps the descriptor for the pipe's
 * write end and starts readLoop, which appends to buf under mu and wakes waitFor. stop restores
 * the descriptor, which ends the reader, and returns all captured text; text, lines, count and
 * waitFor can be called before that and see what has arrived so far. TinyProxy writes a config
 * into a temporary directory, spawns the proxy with its output in a log file and waits until the
 * port accepts connections; its destructor ends the child and removes the directory.
 */
#include "tests/client/capture.hpp"

#include "tests/client/test_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testsupport {

FdCapture::FdCapture(int f) : fd(f) {
    // Flushes stdio buffers so that text written before the capture goes to the old target rather
    // than into the pipe.
    std::fflush(nullptr);
    int p[2];
    if (::pipe(p) != 0) return;
    saved = ::dup(fd);
    ::dup2(p[1], fd);
    ::close(p[1]);
    readEnd = p[0];
    reader = std::thread([this] { readLoop(); });
}

FdCapture::~FdCapture() { stop(); }

std::string FdCapture::stop() {
    // Only the first call restores the descriptor; later calls, including the destructor's, just
    // return the text.
    if (!stopped && saved >= 0) {
        stopped = true;
        std::fflush(nullptr);
        // Restoring the descriptor closes the pipe's last write end: the reader sees the end.
        ::dup2(saved, fd);
        ::close(saved);
        if (reader.joinable()) reader.join();
        ::close(readEnd);
    }
    std::lock_guard lock(mu);
    return buf;
}

void FdCapture::readLoop() {
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(readEnd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 means every write end is closed, which stop causes; any other error also
        // ends the loop.
        if (n <= 0) return;
        std::lock_guard lock(mu);
        buf.append(chunk, static_cast<std::size_t>(n));
        cv.notify_all();
    }
}

std::string FdCapture::text() {
    std::lock_guard lock(mu);
    return buf;
}

// A final piece of text without a trailing newline is not returned.
std::vector<std::string> FdCapture::lines() {
    std::vector<std::string> out;
    std::string copy = text();
    std::size_t start = 0;
    for (;;) {
        auto nl = copy.find('\n', start);
        if (nl == std::string::npos) break;
        out.push_back(copy.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::size_t FdCapture::countLocked(std::string_view needle) const {
    std::size_t n = 0;
    // Each search resumes after the previous match, so overlapping matches count once: "aaa"
    // contains "aa" once.
    for (auto pos = buf.find(needle); pos != std::string::npos; pos = buf.find(needle, pos + needle.size())) ++n;
    return n;
}

std::size_t FdCapture::count(std::string_view needle) {
    std::lock_guard lock(mu);
    return countLocked(needle);
}

bool FdCapture::waitFor(std::string_view needle, Millis limit, std::size_t times) {
    std::unique_lock lock(mu);
    // The predicate is checked under the lock before sleeping, so text that arrived before the
    // call is counted.
    return cv.wait_for(lock, limit, [&] { return countLocked(needle) >= times; });
}

void FdCapture::passThrough(std::string_view t) {
    // While capturing, writes go to the saved original target, so the text skips the capture.
    int out = stopped || saved < 0 ? fd : saved;
    (void)!::write(out, t.data(), t.size());
}

namespace {

bool canConnect(std::uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

}  // namespace

TinyProxy::TinyProxy(std::uint16_t targetPort, std::optional<std::pair<std::string, std::string>> auth) {
    char tmpl[] = "/tmp/iqrelay-tinyproxy-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    prt = testrelay::freePort();
    {
        std::ofstream conf(dir + "/tinyproxy.conf");
        // ConnectPort restricts CONNECT to the target port.
        conf << "Port " << prt << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
             << "ConnectPort " << targetPort << "\nLogLevel Info\n";
        if (auth) conf << "BasicAuth " << auth->first << " " << auth->second << "\n";
    }
    std::string confPath = dir + "/tinyproxy.conf";
    std::string logPath = dir + "/tinyproxy.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin reads from /dev/null, and stdout and stderr both go to the log file that log() reads.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // -d keeps tinyproxy in the foreground, so the spawned pid is the proxy itself and SIGTERM and
    // waitpid reach it.
    std::vector<std::string> args{"tinyproxy", "-d", "-c", confPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawnp(&child, "tinyproxy", &fa, nullptr, argv.data(), environ) == 0) pid = child;
    posix_spawn_file_actions_destroy(&fa);
    if (pid <= 0) return;
    // Polls up to 500 times at 10ms intervals, about 5s; listening stays false if the port never
    // opens.
    for (int i = 0; i < 500 && !listening; ++i) {
        if (canConnect(prt)) listening = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TinyProxy::~TinyProxy() {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

std::string TinyProxy::log() const {
    std::ifstream in(dir + "/tinyproxy.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace testsupport
