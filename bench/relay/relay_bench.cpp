// The relay benchmark: drives the real binaries (`iqrelay -server`, `iqrelay-sim`, `capture_bench`)
// on loopback with a load generator of ours and prints one table; with --out DIR it also writes
// DIR/benchmarks.md (the table and how it was measured) and DIR/fanout.dat (for the plot).
//
// Every figure is measured `--repeat` times (median, min, max) over `--seconds` of steady state.
// The generator (agents, listeners) shares the machine's cores with the relay: its readers use
// epoll with 256 KiB reads on one or two threads, its agent writes whole frames with one writev.
//
// Usage: relay_bench [--seconds S] [--repeat R] [--out DIR] [--smoke]

#include "bench/relay/loadgen.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>

#include <signal.h>
#include <unistd.h>

namespace {

using namespace loadgen;
using namespace std::chrono_literals;

// One 32 KiB block every 8 ms.
constexpr double dongleBlocksPerSecond = 125;  // 2048000 samples/s × 2 bytes / 32768 bytes

// The defaults are for a full run. --smoke in main replaces most of them with tiny values.
struct Options {
    double seconds = 4;
    int repeat = 3;
    std::string out;
    bool smoke = false;
    std::vector<int> fanN{1, 10, 100, 500};
    std::vector<int> latN{1, 100, 500};
    std::vector<int> pacedTotals{52, 100, 200, 400, 600, 800, 1000, 1200, 1600, 2000};  // multiples of pacedSessions
    // Sessions in each paced step: a total of 52 with 4 sessions gives 4 × 13 listeners.
    int pacedSessions = 4;
    int idleAgents = 1000;
    int stalled = 100;
    // Passed to capture_bench as its milliseconds per figure.
    int captureMs = 2000;
    double warm = 1.0;  // seconds of load before a window starts
    std::string only;   // one scenario: fanout, paced, stalled, latency, agent, idle, capture
};

/// Scenarios that could not be measured at all (as opposed to figures that came out bad): the
/// run then ends with status 1, so that the smoke test notices a benchmark that has rotted.
std::vector<std::string> faults;

// Prints at once and keeps the message, so run can end with status 1.
void fault(std::string what) {
    fmt::print(stderr, "relay_bench: {}\n", what);
    faults.push_back(std::move(what));
}

// Every agent in the bench registers this same device.
protocol::DeviceInfo benchDevice() {
    protocol::DeviceInfo dev;
    dev.Name = "Bench dongle";
    dev.Serial = "00000001";
    dev.TunerType = 5;
    return dev;
}

// ---- children ---------------------------------------------------------------------------------
// The PIDs of the children alive at the moment, so that an interrupted run (Ctrl-C, or the
// time limit of scripts/bench) kills them by PID before it ends.
std::array<std::atomic<pid_t>, 16> children{};

// Claims the first free slot with a compare-exchange, so the signal handler can read child PIDs
// without a lock. A PID of 0 or less, or all 16 slots taken, leaves the child unregistered. The
// destructor frees the slot.
struct Child {
    explicit Child(pid_t pid) {
        for (auto& c : children) {
            pid_t none = 0;
            if (pid > 0 && c.compare_exchange_strong(none, pid)) {
                slot = &c;
                break;
            }
        }
    }
    ~Child() {
        if (slot) slot->store(0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    std::atomic<pid_t>* slot = nullptr;
};

// Only atomic loads, kill and _exit run here, all usable from a signal handler. The exit status is
// 128 + sig: 130 for SIGINT.
extern "C" void onInterrupt(int sig) {
    for (auto& c : children)
        if (pid_t pid = c.load(); pid > 0) ::kill(pid, SIGKILL);
    ::_exit(128 + sig);
}

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

template <class Pred>
bool waitUntil(Pred pred, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Two reader threads for two or more listeners, one for a single listener.
int readerThreads(int n) { return n > 1 ? 2 : 1; }

// Takes v by value, so nth_element reorders a copy. The index is floor(p × size), capped at size −
// 1: for 200 values, p 0.99 gives index 198. Values are microseconds and come back as
// milliseconds; an empty vector gives NaN.
double percentile(std::vector<std::uint32_t> v, double p) {
    if (v.empty()) return NAN;
    auto k = static_cast<std::size_t>(std::min<double>(static_cast<double>(v.size() - 1), std::floor(p * static_cast<double>(v.size()))));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k] / 1000.0;  // ms
}

struct Delays {
    double p50 = NAN, p99 = NAN, max = NAN;
};

Delays delaysOf(const std::vector<std::uint32_t>& v) {
    Delays d;
    // With no delays, all three stay NaN, which Stat.add later drops.
    if (v.empty()) return d;
    d.p50 = percentile(v, 0.50);
    d.p99 = percentile(v, 0.99);
    d.max = *std::max_element(v.begin(), v.end()) / 1000.0;
    return d;
}

std::vector<std::uint32_t> merged(const Window& w) {
    auto v = w.delayUs[0];
    v.insert(v.end(), w.delayUs[1].begin(), w.delayUs[1].end());
    return v;
}

// ---- statistics and the table ---------------------------------------------------------------

struct Stat {
    // NaN values are never stored, so a repeat that failed to measure leaves the median of the
    // others. An even count averages the middle two: {1, 3, 4, 9} gives 3.5.
    std::vector<double> v;
    void add(double x) {
        if (!std::isnan(x)) v.push_back(x);
    }
    bool empty() const { return v.empty(); }
    double median() const {
        if (v.empty()) return NAN;
        auto s = v;
        std::sort(s.begin(), s.end());
        return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
    }
    double min() const { return v.empty() ? NAN : *std::min_element(v.begin(), v.end()); }
    double max() const { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }
};

struct Row {
    std::string figure, setting, unit;
    Stat s;
    std::string target, verdict;
};

std::vector<Row> rows;

// The returned reference is good only until the next addRow, which may reallocate rows; the
// generator row sets its target through it at once.
Row& addRow(std::string figure, std::string setting, std::string unit, Stat s, std::string target = "",
            std::string verdict = "") {
    rows.push_back(Row{std::move(figure), std::move(setting), std::move(unit), std::move(s), std::move(target),
                       std::move(verdict)});
    return rows.back();
}

// Significant digits fall with magnitude: 1234.5 gives "1235", 123.45 gives "123.5" (give or take
// binary rounding), 12.345 gives "12.35" and 0.5 gives "0.500". NaN prints as "-".
std::string num(double x) {
    if (std::isnan(x)) return "-";
    double a = std::fabs(x);
    if (a >= 1000) return fmt::format("{:.0f}", x);
    if (a >= 100) return fmt::format("{:.1f}", x);
    if (a >= 10) return fmt::format("{:.2f}", x);
    return fmt::format("{:.3f}", x);
}

std::string machineLine;

std::string loadAverage() {
    // The first three fields of /proc/loadavg are the 1-, 5- and 15-minute averages.
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Each column is as wide as its widest cell, header included. The median, min and max columns are
// right-aligned.
void printTable(std::FILE* f, bool markdown) {
    std::vector<std::array<std::string, 8>> cells;
    cells.push_back({"figure", "setting", "median", "min", "max", "unit", "target", "met"});
    for (auto& r : rows)
        cells.push_back({r.figure, r.setting, num(r.s.median()), num(r.s.min()), num(r.s.max()), r.unit, r.target, r.verdict});
    std::array<std::size_t, 8> width{};
    for (auto& c : cells)
        for (std::size_t i = 0; i < 8; ++i) width[i] = std::max(width[i], c[i].size());
    for (std::size_t k = 0; k < cells.size(); ++k) {
        std::string line = "|";
        for (std::size_t i = 0; i < 8; ++i) {
            bool right = i >= 2 && i <= 4;
            line += right ? fmt::format(" {:>{}} |", cells[k][i], width[i]) : fmt::format(" {:<{}} |", cells[k][i], width[i]);
        }
        std::fprintf(f, "%s\n", line.c_str());
        if (k == 0) {
            std::string sep = "|";
            for (std::size_t i = 0; i < 8; ++i) {
                bool right = i >= 2 && i <= 4;
                // In Markdown, the numeric columns end their dashes with ':' for right alignment;
                // width + 1 dashes plus ':' spans the same width + 2 characters as the other
                // columns.
                sep += markdown && right ? std::string(width[i] + 1, '-') + ":|" : std::string(width[i] + 2, '-') + "|";
            }
            std::fprintf(f, "%s\n", sep.c_str());
        }
    }
}

// ---- scenarios ------------------------------------------------------------------------------

struct Fan {
    double bytesPerSec = NAN;
    double cpuUsPerBlock = NAN;
    double cpuShare = NAN;  // % of one core
    double rssMiB = NAN;
    // CPU of the whole bench process (readers, sender and writer threads), which shares the cores
    // with the relay.
    double genShare = NAN;  // the generator's own CPU, % of one core
};

// The ceiling: our own single-thread writer to n listeners, with no relay in between.
Fan rawUnpaced(int n, const Options& o) {
    Fan r;
    ListenerSet ls(readerThreads(n), blockSize, false);
    RawFanout fan(ls, n, 0);
    if (!fan.ok()) {
        fault(fmt::format("raw fan-out: could not connect {} readers", n));
        return r;
    }
    sleepFor(o.warm / 2);
    ls.begin();
    auto c0 = cpuSeconds(0);
    auto t0 = fan.writerCpuSeconds();
    sleepFor(o.seconds);
    auto w = ls.end();
    auto writer = fan.writerCpuSeconds() - t0;
    r.genShare = 100 * (cpuSeconds(0) - c0) / w.seconds;
    r.bytesPerSec = static_cast<double>(w.bytes) / w.seconds;
    r.cpuShare = 100 * writer / w.seconds;
    // Counted over all listeners, so with N = 100 one block written to every listener counts as
    // 100 blocks here.
    auto blocks = static_cast<double>(w.bytes) / blockSize;
    r.cpuUsPerBlock = blocks > 0 ? writer / blocks * 1e6 : NAN;
    fan.stop();
    return r;
}

Fan relayUnpaced(int n, const Options& o) {
    Fan r;
    // One port serves as both ends of the relay's session port range.
    auto port = support::freePortRun(1);
    support::RelayProcess relay(port, port);
    // Registered as soon as the process exists, so Ctrl-C kills it even if startup fails.
    Child guard(relay.proc ? relay.proc->id() : -1);
    if (!relay.ready) {
        fault("fan-out: relay did not start");
        return r;
    }
    auto pid = relay.proc->id();
    WsAgent agent;
    auto sp = agent.open(relay.wsPort, benchDevice());
    if (!sp) {
        fault("fan-out: agent: " + sp.error().text);
        return r;
    }
    ListenerSet ls(readerThreads(n), blockSize, false);
    // Every listener has its header, so all are attached to the session before any data is sent.
    if (!ls.connect(*sp, n) || !waitUntil([&] { return ls.allReceived(headerSize); }, 10)) {
        fault("fan-out: listeners did not all connect");
        return r;
    }
    std::atomic<bool> stop{false};
    // Sends back to back with blocking frames, so the rate is whatever the relay and listeners
    // take. A failed send ends the thread.
    std::thread sender([&] {
        std::vector<std::uint8_t> block(blockSize, 0x80);
        for (std::uint64_t seq = 0; !stop.load(std::memory_order_relaxed); ++seq)
            if (!agent.sendBlock(block, seq)) break;
    });
    sleepFor(o.warm / 2);
    ls.begin();
    // The relay's CPU comes from its threads' schedstat, which has finer resolution than the tick
    // counts in stat.
    auto c0 = threadsCpuSeconds(pid);
    auto g0 = cpuSeconds(0);
    sleepFor(o.seconds);
    auto w = ls.end();
    auto cpu = threadsCpuSeconds(pid) - c0;
    r.genShare = 100 * (cpuSeconds(0) - g0) / w.seconds;
    // RSS is read at the end of the window while the load is still on.
    r.rssMiB = static_cast<double>(residentKiB(pid)) / 1024;
    stop = true;
    sender.join();
    ls.stop();
    r.bytesPerSec = static_cast<double>(w.bytes) / w.seconds;
    r.cpuShare = 100 * cpu / w.seconds;
    auto blocks = static_cast<double>(w.bytes) / blockSize;
    r.cpuUsPerBlock = blocks > 0 ? cpu / blocks * 1e6 : NAN;
    return r;
}

// baseMiB is the relay's RSS before any agent connects; subtracting it gives the memory added by
// the listeners.
struct Paced {
    bool ok = false;
    std::string why;
    std::uint64_t lost = 0;
    double cpuShare = NAN;
    double rssMiB = NAN;
    double baseMiB = NAN;
    Delays delay;
};

/// S sessions × L listeners, every agent at the dongle's rate, listeners checking continuity.
Paced relayPaced(int sessions, int perSession, double seconds, double warm) {
    Paced r;
    // Records a fault and returns a copy of r with the reason set. The callers return that copy.
    auto broken = [&](std::string why) {
        r.why = std::move(why);
        fault(fmt::format("paced {}x{}: {}", sessions, perSession, r.why));
        return r;
    };
    // One consecutive port per session; 0 means no such run was free.
    auto first = support::freePortRun(sessions);
    if (first == 0) return broken("no free ports");
    support::RelayProcess relay(first, static_cast<std::uint16_t>(first + sessions - 1));
    Child guard(relay.proc ? relay.proc->id() : -1);
    if (!relay.ready) return broken("relay did not start");
    auto pid = relay.proc->id();
    r.baseMiB = static_cast<double>(residentKiB(pid)) / 1024;
    std::vector<std::unique_ptr<WsAgent>> agents;
    ListenerSet ls(readerThreads(sessions * perSession), blockSize, true);
    for (int i = 0; i < sessions; ++i) {
        agents.push_back(std::make_unique<WsAgent>());
        auto sp = agents.back()->open(relay.wsPort, benchDevice());
        if (!sp) return broken("agent: " + sp.error().text);
        if (!ls.connect(*sp, perSession)) return broken("listeners could not connect");
    }
    if (!waitUntil([&] { return ls.allReceived(headerSize); }, 20)) return broken("listeners got no header");
    std::atomic<bool> stop{false}, failed{false};
    std::atomic<std::int64_t> lastSent{-1};
    // One thread paces every session. Within each 8 ms period, session i sends at (k + i/S) ×
    // period: with 4 sessions, at 0, 2, 4 and 6 ms. The times are absolute from t0, so late
    // wake-ups do not drift.
    std::thread pacer([&] {
        std::vector<std::vector<std::uint8_t>> blocks(static_cast<std::size_t>(sessions), std::vector<std::uint8_t>(blockSize, 0x80));
        auto period = std::chrono::duration<double>(1.0 / dongleBlocksPerSecond);
        auto t0 = Clock::now() + 10ms;
        for (std::uint64_t k = 0; !stop.load(std::memory_order_relaxed); ++k) {
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                auto at = period * (static_cast<double>(k) + static_cast<double>(i) / static_cast<double>(sessions));
                std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(at));
                if (!agents[i]->sendBlock(blocks[i], k)) {
                    failed = true;
                    return;
                }
            }
            // Updated only after a whole round, so every session has sent up to k.
            lastSent = static_cast<std::int64_t>(k);
        }
    });
    sleepFor(warm);
    ls.begin();
    auto c0 = threadsCpuSeconds(pid);
    sleepFor(seconds);
    auto w = ls.end();
    r.cpuShare = 100 * (threadsCpuSeconds(pid) - c0) / w.seconds;
    r.rssMiB = static_cast<double>(residentKiB(pid)) / 1024;
    stop = true;
    pacer.join();
    // Blocks still on their way now are lost for a listener that has not got them in half a second.
    auto sent = lastSent.load();
    waitUntil([&] { return ls.minLastSeq() >= sent; }, 0.5);
    auto behind = ls.minLastSeq();
    ls.stop();
    // Lost counts the gaps seen in the window plus the blocks the slowest listener never got: 999
    // sent with the slowest at 996 adds 3.
    r.lost = w.gaps + static_cast<std::uint64_t>(std::max<std::int64_t>(0, sent - behind));
    r.delay = delaysOf(merged(w));
    if (failed) return broken("an agent could not send");
    // Nothing received, with no gap and no disconnect, means nothing could be measured, so it is a
    // fault rather than a failed step. Otherwise the first matching reason below marks the step as
    // failed.
    if (w.minBytes == 0 && w.gaps == 0 && w.ended == 0) return broken("a listener received nothing");
    if (w.ended > 0) r.why = fmt::format("{} listeners disconnected", w.ended);
    else if (w.minBytes == 0) r.why = "a listener received nothing";
    else if (r.lost > 0) r.why = fmt::format("{} blocks lost", r.lost);
    else r.ok = true;
    return r;
}

// The same checking listeners at the same 125 blocks a second, fed by our own fan-out. Its delays
// are the floor for the relay's.
Delays rawPaced(int n, double seconds, double warm) {
    ListenerSet ls(readerThreads(n), blockSize, true);
    RawFanout fan(ls, n, dongleBlocksPerSecond);
    if (!fan.ok()) {
        fault(fmt::format("raw fan-out: could not connect {} readers", n));
        return {};
    }
    sleepFor(warm);
    ls.begin();
    sleepFor(seconds);
    auto w = ls.end();
    fan.stop();
    return delaysOf(merged(w));
}

struct AgentRun {
    double cpuShare = NAN;
    // The thread named "dongle" in iqrelay-sim.
    double dongleShare = NAN;  // the capture thread: the simulator and the sample callback
    Delays all, last;
    std::uint64_t lost = 0;
};

/// The real agent on the simulated dongle in real time, one listener timing every dongle buffer.
AgentRun agentRealTime(double seconds, double warm) {
    AgentRun r;
    auto port = support::freePortRun(1);
    support::RelayProcess relay(port, port);
    Child guard(relay.proc ? relay.proc->id() : -1);
    if (!relay.ready) {
        fault("agent: relay did not start");
        return r;
    }
    // IQRELAY_SIM_STAMP=1 stamps every 16 KiB dongle buffer, which is why this listener's period
    // is 16384.
    support::Process agent(support::binary("iqrelay-sim"), {"-relay", fmt::format("ws://127.0.0.1:{}", relay.wsPort)},
                           {"IQRELAY_SIM_STAMP=1"});
    Child agentGuard(agent.id());
    ListenerSet ls(1, 16384, true);
    // Connect is retried for up to 10 s because the session port opens only after iqrelay-sim has
    // registered. The stream must then carry the header and four blocks' worth of bytes.
    if (!waitUntil([&] { return ls.connect(port, 1); }, 10) ||
        !waitUntil([&] { return ls.allReceived(headerSize + 4 * blockSize); }, 10)) {
        fault("agent: no stream from iqrelay-sim\n" + agent.err().text());
        return r;
    }
    sleepFor(warm);
    ls.begin();
    auto c0 = threadsCpuSeconds(agent.id());
    auto d0 = threadsCpuSeconds(agent.id(), "dongle");
    sleepFor(seconds);
    auto w = ls.end();
    r.cpuShare = 100 * (threadsCpuSeconds(agent.id()) - c0) / w.seconds;
    r.dongleShare = 100 * (threadsCpuSeconds(agent.id(), "dongle") - d0) / w.seconds;
    r.lost = w.gaps;
    r.all = delaysOf(merged(w));
    // Every second dongle buffer completes a 32 KiB block; the other waited one buffer time for it.
    auto a = delaysOf(w.delayUs[0]), b = delaysOf(w.delayUs[1]);
    // Takes the parity with the lower median: the buffers that complete a block and wait no extra
    // buffer time.
    r.last = a.p50 <= b.p50 ? a : b;
    ls.stop();
    return r;
}

struct Idle {
    double emptyMiB = NAN, heldMiB = NAN, cpuShare = NAN, registerSeconds = NAN;
    int registered = 0;
};

Idle idleScale(int agents, double seconds) {
    Idle r;
    // Asks for a run of agents + 1 ports and passes all of them to the relay as its port range.
    auto first = support::freePortRun(agents + 1);
    if (first == 0) {
        fault("idle: no free run of ports");
        return r;
    }
    support::RelayProcess relay(first, static_cast<std::uint16_t>(first + agents));
    Child guard(relay.proc ? relay.proc->id() : -1);
    if (!relay.ready) {
        fault("idle: relay did not start");
        return r;
    }
    auto pid = relay.proc->id();
    // A short settle before the baseline RSS is taken.
    sleepFor(0.3);
    r.emptyMiB = static_cast<double>(residentKiB(pid)) / 1024;
    auto t0 = Clock::now();
    // Registration time covers the pool's constructor, which is given up to 120 s.
    support::AgentPool pool(relay.wsPort, agents, benchDevice(), 120000ms);
    r.registerSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const auto& x : pool.results()) r.registered += x.ok ? 1 : 0;
    if (r.registered < agents) fault(fmt::format("idle: only {} of {} agents registered", r.registered, agents));
    // Lets registration settle before the idle CPU is measured.
    sleepFor(0.5);
    auto c0 = threadsCpuSeconds(pid);
    auto w0 = Clock::now();
    sleepFor(seconds);
    r.cpuShare = 100 * (threadsCpuSeconds(pid) - c0) / std::chrono::duration<double>(Clock::now() - w0).count();
    r.heldMiB = static_cast<double>(residentKiB(pid)) / 1024;
    return r;
}

/// Listeners that never read: the relay's memory while their queues fill and their writes stall.
double stalledPeakMiB(int listeners, double seconds, double& baseMiB) {
    auto port = support::freePortRun(1);
    support::RelayProcess relay(port, port);
    Child guard(relay.proc ? relay.proc->id() : -1);
    auto broken = [](std::string why) {
        fault("stalled: " + why);
        return NAN;
    };
    if (!relay.ready) return broken("relay did not start");
    auto pid = relay.proc->id();
    WsAgent agent;
    auto sp = agent.open(relay.wsPort, benchDevice());
    if (!sp) return broken("agent: " + sp.error().text);
    std::vector<std::unique_ptr<support::TestListener>> ls;
    for (int i = 0; i < listeners; ++i) {
        ls.push_back(std::make_unique<support::TestListener>());
        if (!ls.back()->connect(*sp, 4096)) return broken("listeners could not connect");
    }
    sleepFor(0.3);
    baseMiB = static_cast<double>(residentKiB(pid)) / 1024;
    std::vector<std::uint8_t> block(blockSize, 0x80);
    auto t0 = Clock::now();
    long peak = 0;
    for (std::uint64_t k = 0;; ++k) {
        // One block every 8000 µs, that is 125 a second, on an absolute schedule, until seconds
        // have passed.
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(8000 * k));
        if (std::chrono::duration<double>(Clock::now() - t0).count() > seconds) break;
        if (!agent.sendBlock(block, k)) return broken("agent could not send");
        // RSS is sampled every tenth block, about every 80 ms; peak is the largest sample.
        if (k % 10 == 0) peak = std::max(peak, residentKiB(pid));
    }
    return static_cast<double>(peak) / 1024;
}

