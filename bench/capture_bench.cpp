// What the capture path costs: how many 16 KiB sample blocks per second the sample callback
// moves into a drained queue, and the CPU per block; and the simulated dongle's own CPU share
// in real time at 2.048 MS/s. Runs on the simulated librtlsdr; prints one line per figure.
// Usage: capture_bench [milliseconds per figure, default 3000] [--kv]
// With --kv it measures only what relay_bench tabulates and prints "name = value" lines.

#include "rtlsdr/rtlsdr.hpp"
#include "sim/sim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t blockLen = 16384;

// Adds user and system CPU for the whole process, so it covers the simulator's threads, the
// stopper and the consumer as well as main. Only the difference between two calls means anything:
// the CPU spent in that interval.
double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Wall seconds and process CPU seconds over one run, and the buffer count the simulator reports
// for that run. Per-block figures are cpu / buffers.
struct Measure {
    double wall = 0, cpu = 0;
    std::uint64_t buffers = 0;
};

// The simulator alone: rtlsdr_read_async with a callback that does nothing.
Measure simAlone(const sim::Config& cfg, std::uint32_t rate, std::uint32_t centre, std::chrono::milliseconds run) {
    // Each run configures the simulator again, so the fast and real-time runs below can follow one
    // another in one process.
    sim::configure(cfg);
    rtlsdr_dev_t* dev = nullptr;
    if (rtlsdr_open(&dev, 0) != 0) std::abort();
    rtlsdr_set_sample_rate(dev, rate);
    rtlsdr_set_center_freq(dev, centre);
    // rtlsdr_read_async blocks its caller until cancelled, so a second thread ends the run. It
    // retries every millisecond while cancel fails, which covers a cancel that arrives before the
    // read loop is running.
    std::thread stopper([&] {
        std::this_thread::sleep_for(run);
        while (rtlsdr_cancel_async(dev) != 0) std::this_thread::sleep_for(1ms);
    });
    auto c0 = cpuSeconds();
    auto t0 = Clock::now();
    // 15 buffers of blockLen each. The callback does nothing, so the CPU measured here is the
    // simulator's alone and becomes the baseline subtracted below.
    rtlsdr_read_async(dev, [](unsigned char*, std::uint32_t, void*) {}, nullptr, 15, blockLen);
    Measure m;
    m.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    m.cpu = cpuSeconds() - c0;
    m.buffers = sim::buffersDelivered();
    stopper.join();
    rtlsdr_close(dev);
    return m;
}

// Counts each block it takes and ends when take yields nothing. A relaxed increment is enough
// because the count is read only after the consumer thread has been joined.
boost::asio::awaitable<void> drain(std::shared_ptr<rtlsdr::SampleQueue> q, std::atomic<std::uint64_t>* taken) {
    while (auto b = co_await q->take()) taken->fetch_add(1, std::memory_order_relaxed);
}

