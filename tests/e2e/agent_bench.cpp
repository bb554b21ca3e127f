// Benchmark, not a test: the agent (iqrelay-sim) streaming in real time at 2.048 MS/s through
// the real relay to one raw listener on loopback. Prints the agent's CPU share and the latency
// from the simulator's sample callback to the listener holding the bytes.
//
//   build/tests/e2e/agent_bench [seconds]
//
// The simulator stamps every 16384-byte buffer (IQRELAY_SIM_STAMP=1): bytes 8-15 are the
// steady_clock time of its callback, comparable across processes on one machine.
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {  // field 3 is the state
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    auto first = support::freePortRun(1);
    auto wsPort = support::freePort();
    support::Process relay(support::binary("iqrelay"),
                           {"-server", "-ws-addr", "127.0.0.1:" + std::to_string(wsPort), "-ports",
                            std::to_string(first) + "-" + std::to_string(first), "-hostname", "127.0.0.1"});
    if (!relay.waitForLine(std::regex("relay server listening"), 10000ms)) {
        std::fprintf(stderr, "relay did not start\n");
        return 1;
    }
    support::Process agent(support::binary("iqrelay-sim"), {"-relay", "ws://127.0.0.1:" + std::to_string(wsPort)},
                           {"IQRELAY_SIM_STAMP=1"});
    if (!agent.out().waitFor(std::regex(R"(^127\.0\.0\.1:[0-9]+$)"), 10000ms)) {
        std::fprintf(stderr, "agent did not register\n");
        return 1;
    }
    support::TestListener l;
    if (!l.connect(first) || l.readExactly(12, 5000ms).size() != 12) {
        std::fprintf(stderr, "listener could not connect\n");
        return 1;
    }
    // Warm up for a second, then measure.
    constexpr std::size_t buf = 16384;
    for (int i = 0; i < 250; ++i) l.readExactly(buf, 5000ms);

    std::vector<double> latencyMs, byParity[2];
    std::uint64_t lastSeq = 0, gaps = 0;
    bool haveSeq = false;
    double cpu0 = cpuSeconds(agent.id());
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
        auto b = l.readExactly(buf, 5000ms);
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        if (b.size() != buf) {
            std::fprintf(stderr, "stream ended\n");
            return 1;
        }
        auto seq = le64(b.data());
        auto stamp = le64(b.data() + 8);
        if (haveSeq && seq != lastSeq + 1) ++gaps;
        lastSeq = seq;
        haveSeq = true;
        double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() -
                                        static_cast<std::int64_t>(stamp)) / 1e6;
        latencyMs.push_back(ms);
        byParity[seq % 2].push_back(ms);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpuSeconds(agent.id()) - cpu0;
    std::sort(latencyMs.begin(), latencyMs.end());
    auto pctOf = [](std::vector<double>& v, double p) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
    };
    auto pct = [&](double p) { return pctOf(latencyMs, p); };
    std::printf("agent at 2.048 MS/s for %.1f s: CPU %.2f s = %.1f %% of one core (simulator's sample making included)\n",
                wall, cpu, 100 * cpu / wall);
    std::printf("buffers received: %zu (%.1f per second), sequence gaps: %llu\n", latencyMs.size(),
                static_cast<double>(latencyMs.size()) / wall, static_cast<unsigned long long>(gaps));
    std::printf("latency callback -> listener (ms): min %.2f  median %.2f  p90 %.2f  p99 %.2f  max %.2f\n", latencyMs.front(),
                pct(0.5), pct(0.9), pct(0.99), latencyMs.back());
    // An IQ block is two buffers: the first waits for the second (4 ms at this rate).
    for (int k = 0; k < 2; ++k)
        std::printf("  buffers with %s sequence numbers: median %.2f  p99 %.2f\n", k == 0 ? "even" : "odd",
                    pctOf(byParity[k], 0.5), pctOf(byParity[k], 0.99));
    return 0;
}
