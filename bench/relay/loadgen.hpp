#pragma once
// The load generator's parts: a minimal blocking WebSocket agent that sends IQ blocks without
// masking cost, a set of rtl_tcp listeners read by one or two epoll threads that count bytes,
// check the sequence numbers in the stream and time each block, and a raw fan-out of our own
// that gives the machine's ceiling for writing one block to many loopback readers.
//
// Stream stamps: the first 16 bytes of every `period` bytes of a session's stream (after the
// 12-byte dongle header) hold a sequence number and the steady_clock nanoseconds when the block
// was sent (both little-endian), as the bench agent writes them and the simulated dongle does
// with IQRELAY_SIM_STAMP=1 (period 16384 there, one stamp per dongle buffer).

#include "common/error.hpp"
#include "protocol/protocol.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loadgen {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t blockSize = 32768;
inline constexpr std::size_t headerSize = 12;

std::uint64_t nowNs();
void putLE64(std::uint8_t* p, std::uint64_t v);
std::uint64_t getLE64(const std::uint8_t* p);

/// User plus system CPU seconds of a process so far (/proc/<pid>/stat); self with pid 0.
double cpuSeconds(pid_t pid);
/// CPU seconds of one thread of this process so far (/proc/self/task/<tid>/stat).
double threadCpuSeconds(pid_t tid);
/// CPU seconds of the live threads of process `pid`, to the nanosecond (schedstat, where
/// /proc/<pid>/stat counts 10 ms ticks); only the threads named `name` (their comm) if given.
double threadsCpuSeconds(pid_t pid, const std::string& name = {});
/// VmRSS of a process in KiB, or -1.
long residentKiB(pid_t pid);
/// Raises the open-file limit to its hard maximum (children inherit it).
void raiseFileLimit();

/// An agent of the relay over a plain blocking socket: handshake, register, then binary frames
/// with a zero mask key (valid WebSocket; the relay still runs its unmasking over every byte).
class WsAgent {
public:
    WsAgent() = default;
    ~WsAgent();
    WsAgent(const WsAgent&) = delete;
    WsAgent& operator=(const WsAgent&) = delete;

    /// Connects to ws://127.0.0.1:wsPort/, registers `dev` and returns the session's port.
    common::Result<std::uint16_t> open(std::uint16_t wsPort, const protocol::DeviceInfo& dev);
    /// Stamps `block` with `seq` and the clock, then sends it as one binary message.
    bool sendBlock(std::vector<std::uint8_t>& block, std::uint64_t seq);
    void close();

private:
    bool sendFrame(std::uint8_t opcode, const std::uint8_t* data, std::size_t n);
    int fd = -1;
};

/// Figures of a listener set over one measuring window.
struct Window {
    double seconds = 0;
    std::uint64_t bytes = 0;      // payload bytes received by all listeners
    std::uint64_t minBytes = 0;   // by the listener that got least
    std::uint64_t gaps = 0;       // blocks missing from the sequences
    int ended = 0;                // listeners whose connection ended
    std::vector<std::uint32_t> delayUs[2];  // send-to-receipt delays by parity of the sequence number
};

/// N rtl_tcp listeners on one or two reader threads (epoll, 256 KiB reads).
class ListenerSet {
public:
    /// `check`: parse stamps every `period` bytes (continuity and delay); otherwise count bytes only.
    ListenerSet(int threads, std::size_t period, bool check);
    ~ListenerSet();
    ListenerSet(const ListenerSet&) = delete;
    ListenerSet& operator=(const ListenerSet&) = delete;

    /// Connects `n` listeners to 127.0.0.1:port; false when one fails.
    bool connect(std::uint16_t port, int n);
    /// Adopts an already connected socket (the raw fan-out's own readers).
    void adopt(int fd);
    std::size_t size() const;
    /// Starts the measuring window: counters, gaps and delays start from zero.
    void begin();
    /// Ends the window and returns its figures.
    Window end();
    /// Smallest last sequence number seen over all listeners (or -1 when one saw none).
    std::int64_t minLastSeq();
    /// Whether every listener has received at least `bytes` bytes in all.
    bool allReceived(std::uint64_t bytes);
    void stop();

    struct Conn;
    struct Reader;

private:
    std::vector<std::unique_ptr<Reader>> readers;
    std::size_t next = 0;
    Clock::time_point windowStart;
};

/// Our own fan-out: one thread, non-blocking sockets, the same block written to N readers.
class RawFanout {
public:
    /// `pacedBlocksPerSecond` 0: as fast as the readers take it; otherwise stamped blocks at that rate.
    RawFanout(ListenerSet& readers, int n, double pacedBlocksPerSecond);
    ~RawFanout();
    RawFanout(const RawFanout&) = delete;
    RawFanout& operator=(const RawFanout&) = delete;
    bool ok() const { return good; }
    void stop();
    /// The writer thread's CPU seconds so far.
    double writerCpuSeconds() const { return threadCpuSeconds(writerTid.load()); }

private:
    void unpaced();
    void paced(double rate);
    std::vector<int> fds;
    std::atomic<bool> stopping{false};
    std::atomic<pid_t> writerTid{0};
    bool good = false;
    std::thread writer;
};

}  // namespace loadgen