// The whole capture path: simulator, sample callback, queue, and a consumer coroutine (or none:
// then the queue stays full and every block is copied and dropped, the callback's cost alone).
Measure capture(const sim::Config& cfg, std::uint32_t rate, std::chrono::milliseconds run, std::uint64_t& taken,
                bool consume = true) {
    sim::configure(cfg);
    auto d = rtlsdr::Open(0);
    if (!d) std::abort();
    auto dev = *d;
    (void)dev->SetSampleRate(rate);
    // The clocks start before ReadAsync, so setting up the stream is counted in both wall and CPU
    // time.
    auto c0 = cpuSeconds();
    auto t0 = Clock::now();
    auto q = dev->ReadAsync(15, blockLen);
    if (!q) std::abort();
    std::atomic<std::uint64_t> n{0};
    boost::asio::io_context ioc;
    // When consume is false no coroutine is spawned. ioc.run then has no work and returns at once,
    // the queue is never taken from, and every block goes through the callback's copy-and-drop
    // path.
    if (consume) boost::asio::co_spawn(ioc, drain(*q, &n), [](std::exception_ptr) {});
    std::thread consumer([&] { ioc.run(); });
    std::this_thread::sleep_for(run);
    (void)dev->Close();
    consumer.join();
    Measure m;
    m.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    m.cpu = cpuSeconds() - c0;
    m.buffers = sim::buffersDelivered();
    // Read only after join, so the consumer has made its last increment.
    taken = n.load();
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    // The first argument is milliseconds per figure. A non-numeric argument makes atoi return 0,
    // which gives zero-length runs.
    auto run = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 3000);
    // --kv is recognised only as the second argument, after the milliseconds.
    bool kv = argc > 2 && std::string(argv[2]) == "--kv";

    sim::Config fast;
    fast.fast = true;
    // The simulator-alone baseline is measured first. Later figures subtract its CPU per buffer to
    // give the cost of the capture path alone: for example 12 µs per block in all minus 9 µs for
    // the simulator is 3 µs beyond it.
    auto alone = simAlone(fast, 2'048'000, 100'000'000, run);
    if (kv) {
        std::uint64_t taken = 0;
        // Microseconds per buffer: 0.9 s of CPU over 300000 buffers is 3 µs.
        auto simPerBlock = alone.cpu / static_cast<double>(alone.buffers) * 1e6;
        auto cap = capture(fast, 2'048'000, run, taken);
        auto perBlock = cap.cpu / static_cast<double>(cap.buffers) * 1e6;
        // The rate uses the blocks the consumer actually took, not the ones delivered, so blocks
        // dropped at a full queue do not count.
        std::printf("capture_blocks_per_s = %.1f\n", static_cast<double>(taken) / cap.wall);
        std::printf("capture_cpu_us_per_block = %.3f\n", perBlock);
        std::printf("capture_cpu_us_beyond_sim = %.3f\n", perBlock - simPerBlock);
        // A default Config runs the simulator in real time rather than fast. The CPU share is 100
        // × cpu / wall: for example 0.06 s over 3 s is 2 % of one core.
        cap = capture(sim::Config{}, 2'048'000, run, taken);
        std::printf("capture_realtime_cpu_pct = %.3f\n", 100 * cap.cpu / cap.wall);
        return 0;
    }
    std::printf("sim alone, fast, noise: %.0f buffers/s, %.2f us CPU per buffer\n", static_cast<double>(alone.buffers) / alone.wall,
                alone.cpu / static_cast<double>(alone.buffers) * 1e6);

    std::uint64_t taken = 0;
    auto cap = capture(fast, 2'048'000, run, taken);
    double perBlock = cap.cpu / static_cast<double>(cap.buffers) * 1e6;
    // The dropped share is (delivered − taken) / delivered: 1000 delivered and 950 taken gives 5.0
    // %.
    std::printf("capture path, fast: %.0f blocks/s delivered, %.0f blocks/s taken by the consumer (%.1f%% dropped), "
                "%.2f us CPU per block in all, %.2f us beyond the simulator\n",
                static_cast<double>(cap.buffers) / cap.wall, static_cast<double>(taken) / cap.wall,
                100.0 * static_cast<double>(cap.buffers - taken) / static_cast<double>(cap.buffers), perBlock,
                perBlock - alone.cpu / static_cast<double>(alone.buffers) * 1e6);

    // No consumer this time: the queue fills and stays full, so this isolates the callback's
    // copy-and-drop cost per block.
    cap = capture(fast, 2'048'000, run, taken, false);
    std::printf("sample callback alone, fast, queue full (copy and drop): %.0f blocks/s, %.2f us CPU per block "
                "beyond the simulator\n",
                static_cast<double>(cap.buffers) / cap.wall,
                cap.cpu / static_cast<double>(cap.buffers) * 1e6 - alone.cpu / static_cast<double>(alone.buffers) * 1e6);

    sim::Config realTime;
    auto rt = simAlone(realTime, 2'048'000, 100'000'000, run);
    std::printf("sim alone, real time 2.048 MS/s, noise: %.0f buffers/s, CPU %.2f%% of one core\n", static_cast<double>(rt.buffers) / rt.wall,
                100 * rt.cpu / rt.wall);

    // One transmitter 300 kHz above the 100 MHz centre. That is inside the ±1.024 MHz band a 2.048
    // MS/s stream covers, so the simulator has a carrier to generate.
    sim::Config carrier;
    sim::Transmitter tx;
    tx.freq = 100'300'000;
    carrier.transmitters = {tx};
    rt = simAlone(carrier, 2'048'000, 100'000'000, run);
    std::printf("sim alone, real time 2.048 MS/s, carrier in band: CPU %.2f%% of one core\n", 100 * rt.cpu / rt.wall);

    // The full capture path against the real-time simulator. Here taken should match delivered
    // when the consumer keeps up.
    cap = capture(realTime, 2'048'000, run, taken);
    std::printf("capture path, real time 2.048 MS/s: %llu of %llu blocks taken, CPU %.2f%% of one core\n",
                static_cast<unsigned long long>(taken), static_cast<unsigned long long>(cap.buffers),
                100 * cap.cpu / cap.wall);
    return 0;
}