/// capture_bench in a process of its own (its CPU figures are its own process's).
std::map<std::string, double> captureFigures(int ms) {
    std::map<std::string, double> m;
    support::Process p(support::binary("capture_bench"), {std::to_string(ms), "--kv"});
    Child guard(p.id());
    // capture_bench's --kv mode makes three runs of ms each. The allowance is 8 × ms + 20 s: 36 s
    // for 2000 ms.
    if (!p.waitExit(std::chrono::milliseconds(ms * 8 + 20000))) {
        fault("capture_bench did not finish");
        return m;
    }
    // Matches only lines of the form "name = number".
    std::regex kv(R"(^(\S+) = ([-0-9.eE+]+)$)");
    for (auto& line : p.out().lines()) {
        std::smatch mt;
        if (std::regex_match(line, mt, kv)) m[mt[1]] = std::stod(mt[2]);
    }
    // --kv prints four figures; fewer means the child failed partway.
    if (m.size() < 4) fault("capture_bench: figures missing\n" + p.err().text());
    return m;
}

std::string verdict(bool met) { return met ? "met" : "MISSED"; }

// ---- the run --------------------------------------------------------------------------------

int run(const Options& o) {
    raiseFileLimit();
    ::signal(SIGINT, onInterrupt);
    ::signal(SIGTERM, onInterrupt);
    ::signal(SIGPIPE, SIG_IGN);
    // With no --only, every scenario runs.
    auto want = [&](const char* name) { return o.only.empty() || o.only == name; };
    auto started = Clock::now();
    unsigned cores = std::thread::hardware_concurrency();
    auto loadBefore = loadAverage();
    fmt::print("relay_bench: {} cores, load average {} at start; {} s per figure, {} repeats\n", cores, loadBefore,
               o.seconds, o.repeat);
    std::fflush(stdout);

    std::string firstFailure;  // of the search at the dongle's rate
    if (want("fanout")) {
        // Limit and unpaced fan-out, interleaved so that both see the same moments of machine noise.
        std::map<int, Stat> limit, relayRate, ratio, cpuPerBlock, cpuShare, genLimit, genRelay, fanRss, limitCpuPerBlock;
        // Each repeat walks all listener counts, measuring raw then relay for each one.
        for (int rep = 0; rep < o.repeat; ++rep) {
            for (int n : o.fanN) {
                auto l = rawUnpaced(n, o);
                auto f = relayUnpaced(n, o);
                limit[n].add(l.bytesPerSec / 1e9);
                genLimit[n].add(l.genShare);
                limitCpuPerBlock[n].add(l.cpuUsPerBlock);
                relayRate[n].add(f.bytesPerSec / 1e9);
                // The relay's delivered rate as a percentage of the raw ceiling from the same
                // moment: 1.6 GB/s against 2.0 GB/s is 80 %.
                ratio[n].add(100 * f.bytesPerSec / l.bytesPerSec);
                cpuPerBlock[n].add(f.cpuUsPerBlock);
                cpuShare[n].add(f.cpuShare);
                genRelay[n].add(f.genShare);
                fanRss[n].add(f.rssMiB);
                fmt::print(stderr, "  fan-out N={}: limit {:.2f} GB/s ({:.1f} us/block), relay {:.2f} GB/s, relay CPU {:.0f} %, {:.1f} us/block\n",
                           n, l.bytesPerSec / 1e9, l.cpuUsPerBlock, f.bytesPerSec / 1e9, f.cpuShare, f.cpuUsPerBlock);
            }
        }
        for (int n : o.fanN) addRow("limit: raw fan-out (1 thread)", fmt::format("N={}", n), "GB/s", limit[n]);
        for (int n : o.fanN) addRow("limit: writer CPU per block", fmt::format("N={}", n), "us", limitCpuPerBlock[n]);
        for (int n : o.fanN) {
            bool target = n == 100;
            addRow("fan-out unpaced: delivered", fmt::format("N={}", n), "GB/s", relayRate[n]);
            addRow("fan-out unpaced: ratio to limit", fmt::format("N={}", n), "%", ratio[n], target ? ">= 80" : "",
                   target ? verdict(ratio[n].median() >= 80) : "");
            addRow("fan-out unpaced: relay CPU per block", fmt::format("N={}", n), "us", cpuPerBlock[n]);
            addRow("fan-out unpaced: relay CPU", fmt::format("N={}", n), "% core", cpuShare[n]);
        }
        // The target column of this row carries the generator's CPU during the relay run, next to
        // the raw run's median.
        for (int n : o.fanN) addRow("fan-out unpaced: generator CPU", fmt::format("N={} (raw / relay)", n), "% core",
                                    genLimit[n]).target = fmt::format("relay run: {}", num(genRelay[n].median()));
        if (!o.out.empty()) {
            std::filesystem::create_directories(o.out);
            // One line per listener count, with medians first and then the min and max of both
            // rates.
            std::ofstream dat(o.out + "/fanout.dat");
            dat << "# N limit_GBps relay_GBps relay_cpu_pct limit_min limit_max relay_min relay_max\n";
            for (int n : o.fanN)
                dat << n << ' ' << limit[n].median() << ' ' << relayRate[n].median() << ' ' << cpuShare[n].median() << ' '
                    << limit[n].min() << ' ' << limit[n].max() << ' ' << relayRate[n].min() << ' ' << relayRate[n].max() << '\n';
        }
        std::fflush(stdout);
    }

    if (want("paced")) {
        // At the dongle's rate: the largest total number of listeners with no block lost.
        int best = 0, bestSessions = 0, previous = 0;
        Paced bestRun;
        // Totals rise and the search stops at the first step with loss. s = min(sessions, total)
        // and l = total / s: 52 gives 4 × 13, and in smoke 2 gives 2 × 1. A total that is not a
        // multiple of s is rounded down.
        for (int total : o.pacedTotals) {
            int s = std::min(o.pacedSessions, total);
            int l = total / s;
            auto p = relayPaced(s, l, o.seconds, o.warm);
            fmt::print(stderr, "  paced {}x{}: {} (relay CPU {:.0f} %, RSS {:.1f} MiB, p99 {:.2f} ms)\n", s, l,
                       p.ok ? "no loss" : p.why, p.cpuShare, p.rssMiB, p.delay.p99);
            if (!p.ok) {
                firstFailure = fmt::format("{}x{}: {}", s, l, p.why);
                break;
            }
            // The previous passing count, kept for when a repeat fails.
            previous = best;
            best = s * l;
            bestSessions = s;
            bestRun = p;
        }
        // Confirm the largest passing count with further runs; any loss there moves it one step down.
        Stat pacedCpu, pacedRss, pacedPerListener;
        if (best > 0) {
            pacedCpu.add(bestRun.cpuShare);
            pacedRss.add(bestRun.rssMiB);
            // KiB per listener: (RSS − baseline) × 1024 / listeners. 40 MiB over a 10 MiB base
            // with 1000 listeners is about 30.7 KiB.
            pacedPerListener.add((bestRun.rssMiB - bestRun.baseMiB) * 1024 / best);
            for (int rep = 1; rep < o.repeat; ++rep) {
                auto p = relayPaced(bestSessions, best / bestSessions, o.seconds, o.warm);
                fmt::print(stderr, "  paced {}x{} again: {}\n", bestSessions, best / bestSessions, p.ok ? "no loss" : p.why);
                if (!p.ok) {
                    firstFailure = fmt::format("{}x{} (repeat): {}", bestSessions, best / bestSessions, p.why);
                    best = previous;  // the step below, measured once
                    pacedCpu = Stat{};
                    pacedRss = Stat{};
                    pacedPerListener = Stat{};
                    break;
                }
                pacedCpu.add(p.cpuShare);
                pacedRss.add(p.rssMiB);
                pacedPerListener.add((p.rssMiB - p.baseMiB) * 1024 / best);
            }
        }
        Stat bestStat;
        bestStat.add(best);
        // bestSessions is 0 when even the first step failed.
        addRow("dongle rate: most listeners, no loss", fmt::format("{} sessions", bestSessions), "listeners", bestStat, ">= 1000",
               verdict(best >= 1000));
        addRow("dongle rate: relay CPU at that load", fmt::format("{} listeners", best), "% core", pacedCpu);
        addRow("dongle rate: relay resident memory", fmt::format("{} listeners", best), "MiB", pacedRss);
        addRow("dongle rate: memory per listener", fmt::format("{} listeners", best), "KiB", pacedPerListener);
        std::fflush(stdout);
    }

    if (want("stalled")) {
        // Memory with listeners that never read (their queues full, their writes stalled).
        {
            Stat peak, per;
            double base = NAN;
            // At most 4 s, because memory only grows while the listeners stall.
            auto p = stalledPeakMiB(o.stalled, std::min(o.seconds, 4.0), base);
            peak.add(p);
            // The target of 2048 KiB is 64 blocks of 32 KiB per listener.
            per.add((p - base) * 1024 / o.stalled);
            addRow("stalled listeners: relay peak memory", fmt::format("{} listeners", o.stalled), "MiB", peak);
            addRow("stalled listeners: memory per listener", fmt::format("{} listeners", o.stalled), "KiB", per,
                   "<= 2048 (64 blocks)", verdict(per.median() <= 2048));
        }
    }

    if (want("latency")) {
        // Latency at the dongle's rate, with our raw fan-out's as the floor.
        for (int n : o.latN) {
            Stat p50, p99, mx, raw99, added, relayCpu;
            for (int rep = 0; rep < o.repeat; ++rep) {
                // One session with n listeners, so every listener receives the same stamped
                // blocks. The raw floor runs for at most 3 s.
                auto p = relayPaced(1, n, o.seconds, o.warm);
                auto raw = rawPaced(n, std::min(o.seconds, 3.0), o.warm);
                p50.add(p.delay.p50);
                p99.add(p.delay.p99);
                mx.add(p.delay.max);
                raw99.add(raw.p99);
                // The relay's added latency is its p99 minus the raw fan-out's p99 from the same
                // repeat.
                added.add(p.delay.p99 - raw.p99);
                fmt::print(stderr, "  latency N={}: p50 {:.2f} p99 {:.2f} max {:.2f} ms{}; raw p99 {:.2f} ms; relay CPU {:.1f} %\n", n,
                           p.delay.p50, p.delay.p99, p.delay.max, p.ok ? "" : " (" + p.why + ")", raw.p99, p.cpuShare);
                relayCpu.add(p.cpuShare);
            }
            auto set = fmt::format("N={}", n);
            addRow("latency: send to receipt p50", set, "ms", p50);
            addRow("latency: send to receipt p99", set, "ms", p99);
            addRow("latency: send to receipt max", set, "ms", mx);
            addRow("latency: raw fan-out p99 (floor)", set, "ms", raw99);
            bool target = n == 100;
            addRow("latency: p99 added by the relay", set, "ms", added, target ? "< 5" : "", target ? verdict(added.median() < 5) : "");
            addRow("latency: relay CPU", set, "% core", relayCpu);
        }
        std::fflush(stdout);
    }

    if (want("agent")) {
        // The agent in real time on the simulated dongle.
        {
            Stat cpu, dongle, rest, p50, p99, mx, l99;
            // A few percent of a core, made of wake-ups whose price varies on a VM: more repeats,
            // so that one odd repeat does not move the median.
            int repeats = o.smoke ? o.repeat : std::max(o.repeat, 7);
            for (int rep = 0; rep < repeats; ++rep) {
                auto a = agentRealTime(o.seconds, o.warm);
                cpu.add(a.cpuShare);
                dongle.add(a.dongleShare);
                // Everything in the agent outside the dongle thread.
                rest.add(a.cpuShare - a.dongleShare);
                p50.add(a.all.p50);
                p99.add(a.all.p99);
                mx.add(a.all.max);
                l99.add(a.last.p99);
                fmt::print(stderr, "  agent: CPU {:.2f} % (dongle thread {:.2f} %), delay p50 {:.2f} p99 {:.2f} max {:.2f} ms, lost {}\n", a.cpuShare,
                           a.dongleShare, a.all.p50, a.all.p99, a.all.max, a.lost);
            }
            addRow("agent 2048000 S/s: CPU", "iqrelay-sim, whole", "% core", cpu, "< 2", verdict(cpu.median() < 2));
            addRow("agent: CPU of the dongle thread", "simulator + callback", "% core", dongle);
            addRow("agent: CPU beyond the dongle thread", "relay link", "% core", rest);
            addRow("agent: callback to listener p50", "every buffer", "ms", p50);
            addRow("agent: callback to listener p99", "every buffer", "ms", p99);
            addRow("agent: callback to listener max", "every buffer", "ms", mx);
            addRow("agent: callback to listener p99", "block's last buffer", "ms", l99);
        }
        std::fflush(stdout);
    }

    if (want("idle")) {
        // Idle scale.
        {
            Stat empty, held, cpu, reg;
            int registered = 0;
            for (int rep = 0; rep < o.repeat; ++rep) {
                auto i = idleScale(o.idleAgents, std::min(o.seconds, 3.0));
                empty.add(i.emptyMiB);
                held.add(i.heldMiB);
                cpu.add(i.cpuShare);
                reg.add(i.registerSeconds);
                // The table shows the count from the last repeat.
                registered = i.registered;
                fmt::print(stderr, "  idle: {} of {} registered in {:.2f} s, RSS {:.1f} -> {:.1f} MiB, CPU {:.2f} %\n", i.registered,
                           o.idleAgents, i.registerSeconds, i.emptyMiB, i.heldMiB, i.cpuShare);
            }
            addRow("idle: relay resident memory", "no agents", "MiB", empty, "< 20", verdict(empty.median() < 20));
            addRow("idle: relay resident memory", fmt::format("{} agents ({} ok)", o.idleAgents, registered), "MiB", held,
                   "< 20", verdict(held.median() < 20));
            addRow("idle: relay CPU", fmt::format("{} agents", o.idleAgents), "% core", cpu);
            addRow("idle: time to register all", fmt::format("{} agents", o.idleAgents), "s", reg);
        }
    }

    if (want("capture")) {
        // The capture path.
        {
            Stat rate, perBlock, beyond, rt;
            for (int rep = 0; rep < o.repeat; ++rep) {
                auto m = captureFigures(o.captureMs);
                // A figure capture_bench did not print becomes NaN, which Stat drops.
                rate.add(m.count("capture_blocks_per_s") ? m["capture_blocks_per_s"] : NAN);
                perBlock.add(m.count("capture_cpu_us_per_block") ? m["capture_cpu_us_per_block"] : NAN);
                beyond.add(m.count("capture_cpu_us_beyond_sim") ? m["capture_cpu_us_beyond_sim"] : NAN);
                rt.add(m.count("capture_realtime_cpu_pct") ? m["capture_realtime_cpu_pct"] : NAN);
            }
            addRow("capture path: blocks into a drained queue", "16 KiB, sim fast", "blocks/s", rate);
            addRow("capture path: CPU per block", "with the simulator", "us", perBlock);
            addRow("capture path: CPU per block", "beyond the simulator", "us", beyond);
            addRow("capture path: CPU at 2048000 S/s", "sim + capture", "% core", rt);
        }
    }

    auto loadAfter = loadAverage();
    auto total = std::chrono::duration<double>(Clock::now() - started).count();
    machineLine = fmt::format("{} cores; load average {} at start, {} at end; {} s per figure, {} repeats; whole run {:.0f} s",
                              cores, loadBefore, loadAfter, o.seconds, o.repeat, total);
    // Records where the paced search stopped, when it found a step with loss.
    if (!firstFailure.empty()) machineLine += fmt::format("; first paced step with loss: {}", firstFailure);
    fmt::print("\n{}\n\n", machineLine);
    printTable(stdout, false);
    std::fflush(stdout);

    if (!o.out.empty()) {
        // Written with a Markdown separator row; stdout gets the plain form.
        std::FILE* f = std::fopen((o.out + "/table.md").c_str(), "w");
        if (!f) {
            fmt::print(stderr, "cannot write {}/table.md\n", o.out);
            return 1;
        }
        std::fprintf(f, "%s\n\n", machineLine.c_str());
        printTable(f, true);
        std::fclose(f);
    }
    // Exits 1 when any scenario could not be measured, even though the table has been printed.
    if (!faults.empty()) {
        fmt::print(stderr, "relay_bench: {} scenario(s) could not be measured\n", faults.size());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A flag without a value ends the program with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fmt::print(stderr, "relay_bench: {} needs a value\n", a);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--seconds") o.seconds = std::stod(value());
        else if (a == "--repeat") o.repeat = std::max(1, std::stoi(value()));
        else if (a == "--out") o.out = value();
        else if (a == "--smoke") o.smoke = true;
        else if (a == "--only") o.only = value();
        else if (a == "--n") {  // listener counts for the fan-out and latency figures
            o.fanN.clear();
            // A comma list: "1,10,100" gives 1, 10 and 100. The latency counts become the same
            // list.
            for (auto v = value(); !v.empty();) {
                auto comma = v.find(',');
                o.fanN.push_back(std::stoi(v.substr(0, comma)));
                v = comma == std::string::npos ? "" : v.substr(comma + 1);
            }
            o.latN = o.fanN;
        }
        else {
            fmt::print(stderr, "usage: relay_bench [--seconds S] [--repeat R] [--out DIR] [--smoke] [--only SCENARIO] [--n N,N,...]\n");
            return 2;
        }
    }
    // Applied after parsing, so --smoke overrides --seconds, --repeat and --n.
    if (o.smoke) {
        o.seconds = 0.3;
        o.repeat = 1;
        o.fanN = {1, 3};
        o.latN = {1, 3};
        o.pacedTotals = {2, 4};
        o.pacedSessions = 2;
        o.idleAgents = 5;
        o.stalled = 3;
        o.captureMs = 200;
        o.warm = 0.2;
    }
    return run(o);
}
