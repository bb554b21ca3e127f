// Child processes, ports and the raw TCP test listener: POSIX only, no Asio.

#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

// The test's own environment, copied into each child.
extern char** environ;

namespace support {

// The directory is fixed when the tests are compiled, through the IQRELAY_BINARY_DIR macro.
std::string binary(const std::string& name) {
    std::string path = IQRELAY_BINARY_DIR;
    path += '/';
    path += name;
    return path;
}

// ---- ports ---------------------------------------------------------------------------------

namespace {

// Returns a listening descriptor, or -1 if any step fails. An IPv6 socket is tried first, because
// only a dual-stack socket covers every interface for both address families.
int listenOn(std::uint16_t port, bool anyInterface, bool reuse) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool v6 = fd >= 0;
    if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1, zero = 0;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = -1;
    if (v6 && anyInterface) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        // Loopback-only listening, or a host without IPv6, uses a fresh IPv4 socket instead.
        if (v6) {
            ::close(fd);
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return -1;
            if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(anyInterface ? INADDR_ANY : INADDR_LOOPBACK);
        a.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::uint16_t freePort() {
    // Port 0 lets the kernel pick a port. Because anyInterface is false, the socket is IPv4 and
    // sockaddr_in fits. The port is released before returning, so someone else may take it in the
    // meantime; 0 means no socket could be bound.
    int fd = listenOn(0, false, false);
    if (fd < 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool canListen(std::uint16_t port) {
    // Uses the same options as the relay's own listener: every interface, with address re-use.
    int fd = listenOn(port, true, true);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::uint16_t freePortRun(int n) {
    // Below Linux's ephemeral range (32768..), where outgoing connections take their ports.
    static std::mt19937 rng{std::random_device{}()};
    // The highest base is 32000 - n, so the last port is at most 31999; for n = 3, base ≤ 31997
    // and the run ends by 31999.
    std::uniform_int_distribution<int> pick(20000, 32000 - n);
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto base = static_cast<std::uint16_t>(pick(rng));
        bool all = true;
        // Stops checking a base at its first port that cannot be taken.
        for (int i = 0; i < n && all; ++i) all = canListen(static_cast<std::uint16_t>(base + i));
        if (all) return base;
    }
    return 0;
}

// fd stays -1 when the port is already in use; ok() reports this.
PortHolder::PortHolder(std::uint16_t port) : fd(listenOn(port, true, true)) {}
PortHolder::~PortHolder() {
    if (fd >= 0) ::close(fd);
}

// ---- lines -------------------------------------------------------------------------------

void LineBuffer::append(std::string line) {
    {
        std::lock_guard lock(mu);
        items.push_back(std::move(line));
    }
    // Waiters are notified after the lock is released, so they can take it at once.
    cv.notify_all();
}

void LineBuffer::finish() {
    {
        std::lock_guard lock(mu);
        ended = true;
    }
    cv.notify_all();
}

bool LineBuffer::waitEnded(Millis timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return ended; });
}

// i keeps its place across wake-ups, so each line is matched only once. A stream that has ended
// returns nullopt once every line has been checked.
std::optional<std::string> LineBuffer::waitFor(const std::regex& re, Millis timeout, std::size_t from) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu);
    std::size_t i = from;
    for (;;) {
        for (; i < items.size(); ++i)
            if (std::regex_search(items[i], re)) return items[i];
        if (ended) return std::nullopt;
        // A wake-up before the deadline, spurious or not, loops back and scans only the new lines.
        // On time-out, lines appended just before it still get one last scan.
        if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; i < items.size(); ++i)
                if (std::regex_search(items[i], re)) return items[i];
            return std::nullopt;
        }
    }
}

std::size_t LineBuffer::count(const std::regex& re) const {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& l : items) n += std::regex_search(l, re) ? 1 : 0;
    return n;
}

