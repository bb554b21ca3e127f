/*
 * Provides the load generator's pieces. Helpers read CPU time and resident memory from /proc. A
 * blocking WebSocket client does the upgrade handshake, registers a device and sends binary
 * frames. A ListenerSet spreads rtl_tcp client sockets round robin over epoll reader threads; they
 * skip each stream's 12-byte header, count bytes, and can parse a 16-byte stamp at the start of
 * every period to count sequence gaps and send-to-receipt delays. A RawFanout writes one block to
 * many loopback sockets from a single thread. Stamps are written with putLE64 and nowNs and read
 * back with getLE64, so sender and listener must share one steady clock; begin and end bracket a
 * measuring window under each reader's mutex.
 */
#include "bench/relay/loadgen.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace loadgen {

// Nanoseconds of the steady clock, comparable only between processes on one machine, which is how
// stamps in the stream are timed.
std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Least significant byte first: the value 0x0102 puts 0x02 in p[0] and 0x01 in p[1], with zeros
// after.
void putLE64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t getLE64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    // Walks from the most significant byte p[7] down to p[0], the inverse of putLE64.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

namespace {

// Parses /proc/.../stat, whose second field is a command name in parentheses that may itself
// contain spaces or ')'. Fields are therefore counted from the last ')': the text two characters
// after it is field 3, and fields 14 and 15 are user and system time in clock ticks, divided by
// _SC_CLK_TCK. A missing file gives an empty string and 0.
double statCpuSeconds(const std::string& path) {
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 14 and 15 are utime and stime
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

double cpuSeconds(pid_t pid) {
    // A pid of 0 means this process.
    return statCpuSeconds(pid == 0 ? std::string("/proc/self/stat") : "/proc/" + std::to_string(pid) + "/stat");
}

// A tid of 0 or less, such as a writer thread that has not yet recorded its id, gives 0.
double threadCpuSeconds(pid_t tid) { return tid > 0 ? statCpuSeconds("/proc/self/task/" + std::to_string(tid) + "/stat") : 0; }

double threadsCpuSeconds(pid_t pid, const std::string& name) {
    double sum = 0;
    std::error_code ec;
    auto dir = "/proc/" + std::to_string(pid) + "/task";
    // An unreadable task directory sets ec and the loop runs no times, so the sum is 0. Only
    // threads alive at the moment of the call are counted.
    for (const auto& t : std::filesystem::directory_iterator(dir, ec)) {
        if (!name.empty()) {
            std::ifstream comm(t.path() / "comm");
            std::string got;
            if (!std::getline(comm, got) || got != name) continue;
        }
        // The first schedstat field is the time the thread has run on a CPU, in nanoseconds.
        std::ifstream stat(t.path() / "schedstat");
        double ns = 0;
        if (stat >> ns) sum += ns / 1e9;
    }
    return sum;
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void raiseFileLimit() {
    rlimit rl{};
    // Only the soft limit is raised, to the hard one. A failing setrlimit is ignored, leaving the
    // old limit in place.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

namespace {

int connectLoopback(std::uint16_t port) {
    // A blocking TCP socket with close-on-exec, so the relay and simulator children started by the
    // bench do not inherit it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// With these timeouts, the blocking send and recv calls in WsAgent fail after the given seconds
// instead of waiting for ever on a stalled relay.
void setTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// writev may write less than asked. The loop drops every iovec that was sent in full and trims the
// one that was cut short, then writes again. Example: entries of 14 and 32768 bytes with n = 1000
// remove the first entry, leaving 986, so the second starts 986 bytes in with 31782 left. The
// caller's iovec array is modified.
bool sendAll(int fd, iovec* iov, int count) {
    while (count > 0) {
        auto n = ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

// recv returning 0 means the peer closed, and that returns false like an error. EINTR retries. A
// receive timeout also ends in false.
bool readFull(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        auto r = ::recv(fd, p, n, 0);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

// ---- WsAgent --------------------------------------------------------------------------------

WsAgent::~WsAgent() { close(); }

// Safe to call twice: fd is set to -1 after the first close.
void WsAgent::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

common::Result<std::uint16_t> WsAgent::open(std::uint16_t wsPort, const protocol::DeviceInfo& dev) {
    // Reopening an agent first drops any earlier connection.
    close();
    fd = connectLoopback(wsPort);
    if (fd < 0) return common::Error(std::string("dial: ") + std::strerror(errno));
    setTimeouts(fd, 10);
    // Without it, a frame shorter than the loopback MSS (64 KiB) waits for the previous one's
    // acknowledgement (Nagle) and a paced block arrives one period late.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(wsPort) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    iovec iov{req.data(), req.size()};
    if (!sendAll(fd, &iov, 1)) return common::Error("handshake: send failed");
    std::string resp;
    // Reads one byte at a time, so nothing after the blank line that ends the HTTP headers is
    // taken from the socket and the first WebSocket frame stays intact. Gives up after 4096 bytes.
    while (resp.find("\r\n\r\n") == std::string::npos && resp.size() < 4096) {
        char c = 0;
        if (::recv(fd, &c, 1, 0) != 1) return common::Error("handshake: no reply");
        resp += c;
    }
    // Only the 101 status line is checked; a refusal is reported with the reply's first line.
    if (resp.find(" 101 ") == std::string::npos) return common::Error("handshake: " + resp.substr(0, resp.find('\r')));
    auto text = protocol::Encode(protocol::NewRegisterMessage(dev));
    if (!text) return text.error();
    // Opcode 0x1 is a text frame, which carries the JSON register message.
    if (!sendFrame(0x1, reinterpret_cast<const std::uint8_t*>(text->data()), text->size()))
        return common::Error("send register failed");
    std::uint8_t h[2];
    if (!readFull(fd, h, 2)) return common::Error("read reply: connection ended");
    // Server frames are unmasked, so the low seven bits of the second byte are the length. 126
    // means a 16-bit big-endian length follows; 127 (a 64-bit length) is refused.
    std::uint64_t len = h[1] & 0x7f;
    if (len == 126) {
        std::uint8_t e[2];
        if (!readFull(fd, e, 2)) return common::Error("read reply: cut short");
        len = (std::uint64_t{e[0]} << 8) | e[1];
    } else if (len == 127) {
        return common::Error("read reply: too long");
    }
    std::string body(len, '\0');
    if (!readFull(fd, reinterpret_cast<std::uint8_t*>(body.data()), len)) return common::Error("read reply: cut short");
    auto msg = protocol::ParseMessage(body);
    if (!msg) return common::wrap("reply", msg.error());
    if (msg->Type != "session") return common::Error("registration refused: " + body);
    auto colon = msg->Endpoint.rfind(':');
    if (colon == std::string::npos) return common::Error("bad endpoint " + msg->Endpoint);
    return static_cast<std::uint16_t>(std::stoi(msg->Endpoint.substr(colon + 1)));
}

bool WsAgent::sendFrame(std::uint8_t opcode, const std::uint8_t* data, std::size_t n) {
    // The largest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask key.
    std::uint8_t h[14];
    std::size_t hl = 0;
    // FIN is set, so each message is one frame.
    h[hl++] = static_cast<std::uint8_t>(0x80 | opcode);
    if (n < 126) {
        // 0x80 is the mask bit, which client-to-server frames must set. For n below 126 the length
        // fits in the same byte.
        h[hl++] = static_cast<std::uint8_t>(0x80 | n);
    } else if (n < 65536) {
        h[hl++] = 0x80 | 126;
        h[hl++] = static_cast<std::uint8_t>(n >> 8);
        h[hl++] = static_cast<std::uint8_t>(n);
    } else {
        h[hl++] = 0x80 | 127;
        for (int i = 7; i >= 0; --i) h[hl++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i));
    }
    for (int i = 0; i < 4; ++i) h[hl++] = 0;  // mask key 0: the payload goes as it is
    // The header and the caller's payload go out in one writev, without copying the block into a
    // frame buffer.
    iovec iov[2] = {{h, hl}, {const_cast<std::uint8_t*>(data), n}};
    return fd >= 0 && sendAll(fd, iov, 2);
}

// Overwrites the block's first 16 bytes with the stamp, so the block must be at least that long.
// The clock is read just before the send.
bool WsAgent::sendBlock(std::vector<std::uint8_t>& block, std::uint64_t seq) {
    putLE64(block.data(), seq);
    putLE64(block.data() + 8, nowNs());
    return sendFrame(0x2, block.data(), block.size());
}

// ---- ListenerSet ----------------------------------------------------------------------------

struct ListenerSet::Conn {
    int fd = -1;
    // Header bytes still to skip. They count in total but never in bytes.
    std::size_t headerLeft = headerSize;
    // Advanced only when stamps are checked; off % period locates the next stamp.
    std::uint64_t off = 0;  // position in the stream after the header
    // Payload bytes within the current window; begin resets it.
    std::uint64_t bytes = 0;
    // Every byte received since connecting, header included and never reset; allReceived compares
    // against it.
    std::uint64_t total = 0;
    // A stamp being assembled. Its 16 bytes may arrive split across two reads.
    std::uint8_t stamp[16]{};
    bool haveLast = false;
    std::uint64_t lastSeq = 0;
    std::uint64_t gaps = 0;
    // Set on end of stream or a read error. The connection then leaves the epoll set but stays in
    // conns so end() can count it.
    bool ended = false;
};

struct ListenerSet::Reader {
    // Each Reader owns one epoll instance and one thread.
    Reader(std::size_t p, bool c) : period(p), check(c), ep(::epoll_create1(EPOLL_CLOEXEC)) {}
    ~Reader() {
        // The thread is stopped before the sockets and the epoll fd are closed, so it never reads
        // a closed descriptor.
        stop();
        for (auto& c : conns) ::close(c->fd);
        ::close(ep);
    }

    // The socket is made non-blocking, because a level-triggered readiness report may find nothing
    // by the time recv runs. ev.data.ptr points at the Conn; unique_ptr keeps that address stable
    // as conns grows. mu is held because run may be walking conns at the same moment.
    void add(int fd) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.ptr = c.get();
        std::lock_guard lock(mu);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        conns.push_back(std::move(c));
    }

    void start() {
        // Idempotent, so adopt can call it for every new socket.
        if (!thread.joinable()) thread = std::thread([this] { run(); });
    }

    void stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
    }

    // The 50 ms epoll timeout bounds how long stop waits. Each ready socket gets one recv of at
    // most 256 KiB per round; with level-triggered epoll, any data left is reported again on the
    // next round. mu is held for the whole batch.
    void run() {
        std::vector<std::uint8_t> buf(256 * 1024);
        epoll_event evs[256];
        while (!stopping.load(std::memory_order_relaxed)) {
            int n = ::epoll_wait(ep, evs, 256, 50);
            if (n <= 0) continue;
            std::lock_guard lock(mu);
            for (int i = 0; i < n; ++i) {
                auto* c = static_cast<Conn*>(evs[i].data.ptr);
                auto r = ::recv(c->fd, buf.data(), buf.size(), 0);
                if (r > 0) {
                    consume(*c, buf.data(), static_cast<std::size_t>(r), nowNs());
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    c->ended = true;
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
                }
            }
        }
    }

    // Header bytes are stripped first. When checking, the payload is walked in pieces that either
    // fill the 16 stamp bytes at the start of a period or skip to the period's end. Example with
    // period 32768 and a 40000-byte read with 12 header bytes left: 39988 payload bytes, 16 stamp
    // bytes, 32752 skipped, 16 more stamp bytes, then 7204 bytes with off at 32784.
    void consume(Conn& c, const std::uint8_t* p, std::size_t n, std::uint64_t t) {
        c.total += n;
        if (c.headerLeft > 0) {
            auto k = std::min(c.headerLeft, n);
            c.headerLeft -= k;
            p += k;
            n -= k;
        }
        c.bytes += n;
        if (!check) return;
        while (n > 0) {
            auto pos = static_cast<std::size_t>(c.off % period);
            std::size_t k = 0;
            if (pos < 16) {
                k = std::min<std::size_t>(16 - pos, n);
                std::memcpy(c.stamp + pos, p, k);
                if (pos + k == 16) onStamp(c, t);
            } else {
                k = std::min(period - pos, n);
            }
            c.off += k;
            p += k;
            n -= k;
        }
    }

    // A forward jump from 5 to 8 adds 2 gaps. A repeated or backward sequence adds 1. The delay is
    // stored in whole microseconds only inside a window and only if the receipt time is not before
    // the send time, bucketed by the parity of the sequence number.
    void onStamp(Conn& c, std::uint64_t t) {
        auto seq = getLE64(c.stamp);
        auto sent = getLE64(c.stamp + 8);
        if (c.haveLast && seq != c.lastSeq + 1) c.gaps += seq > c.lastSeq ? seq - c.lastSeq - 1 : 1;
        c.haveLast = true;
        c.lastSeq = seq;
        if (measuring && t >= sent) delays[seq & 1].push_back(static_cast<std::uint32_t>((t - sent) / 1000));
    }

    const std::size_t period;
    const bool check;
    int ep;
    std::mutex mu;  // guards conns' counters, delays and measuring against the main thread
    std::vector<std::unique_ptr<Conn>> conns;
    // Index 0 holds even sequence numbers and index 1 odd ones.
    std::vector<std::uint32_t> delays[2];
    // Switched by begin and end under mu; onStamp reads it under the same lock.
    bool measuring = false;
    // Atomic because stop sets it from another thread while run polls it without the lock.
    std::atomic<bool> stopping{false};
    std::thread thread;
};

ListenerSet::ListenerSet(int threads, std::size_t period, bool check) {
    // A thread count below 1 still gets one reader.
    for (int i = 0; i < std::max(threads, 1); ++i) readers.push_back(std::make_unique<Reader>(period, check));
}

ListenerSet::~ListenerSet() { stop(); }

void ListenerSet::stop() {
    for (auto& r : readers) r->stop();
}

void ListenerSet::adopt(int fd) {
    // Sockets go round robin over the readers: with two readers, the first, third and fifth go to
    // reader 0.
    auto& r = readers[next++ % readers.size()];
    r->add(fd);
    r->start();
}

bool ListenerSet::connect(std::uint16_t port, int n) {
    for (int i = 0; i < n; ++i) {
        int fd = connectLoopback(port);
        if (fd < 0) return false;
        adopt(fd);
    }
    return true;
}

std::size_t ListenerSet::size() const {
    std::size_t n = 0;
    for (auto& r : readers) n += r->conns.size();
    return n;
}

// Only bytes, gaps and the delay lists are reset. total, ended and the last sequence carry over,
// so continuity checking spans the window's edge.
void ListenerSet::begin() {
    for (auto& r : readers) {
        std::lock_guard lock(r->mu);
        for (auto& c : r->conns) {
            c->bytes = 0;
            c->gaps = 0;
        }
        r->delays[0].clear();
        r->delays[1].clear();
        r->measuring = true;
    }
    windowStart = Clock::now();
}

Window ListenerSet::end() {
    Window w;
    w.seconds = std::chrono::duration<double>(Clock::now() - windowStart).count();
    bool first = true;
    for (auto& r : readers) {
        std::lock_guard lock(r->mu);
        r->measuring = false;
        for (auto& c : r->conns) {
            w.bytes += c->bytes;
            // The first connection seeds the minimum; with no connections it stays 0.
            w.minBytes = first ? c->bytes : std::min(w.minBytes, c->bytes);
            first = false;
            w.gaps += c->gaps;
            w.ended += c->ended ? 1 : 0;
        }
        // Delays are concatenated across readers, keeping the parity split.
        for (int p = 0; p < 2; ++p) w.delayUs[p].insert(w.delayUs[p].end(), r->delays[p].begin(), r->delays[p].end());
    }
    return w;
}

// Returns -1 if any listener has yet to see a stamp, or if there are no listeners at all.
std::int64_t ListenerSet::minLastSeq() {
    std::int64_t m = -1;
    bool first = true;
    for (auto& r : readers) {
        std::lock_guard lock(r->mu);
        for (auto& c : r->conns) {
            auto v = c->haveLast ? static_cast<std::int64_t>(c->lastSeq) : -1;
            m = first ? v : std::min(m, v);
            first = false;
        }
    }
    return m;
}

// Because total includes the header, allReceived(headerSize) means each listener has at least the
// 12-byte header. An empty set gives true.
bool ListenerSet::allReceived(std::uint64_t bytes) {
    for (auto& r : readers) {
        std::lock_guard lock(r->mu);
        for (auto& c : r->conns)
            if (c->total < bytes) return false;
    }
    return true;
}

// ---- RawFanout ------------------------------------------------------------------------------

RawFanout::RawFanout(ListenerSet& readers, int n, double pacedBlocksPerSecond) {
    // Binding with port 0 lets the kernel choose a free loopback port, and getsockname reads it
    // back. On any failure good stays false and no writer starts.
    int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ln, 4096) != 0 ||
        ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(ln);
        return;
    }
    // A 12-byte header, so the listeners' header skipping lines up with this stream as it does
    // with the relay's.
    std::uint8_t header[headerSize] = {'R', 'T', 'L', '0', 0, 0, 0, 5, 0, 0, 0, 0};
    for (int i = 0; i < n; ++i) {
        // Each connect is followed at once by accept, which pairs the two ends one at a time: the
        // client end goes to the ListenerSet and the accepted end is written by this object.
        int c = connectLoopback(ntohs(a.sin_port));
        int s = c >= 0 ? ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (s < 0) {
            if (c >= 0) ::close(c);
            ::close(ln);
            return;
        }
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as the relay's listener sockets
        (void)::send(s, header, sizeof header, MSG_NOSIGNAL);
        ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
        fds.push_back(s);
        readers.adopt(c);
    }
    ::close(ln);
    // The writer thread starts only after all n pairs connected.
    good = true;
    if (pacedBlocksPerSecond > 0)
        writer = std::thread([this, pacedBlocksPerSecond] { paced(pacedBlocksPerSecond); });
    else
        writer = std::thread([this] { unpaced(); });
}

RawFanout::~RawFanout() {
    stop();
    for (int fd : fds) ::close(fd);
}

void RawFanout::stop() {
    stopping = true;
    if (writer.joinable()) writer.join();
}

// Round robin over the sockets that can take data, one send per socket and turn, each resuming
// the same block where its last send stopped. A socket whose send came up short waits, off the
// list, for its edge-triggered EPOLLOUT: no send is wasted on a full socket.
void RawFanout::unpaced() {
    // Recorded so writerCpuSeconds can read this thread's /proc entry. It stays 0 until the thread
    // runs.
    writerTid = static_cast<pid_t>(::gettid());
    // The block carries no stamps, so readers of an unpaced fan-out must not check them.
    std::vector<std::uint8_t> block(blockSize, 0x80);
    std::vector<std::size_t> off(fds.size(), 0);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        epoll_event ev{};
        // Edge-triggered: a socket is reported once each time it becomes writable. The ready list
        // keeps those whose last send went through in full.
        ev.events = EPOLLOUT | EPOLLET;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    std::vector<std::size_t> ready, still;
    std::vector<char> listed(fds.size(), 0);
    // One slot more than there are sockets, so one epoll_wait can report all of them.
    std::vector<epoll_event> evs(fds.size() + 1);
    while (!stopping.load(std::memory_order_relaxed)) {
        // No wait while there is work. With nothing ready, it waits up to 20 ms so stopping is
        // noticed.
        int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), ready.empty() ? 20 : 0);
        for (int k = 0; k < n; ++k) {
            auto i = static_cast<std::size_t>(evs[static_cast<std::size_t>(k)].data.u64);
            // listed stops a socket that is already on the ready list from being added twice.
            if (!listed[i]) ready.push_back(i);
            listed[i] = 1;
        }
        still.clear();
        for (auto i : ready) {
            auto want = blockSize - off[i];
            auto sent = ::send(fds[i], block.data() + off[i], want, MSG_DONTWAIT | MSG_NOSIGNAL);
            // Offsets wrap at the block end, so each socket sees the block repeated with no seams:
            // offset 30000 plus a 2768-byte send gives 0.
            if (sent > 0) off[i] = (off[i] + static_cast<std::size_t>(sent)) % blockSize;
            // Only a full send keeps the socket listed. A short send, or -1 when full, waits for
            // the next EPOLLOUT edge.
            if (sent == static_cast<ssize_t>(want)) {
                still.push_back(i);
            } else {
                listed[i] = 0;
            }
        }
        ready.swap(still);
    }
    ::close(ep);
}

// Stamped blocks at a fixed rate: every tick the block goes whole to every socket in turn.
void RawFanout::paced(double rate) {
    std::vector<std::uint8_t> block(blockSize, 0x80);
    // At 125 blocks a second the period is 8 ms.
    auto period = std::chrono::duration<double>(1.0 / rate);
    auto t0 = Clock::now();
    for (std::uint64_t seq = 0; !stopping.load(std::memory_order_relaxed); ++seq) {
        // Wake times are absolute (seq × period after t0), so oversleeping does not add up. If the
        // loop falls behind, sleep_until returns at once and blocks go out back to back until the
        // schedule is caught up.
        std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(seq)));
        putLE64(block.data(), seq);
        putLE64(block.data() + 8, nowNs());
        for (int fd : fds) {
            std::size_t off = 0;
            // Each socket has at most one second to take the block. After that the writer moves on
            // to the next socket with the rest of this one's block unsent.
            auto deadline = Clock::now() + std::chrono::seconds(1);
            while (off < blockSize && Clock::now() < deadline) {
                auto n = ::send(fd, block.data() + off, blockSize - off, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    off += static_cast<std::size_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    break;
                } else {
                    // Waits up to 10 ms for room before trying the send again.
                    pollfd p{fd, POLLOUT, 0};
                    ::poll(&p, 1, 10);
                }
            }
        }
    }
}

}  // namespace loadgen
