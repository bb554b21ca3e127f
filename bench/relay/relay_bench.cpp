// Relay figures on loopback, printed, nothing asserted:
//   1. resident memory of `iqrelay -server` holding 1000 registered agents (1001-port range);
//   2. bytes per second the relay delivers to N listeners (N = 1, 10, 100) while one agent sends
//      32 KiB blocks as fast as the relay takes them, with the relay's CPU time;
//   3. the raw loopback TCP rate of one stream, for scale.
// Usage: relay_bench [seconds per throughput run, default 5] [sessions, default 1000]

#include "tests/support/support.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace {

using namespace support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

/// User plus system CPU seconds of a process so far.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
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

protocol::DeviceInfo benchDevice() {
    protocol::DeviceInfo dev;
    dev.Name = "Bench dongle";
    dev.Serial = "00000001";
    dev.TunerType = 5;
    return dev;
}

void memoryRun(int sessions) {
    auto first = freePortRun(sessions + 1);
    if (first == 0) {
        fmt::print("memory: no free run of {} ports\n", sessions + 1);
        return;
    }
    RelayProcess relay(first, static_cast<std::uint16_t>(first + sessions));
    if (!relay.ready) {
        fmt::print("memory: relay did not start\n{}", relay.proc->err().text());
        return;
    }
    auto idle = residentKiB(relay.proc->id());
    auto cpu0 = cpuSeconds(relay.proc->id());
    auto t0 = Clock::now();
    AgentPool pool(relay.wsPort, sessions, benchDevice(), 120000ms);
    auto took = std::chrono::duration<double>(Clock::now() - t0).count();
    int ok = 0;
    for (const auto& r : pool.results()) ok += r.ok ? 1 : 0;
    std::this_thread::sleep_for(500ms);
    auto held = residentKiB(relay.proc->id());
    fmt::print("memory: relay RSS {} KiB idle, {} KiB with {} of {} agents registered ({:.1f} KiB per session); "
               "registration took {:.2f} s wall, {:.2f} s relay CPU\n",
               idle, held, ok, sessions, static_cast<double>(held - idle) / std::max(ok, 1), took,
               cpuSeconds(relay.proc->id()) - cpu0);
}

void throughputRun(int listeners, double seconds) {
    auto port = freePortRun(1);
    RelayProcess relay(port, port);
    if (!relay.ready) {
        fmt::print("throughput: relay did not start\n");
        return;
    }
    TestAgent agent;
    if (agent.connect(relay.wsPort) || !agent.registerDevice(benchDevice())) {
        fmt::print("throughput: agent did not register\n");
        return;
    }
    std::vector<std::unique_ptr<TestListener>> ls;
    for (int i = 0; i < listeners; ++i) {
        auto l = std::make_unique<TestListener>();
        if (!l->connect(port)) break;
        ls.push_back(std::move(l));
    }
    // One thread reads every listener as fast as data comes.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> received{0};
    std::thread reader([&] {
        std::vector<pollfd> fds;
        for (auto& l : ls) fds.push_back(pollfd{l->fd(), POLLIN, 0});
        std::vector<char> buf(1 << 18);
        while (!stop) {
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (auto& p : fds) {
                if (!(p.revents & POLLIN)) continue;
                auto n = ::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) received += static_cast<std::uint64_t>(n);
            }
        }
    });
    auto block = patternBlock(0, 32768);
    std::this_thread::sleep_for(200ms);
    auto cpu0 = cpuSeconds(relay.proc->id());
    auto got0 = received.load();
    auto t0 = Clock::now();
    std::uint64_t sent = 0;
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
        if (agent.sendBinary(block)) break;
        sent += block.size();
    }
    auto wall = std::chrono::duration<double>(Clock::now() - t0).count();
    auto cpu = cpuSeconds(relay.proc->id()) - cpu0;
    auto delivered = static_cast<double>(received.load() - got0);
    stop = true;
    reader.join();
    fmt::print("throughput: {:3} listeners: agent sent {:7.1f} MB/s, relay delivered {:8.1f} MB/s in total "
               "({:6.1f} MB/s each), relay CPU {:.2f} s in {:.2f} s ({:.0f} %), {:.2f} CPU s per GB delivered\n",
               ls.size(), static_cast<double>(sent) / wall / 1e6, delivered / wall / 1e6,
               delivered / wall / 1e6 / static_cast<double>(std::max<std::size_t>(ls.size(), 1)), cpu, wall,
               100 * cpu / wall, delivered > 0 ? cpu / (delivered / 1e9) : 0.0);
}

void loopbackRun(double seconds) {
    int ln = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(ln, 1);
    ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int s = ::accept(ln, nullptr, nullptr);
    std::atomic<bool> stop{false};
    std::uint64_t got = 0;
    std::thread reader([&] {
        std::vector<char> buf(1 << 18);
        for (;;) {
            auto n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += static_cast<std::uint64_t>(n);
        }
    });
    std::vector<char> block(32768, 1);
    auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds)
        if (::send(s, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
    auto wall = std::chrono::duration<double>(Clock::now() - t0).count();
    ::shutdown(s, SHUT_WR);
    reader.join();
    stop = true;
    fmt::print("loopback: one TCP stream of 32 KiB writes: {:.1f} MB/s\n", static_cast<double>(got) / wall / 1e6);
    ::close(s);
    ::close(c);
    ::close(ln);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::stod(argv[1]) : 5.0;
    int sessions = argc > 2 ? std::stoi(argv[2]) : 1000;
    fmt::print("relay: {}\n", binary("iqrelay"));
    loopbackRun(std::min(seconds, 2.0));
    for (int n : {1, 10, 100}) throughputRun(n, seconds);
    memoryRun(sessions);
    return 0;
}