// Counts all lines again on each wake-up. Once the stream has ended, no more lines can come, so a
// count still short returns false.
bool LineBuffer::waitForCount(const std::regex& re, std::size_t n, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu);
    for (;;) {
        std::size_t matched = 0;
        for (const auto& l : items) matched += std::regex_search(l, re) ? 1 : 0;
        if (matched >= n) return true;
        if (ended || cv.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
}

std::vector<std::string> LineBuffer::lines() const {
    std::lock_guard lock(mu);
    return items;
}

std::string LineBuffer::text() const {
    std::lock_guard lock(mu);
    std::string all;
    // Every line gets a trailing newline: no lines give "", one line "a" gives "a\n".
    for (const auto& l : items) all += l + "\n";
    return all;
}

// ---- processes ---------------------------------------------------------------------------

namespace {

// Runs on a thread of its own until end of file or a read error. Lines are stored without their
// '\n', and a last line with no newline is still appended. finish() comes after the close so that
// waiters learn the stream ended.
void readLines(int fd, LineBuffer* into) {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file; any other error also ends the stream.
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            into->append(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    if (!pending.empty()) into->append(pending);
    ::close(fd);
    into->finish();
}

}  // namespace

Process::Process(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps the pipes out of other children; dup2 in the child clears it on descriptors
    // 1 and 2. If a pipe cannot be made, pid stays -1 and started() is false.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return;
    }
    std::vector<std::string> argStore{path};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argStore, which must outlive the posix_spawn call.
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    // Extra entries are appended after the inherited ones.
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, standard output and standard error become the write ends of the pipes.
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and no blocked signals, whatever the test's threads do.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // The mask and the defaults take effect only with these flags set.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    int rc = ::posix_spawn(&child, path.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // posix_spawn returns an error number. It is logged into the error buffer, and both buffers
    // are marked ended, so waits finish at once and the test can print why.
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        errLines.append("posix_spawn " + path + ": " + std::strerror(rc));
        errLines.finish();
        outLines.finish();
        return;
    }
    pid = child;
    // One reader thread per pipe; the destructor joins both.
    outReader = std::thread(readLines, outPipe[0], &outLines);
    errReader = std::thread(readLines, errPipe[0], &errLines);
}

Process::~Process() {
    // A child already reaped has status set and is not killed, since its PID may belong to another
    // process by now.
    if (pid > 0 && !status) {
        ::kill(pid, SIGKILL);
        waitExit(10000ms);
    }
    if (outReader.joinable()) outReader.join();
    if (errReader.joinable()) errReader.join();
}

void Process::signal(int sig) {
    if (pid > 0 && !status) ::kill(pid, sig);
}

// Polls waitpid every 10 ms until the deadline; WNOHANG makes it return 0 while the child runs.
// Example: a child killed by SIGKILL (9) gets 128 + 9 = 137. Later calls return the saved status,
// and a child that never started gives nullopt.
std::optional<int> Process::waitExit(Millis timeout) {
    if (status || pid <= 0) return status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Gives each reader up to 1 s to reach end of file, so the child's last lines are in
            // the buffers.
            outLines.waitEnded(1000ms);
            errLines.waitEnded(1000ms);
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

RelayProcess::RelayProcess(std::uint16_t firstPort, std::uint16_t lastPort, const std::vector<std::string>& extra,
                           const std::string& wsHost) {
    // Each attempt takes a fresh WebSocket port; the loop stops as soon as one relay is ready.
    for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
        wsPort = freePort();
        std::vector<std::string> args{"-server", "-ws-addr", wsHost + ":" + std::to_string(wsPort), "-ports",
                                      std::to_string(firstPort) + "-" + std::to_string(lastPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        proc = std::make_unique<Process>(binary("iqrelay"), args);
        // Another program may have taken the port in between: try another one.
        std::regex up("relay server listening|ws listen");
        auto line = proc->waitForLine(up, 10000ms);
        ready = line && line->find("relay server listening") != std::string::npos;
    }
}

// ---- TCP test listener ----------------------------------------------------------------------

TestListener::~TestListener() { close(); }

bool TestListener::connect(std::uint16_t port, int rcvBuf) {
    // Any earlier connection is closed first.
    close();
    sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    // Set before connect, so the smaller buffer applies from the start of the connection.
    if (rcvBuf > 0) ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    timeval sendLimit{10, 0};  // a write never blocks a test for long
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close();
        return false;
    }
    return true;
}

bool TestListener::readable(Millis timeout) {
    if (sock < 0) return false;
    pollfd p{sock, POLLIN, 0};
    int rc;
    // The timeout is whole milliseconds, and a wait interrupted by a signal restarts with the full
    // timeout. POLLIN is also reported when the peer closes, so an ended connection counts as
    // readable.
    do rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

std::vector<std::uint8_t> TestListener::readExactly(std::size_t n, Millis timeout) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got < n) {
        // The remaining time is computed again on each pass. Reading stops at the deadline, at end
        // of file or on an error, and the result is cut to what arrived.
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(left)) break;
        ssize_t r = ::recv(sock, out.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

std::vector<std::uint8_t> TestListener::readOnce(std::size_t max, Millis timeout) {
    std::vector<std::uint8_t> out(max);
    // Empty on time-out, end of file or error.
    if (!readable(timeout)) return {};
    ssize_t r;
    do r = ::recv(sock, out.data(), max, 0);
    while (r < 0 && errno == EINTR);
    out.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
    return out;
}

std::optional<std::size_t> TestListener::drainUntilClosed(Millis timeout) {
    std::size_t total = 0;
    std::vector<std::uint8_t> buf(1 << 16);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(left)) return std::nullopt;
        ssize_t r = ::recv(sock, buf.data(), buf.size(), 0);
        if (r < 0 && errno == EINTR) continue;
        // recv returns 0 when the peer has closed, which ends the count; an error also ends it.
        if (r <= 0) return total;
        total += static_cast<std::size_t>(r);
    }
}

bool TestListener::write(const std::vector<std::uint8_t>& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE. The 10 s send
        // timeout set in connect makes a blocked send fail, and this returns false.
        ssize_t r = ::send(sock, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        off += static_cast<std::size_t>(r);
    }
    return true;
}

bool TestListener::sendCommand(std::uint8_t id, std::uint32_t value) {
    // Five bytes: the id, then the value big-endian. Example: value 0x01020304 gives id, 01, 02,
    // 03, 04.
    return write({id, static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                  static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

void TestListener::close() {
    if (sock >= 0) ::close(sock);
    // Resetting to -1 makes further calls, and the destructor's, harmless.
    sock = -1;
}

// ---- pattern -------------------------------------------------------------------------------

std::vector<std::uint8_t> patternBlock(std::uint32_t i, std::size_t size) {
    std::vector<std::uint8_t> b(size);
    // Example for i = 5: offsets 0..3 hold 00 00 00 05, offsets 4..7 hold group 0, offsets 8..11
    // hold 5 again, and offsets 12..15 hold 00 00 00 01. If size is not a multiple of 8, the last
    // group is cut short.
    for (std::size_t off = 0; off < size; ++off) {
        std::size_t group = off / 8, k = off % 8;
        std::uint32_t word = k < 4 ? i : static_cast<std::uint32_t>(group);
        // k % 4 picks the byte big-endian: k = 0 shifts by 24 for the top byte, k = 3 by 0.
        b[off] = static_cast<std::uint8_t>(word >> (8 * (3 - k % 4)));
    }
    return b;
}

std::uint32_t patternBlockNumber(const std::uint8_t* d) {
    // Reads the first four bytes big-endian. These hold the block number when data starts at a
    // group boundary, and data must hold at least four bytes.
    return (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
}

}  // namespace support
