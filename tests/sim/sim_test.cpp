// The simulated librtlsdr itself: enumeration, settings, the read's contract (blocking, pace,
// cancel, failures) and the signal (noise, carriers and on-off-keyed pulses where they belong).

#include "sim/sim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <map>
#include <numbers>
#include <numeric>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Each test starts and ends with a reset simulator; a test that closes dev itself must set it back
// to nullptr, as CarrierAtItsOffset does, or TearDown would close it a second time.
class Sim : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override {
        if (dev) {
            EXPECT_EQ(rtlsdr_close(dev), 0);
        }
        // Every handle opened during the test must be closed by now.
        EXPECT_EQ(sim::openHandles(), 0);
        sim::reset();
    }

    // configure comes before open, so the settings given here apply to the device that is opened.
    void openDev(const sim::Config& c = {}) {
        sim::configure(c);
        ASSERT_EQ(rtlsdr_open(&dev, 0), 0);
    }

    // Reads `count` buffers through rtlsdr_read_async, cancelling from the callback.
    struct Capture {
        std::vector<std::vector<std::uint8_t>> bufs;
        std::size_t want = 0;
        rtlsdr_dev_t* dev = nullptr;
    };
    // Buffers that arrive after the wanted count are ignored, since the cancel may not stop
    // delivery at once; the cancel is issued once, when the count is reached.
    static void collect(unsigned char* buf, std::uint32_t len, void* ctx) {
        auto* c = static_cast<Capture*>(ctx);
        if (c->bufs.size() >= c->want) return;
        c->bufs.emplace_back(buf, buf + len);
        if (c->bufs.size() == c->want) {
            EXPECT_EQ(rtlsdr_cancel_async(c->dev), 0);
        }
    }
    std::vector<std::vector<std::uint8_t>> read(std::size_t count, std::uint32_t len, int* status = nullptr) {
        Capture c{{}, count, dev};
        // Asks for 4 buffers of len bytes. The call blocks until collect cancels it or the
        // simulator reports a failure; rc is then checked against 0, unless the caller asked for
        // the status.
        int rc = rtlsdr_read_async(dev, &Sim::collect, &c, 4, len);
        if (status) {
            *status = rc;
        } else {
            EXPECT_EQ(rc, 0);
        }
        return std::move(c.bufs);
    }
    // The samples of several buffers as complex values around 127.5.
    static std::vector<std::complex<double>> iq(const std::vector<std::vector<std::uint8_t>>& bufs) {
        std::vector<std::complex<double>> out;
        for (const auto& b : bufs) {
            for (std::size_t i = 0; i + 1 < b.size(); i += 2) out.emplace_back(b[i] - 127.5, b[i + 1] - 127.5);
        }
        return out;
    }

    rtlsdr_dev_t* dev = nullptr;
};

TEST_F(Sim, DefaultDongle) {
    EXPECT_EQ(rtlsdr_get_device_count(), 1u);
    EXPECT_STREQ(rtlsdr_get_device_name(0), "Generic RTL2832U OEM");
    // An index with no device gives an empty name, and an error from the USB strings call.
    EXPECT_STREQ(rtlsdr_get_device_name(1), "");
    char m[256], p[256], s[256];
    EXPECT_EQ(rtlsdr_get_device_usb_strings(0, m, p, s), 0);
    EXPECT_STREQ(s, "00000001");
    EXPECT_NE(rtlsdr_get_device_usb_strings(1, m, p, s), 0);
    EXPECT_EQ(rtlsdr_get_index_by_serial("00000001"), 0);
    EXPECT_LT(rtlsdr_get_index_by_serial("nope"), 0);

    openDev();
    EXPECT_EQ(rtlsdr_get_tuner_type(dev), RTLSDR_TUNER_R820T);
    // A null array returns only the count: 29 gains from 0 to 496.
    int n = rtlsdr_get_tuner_gains(dev, nullptr);
    ASSERT_EQ(n, 29);
    std::vector<int> gains(29);
    EXPECT_EQ(rtlsdr_get_tuner_gains(dev, gains.data()), 29);
    EXPECT_EQ(gains.front(), 0);
    EXPECT_EQ(gains.back(), 496);
    // One process, one user per dongle.
    rtlsdr_dev_t* second = nullptr;
    // A second open of the same index fails while dev is open; second stays unset, so the handle
    // count is unaffected.
    EXPECT_NE(rtlsdr_open(&second, 0), 0);
}

TEST_F(Sim, SettingsAreStoredAndReadBack) {
    openDev();
    EXPECT_EQ(rtlsdr_set_center_freq(dev, 100'000'000), 0);
    EXPECT_EQ(rtlsdr_set_sample_rate(dev, 2'048'000), 0);
    EXPECT_EQ(rtlsdr_set_tuner_gain_mode(dev, 1), 0);
    EXPECT_EQ(rtlsdr_set_tuner_gain(dev, 297), 0);
    EXPECT_EQ(rtlsdr_set_freq_correction(dev, -12), 0);
    EXPECT_EQ(rtlsdr_set_agc_mode(dev, 1), 0);
    EXPECT_EQ(rtlsdr_set_direct_sampling(dev, 2), 0);
    EXPECT_EQ(rtlsdr_set_offset_tuning(dev, 1), 0);
    EXPECT_EQ(rtlsdr_set_bias_tee(dev, 1), 0);
    // The RTL crystal takes the new value, while a tuner value of 0 leaves the tuner crystal
    // reading 28,800,000.
    EXPECT_EQ(rtlsdr_set_xtal_freq(dev, 28'800'100, 0), 0);
    EXPECT_EQ(rtlsdr_set_tuner_if_gain(dev, 3, 60), 0);
    EXPECT_EQ(rtlsdr_get_center_freq(dev), 100'000'000u);
    EXPECT_EQ(rtlsdr_get_sample_rate(dev), 2'048'000u);
    EXPECT_EQ(rtlsdr_get_tuner_gain(dev), 297);
    EXPECT_EQ(rtlsdr_get_freq_correction(dev), -12);
    EXPECT_EQ(rtlsdr_get_direct_sampling(dev), 2);
    EXPECT_EQ(rtlsdr_get_offset_tuning(dev), 1);
    std::uint32_t rtl = 0, tuner = 0;
    EXPECT_EQ(rtlsdr_get_xtal_freq(dev, &rtl, &tuner), 0);
    EXPECT_EQ(rtl, 28'800'100u);
    EXPECT_EQ(tuner, 28'800'000u);

    // sim::settings exposes values that have no getter: gain mode, AGC, bias tee and IF gains per
    // stage.
    auto s = sim::settings(0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->gainMode, 1);
    EXPECT_EQ(s->agc, 1);
    EXPECT_EQ(s->biasTee, 1);
    EXPECT_EQ(s->ifGains, (std::map<int, int>{{3, 60}}));

    // librtlsdr's own refusals.
    EXPECT_EQ(rtlsdr_set_sample_rate(dev, 500'000), -EINVAL);
    // 500 kS/s is refused with -EINVAL, and setting the same correction again returns -2; neither
    // refusal changes the stored rate.
    EXPECT_EQ(rtlsdr_set_freq_correction(dev, -12), -2);
    EXPECT_EQ(rtlsdr_get_sample_rate(dev), 2'048'000u);

    // Injected failures leave the setting alone.
    auto c = sim::config();
    // Failures are keyed by function name: the call returns the given code and leaves the stored
    // value alone, but it is still logged with its arguments.
    c.fail.calls["rtlsdr_set_center_freq"] = -9;
    sim::configure(c);
    EXPECT_EQ(rtlsdr_set_center_freq(dev, 1), -9);
    EXPECT_EQ(rtlsdr_get_center_freq(dev), 100'000'000u);
    auto calls = sim::calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().fn, "rtlsdr_set_center_freq");
    EXPECT_EQ(calls.front().args, (std::vector<std::int64_t>{1}));
}

TEST_F(Sim, ReadContract) {
    sim::Config c;
    c.fast = true;
    openDev(c);
    // Buffer lengths as librtlsdr takes them: 0 or not a multiple of 512 means 16*32*512.
    for (std::uint32_t len : {0u, 1000u}) {
        // A length of 0, or one that is not a multiple of 512 such as 1000, gives 16*32*512 =
        // 262,144 bytes per buffer.
        auto bufs = read(2, len);
        ASSERT_EQ(bufs.size(), 2u);
        EXPECT_EQ(bufs[0].size(), 262'144u);
    }
    EXPECT_EQ(read(3, 512)[2].size(), 512u);

    // A cancel with no read running is refused and forgotten.
    EXPECT_EQ(rtlsdr_cancel_async(dev), -2);
    // The refused cancel is not remembered: the next read still delivers its buffer instead of
    // ending at once.
    EXPECT_EQ(read(1, 512).size(), 1u);

    // A second read on the handle while one runs is refused.
    std::atomic<bool> inRead{false};
    // This read's callback only raises the flag and never cancels, so only the main thread's
    // cancel can end it.
    std::thread t([&] {
        (void)rtlsdr_read_async(
            dev, [](unsigned char*, std::uint32_t, void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); },
            &inRead, 4, 512);
    });
    while (!inRead.load()) std::this_thread::sleep_for(1ms);
    // The second read is refused with -2 before it starts, so its null context is never used.
    EXPECT_EQ(rtlsdr_read_async(dev, &Sim::collect, nullptr, 4, 512), -2);
    EXPECT_EQ(rtlsdr_cancel_async(dev), 0);
    t.join();

    // Failures: at once, then after some buffers.
    c.fail.read = -4;
    // With only fail.read set, the read fails with -4 before any buffer arrives; adding readAfter
    // = 3 delivers three buffers and then the -4.
    sim::configure(c);
    int status = 0;
    EXPECT_TRUE(read(5, 512, &status).empty());
    EXPECT_EQ(status, -4);
    c.fail.readAfter = 3;
    sim::configure(c);
    EXPECT_EQ(read(5, 512, &status).size(), 3u);
    EXPECT_EQ(status, -4);
}

TEST_F(Sim, RealTimePace) {
    openDev();
    ASSERT_EQ(rtlsdr_set_sample_rate(dev, 250'000), 0);
    auto start = std::chrono::steady_clock::now();
    // 10 buffers of 8192 samples at 250000 per second: 327.68 ms of signal.
    auto bufs = read(10, 16384);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(bufs.size(), 10u);
    // 10 buffers of 16384 bytes make 81,920 samples, 327.68 ms at 250 kS/s; without fast mode the
    // read cannot finish sooner than about that.
    EXPECT_GE(took, 320ms);
}

TEST_F(Sim, StampAndTestMode) {
    sim::Config c;
    c.fast = true;
    c.stamp = true;
    openDev(c);
    auto bufs = read(3, 512);
    for (std::uint64_t i = 0; i < 3; ++i) {
        std::uint64_t seq;
        // With stamp on, the first 8 bytes of each buffer hold its sequence number in host byte
        // order, counting from 0 after the open.
        std::memcpy(&seq, bufs[i].data(), 8);
        EXPECT_EQ(seq, i);
    }
    c.stamp = false;
    sim::configure(c);
    ASSERT_EQ(rtlsdr_set_testmode(dev, 1), 0);
    bufs = read(2, 512);
    // In test mode each byte is the previous one plus 1, wrapping at 256; i/512 and i%512 carry
    // the check across the boundary between the two buffers.
    for (std::size_t i = 1; i < 1024; ++i) {
        EXPECT_EQ(static_cast<std::uint8_t>(bufs[i / 512][i % 512]),
                  static_cast<std::uint8_t>(bufs[(i - 1) / 512][(i - 1) % 512] + 1));
    }
}

TEST_F(Sim, NoiseOnlyOutOfBand) {
    sim::Config c;
    c.fast = true;
    sim::Transmitter tx;
    // 250 kS/s covers ±125 kHz around the centre, so a carrier 180 kHz away adds nothing but
    // noise.
    tx.freq = 434'100'000;  // 180 kHz off: outside 250 kS/s
    c.transmitters = {tx};
    openDev(c);
    ASSERT_EQ(rtlsdr_set_center_freq(dev, 433'920'000), 0);
    ASSERT_EQ(rtlsdr_set_sample_rate(dev, 250'000), 0);
    auto z = iq(read(8, 16384));
    double sumI = 0, sumQ = 0, sq = 0, peak = 0;
    for (auto v : z) {
        sumI += v.real();
        sumQ += v.imag();
        sq += v.real() * v.real() + v.imag() * v.imag();
        peak = std::max(peak, std::abs(v));
    }
    const double n = static_cast<double>(z.size());
    EXPECT_NEAR(sumI / n, 0.0, 0.1);
    EXPECT_NEAR(sumQ / n, 0.0, 0.1);
    // sq/(2n) is the mean power per component, so its root is the noise sigma, about 2; a peak
    // under 15 rules out any carrier.
    EXPECT_NEAR(std::sqrt(sq / (2 * n)), 2.0, 0.3);  // sigma per component
    EXPECT_LT(peak, 15.0);
}

TEST_F(Sim, CarrierAtItsOffset) {
    struct Case {
        const char* name;
        std::uint64_t txFreq;
        std::uint32_t centre, rate;
    };
    const Case cases[] = {
        {"+30 kHz at 250 kS/s", 433'950'000, 433'920'000, 250'000},
        {"-60 kHz at 250 kS/s", 433'860'000, 433'920'000, 250'000},
        {"+400 kHz at 2.048 MS/s", 100'400'000, 100'000'000, 2'048'000},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        sim::Config c;
        c.fast = true;
        sim::Transmitter tx;
        tx.freq = k.txFreq;
        tx.amplitude = 60;
        c.transmitters = {tx};
        openDev(c);
        ASSERT_EQ(rtlsdr_set_center_freq(dev, k.centre), 0);
        ASSERT_EQ(rtlsdr_set_sample_rate(dev, k.rate), 0);
        auto bufs = read(6, 16384);
        auto z = iq(bufs);
        // Expected phase step per sample: for +30 kHz at 250 kS/s it is 2π·0.12 ≈ 0.754 rad, for
        // -60 kHz ≈ -1.508, and for +400 kHz at 2.048 MS/s ≈ 1.227.
        const double want = 2 * std::numbers::pi * (static_cast<double>(k.txFreq) - k.centre) / k.rate;
        double sum = 0, amp = 0, worst = 0;
        for (std::size_t i = 1; i < z.size(); ++i) {
            // The argument of z[i]·conj(z[i-1]) is the phase advance from one sample to the next,
            // in (-π, π].
            double step = std::arg(z[i] * std::conj(z[i - 1]));
            sum += step;
            worst = std::max(worst, std::abs(step - want));  // buffer edges included: no phase jump
        }
        for (auto v : z) amp += std::abs(v);
        EXPECT_NEAR(sum / static_cast<double>(z.size() - 1), want, 0.002);
        // The worst single step stays within 0.4 rad of the expected one, which would fail on a
        // phase jump at a buffer edge.
        EXPECT_LT(worst, 0.4);
        EXPECT_NEAR(amp / static_cast<double>(z.size()), 60.0, 1.5);
        // dev is closed and cleared here so that the next case's openDev and TearDown do not act
        // on a closed handle.
        EXPECT_EQ(rtlsdr_close(dev), 0);
        dev = nullptr;
    }
}

TEST_F(Sim, OOKPulses) {
    sim::Config c;
    c.fast = true;
    sim::Transmitter tx;
    tx.freq = 433'950'000;
    tx.ook = true;  // a5c3f0, 400/800 us, 3 rows 3000 us apart
    // 10,000 us of silence before the first pulse is 2,500 samples at 250 kS/s.
    tx.startUs = 10'000;
    c.transmitters = {tx};
    openDev(c);
    ASSERT_EQ(rtlsdr_set_center_freq(dev, 433'920'000), 0);
    ASSERT_EQ(rtlsdr_set_sample_rate(dev, 250'000), 0);
    // 20 buffers of 8192 samples: 655 ms, one whole message.
    auto z = iq(read(20, 16384));

    // The received signal as runs of on and off samples; 20 buffers of 8192 samples are 655.36 ms.
    struct Run {
        bool on;
        double us;  // 4 us per sample
    };
    std::vector<Run> runs;
    for (const auto& v : z) {
        // The threshold of 30 is far above the noise, whose sigma is about 2.
        bool on = std::abs(v) > 30;
        if (runs.empty() || runs.back().on != on) runs.push_back({on, 0});
        // One sample lasts 1/250,000 s, so each one adds 4 us to the current run.
        runs.back().us += 4;
    }
    ASSERT_GE(runs.size(), 2u);
    ASSERT_FALSE(runs.front().on);
    // The tolerance of 4 us allows one sample of error at each edge of a run.
    EXPECT_NEAR(runs.front().us, 10'000, 4);

    // hexBits expands hex into bits, most significant first, as the Environment test shows ("a5"
    // becomes 10100101).
    const auto bits = *sim::hexBits("a5c3f0");
    // Run 0 is the leading silence; each bit then takes an on-run and the off-run after it, so r
    // advances by 2 per bit.
    std::size_t r = 1;
    for (int row = 0; row < 3; ++row) {
        for (std::size_t b = 0; b < bits.size(); ++b) {
            SCOPED_TRACE(testing::Message() << "row " << row << " bit " << b);
            ASSERT_LT(r + 1, runs.size());
            ASSERT_TRUE(runs[r].on);
            EXPECT_NEAR(runs[r].us, bits[b] ? 400 : 800, 4);
            // Inside a row the gap complements the pulse, so every bit spans 1,200 us; rows are
            // 3,000 us apart, and the last bit's gap is not checked because it merges into the
            // closing silence.
            double gap = b + 1 < bits.size() ? (bits[b] ? 800 : 400) : (row < 2 ? 3000 : -1);
            if (gap > 0) {
                EXPECT_NEAR(runs[r + 1].us, gap, 4);
            }
            r += 2;
        }
    }
    // Then silence for the rest of the period.
    EXPECT_EQ(r, runs.size());
    // With r equal to the run count there is exactly one final off-run and no stray pulse after
    // the third row.
    EXPECT_FALSE(runs.back().on);
}

TEST_F(Sim, Environment) {
    using Env = std::map<std::string, std::string>;
    // configFromEnv reads variables through a lookup that returns nullptr when a variable is
    // unset; here the lookup is backed by a map.
    auto parse = [](const Env& env, std::string* error) {
        return sim::configFromEnv(
            [&env](const char* name) -> const char* {
                auto it = env.find(name);
                return it == env.end() ? nullptr : it->second.c_str();
            },
            error);
    };
    std::string error;
    // An empty environment gives one device, real-time pace and no transmitters.
    auto c = parse({}, &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->devices.size(), 1u);
    EXPECT_FALSE(c->fast);
    EXPECT_TRUE(c->transmitters.empty());

    c = parse({{"IQRELAY_SIM_DEVICES", "2"},
               {"IQRELAY_SIM_SERIALS", "abc"},
               {"IQRELAY_SIM_NAME", "Sim"},
               {"IQRELAY_SIM_TUNER", "1"},
               {"IQRELAY_SIM_GAINS", ""},
               {"IQRELAY_SIM_TX", "433.92M:ook:a5:amp=80:short=300;100.1M"},
               {"IQRELAY_SIM_FAST", "1"},
               {"IQRELAY_SIM_FAIL_OPEN", "-3"},
               {"IQRELAY_SIM_READ_FAIL_AFTER", "5"},
               {"IQRELAY_SIM_FAIL", "rtlsdr_set_tuner_gain=-1,rtlsdr_set_bias_tee=-7"}},
              &error);
    ASSERT_TRUE(c) << error;
    ASSERT_EQ(c->devices.size(), 2u);
    EXPECT_EQ(c->devices[0].serial, "abc");
    // Only one serial is given, so the second device falls back to "00000002"; the name applies to
    // both devices.
    EXPECT_EQ(c->devices[1].serial, "00000002");
    EXPECT_EQ(c->devices[1].name, "Sim");
    EXPECT_EQ(c->devices[0].tunerType, 1);
    // An empty IQRELAY_SIM_GAINS gives a device with no gains, not an error.
    EXPECT_TRUE(c->devices[0].gains.empty());
    ASSERT_EQ(c->transmitters.size(), 2u);
    EXPECT_EQ(c->transmitters[0].freq, 433'920'000u);
    EXPECT_TRUE(c->transmitters[0].ook);
    EXPECT_EQ(c->transmitters[0].bits, (std::vector<bool>{1, 0, 1, 0, 0, 1, 0, 1}));
    EXPECT_EQ(c->transmitters[0].amplitude, 80);
    EXPECT_EQ(c->transmitters[0].shortUs, 300u);
    EXPECT_EQ(c->transmitters[1].freq, 100'100'000u);
    EXPECT_FALSE(c->transmitters[1].ook);
    EXPECT_TRUE(c->fast);
    EXPECT_EQ(c->fail.open, -3);
    // fail.read comes out as -1 although no read error code was given, only
    // IQRELAY_SIM_READ_FAIL_AFTER.
    EXPECT_EQ(c->fail.read, -1);
    EXPECT_EQ(c->fail.readAfter, 5u);
    EXPECT_EQ(c->fail.calls, (std::map<std::string, int>{{"rtlsdr_set_tuner_gain", -1}, {"rtlsdr_set_bias_tee", -7}}));

    // Each bad value must fail, with an error that starts with the given prefix.
    const std::pair<Env, std::string> bad[] = {
        {{{"IQRELAY_SIM_DEVICES", "x"}}, "IQRELAY_SIM_DEVICES"},
        {{{"IQRELAY_SIM_TX", "433.92M:bogus"}}, "IQRELAY_SIM_TX: unknown word \"bogus\""},
        {{{"IQRELAY_SIM_TX", "fast"}}, "IQRELAY_SIM_TX: bad frequency \"fast\""},
        {{{"IQRELAY_SIM_TX", "1M:ook:xyz"}}, "IQRELAY_SIM_TX: bad code \"xyz\""},
        {{{"IQRELAY_SIM_GAINS", "1,,2"}}, "IQRELAY_SIM_GAINS"},
        {{{"IQRELAY_SIM_FAIL", "set_gain=-1"}}, "IQRELAY_SIM_FAIL"},
        {{{"IQRELAY_SIM_FAST", "maybe"}}, "IQRELAY_SIM_FAST"},
    };
    for (const auto& [env, want] : bad) {
        SCOPED_TRACE(want);
        error.clear();
        EXPECT_FALSE(parse(env, &error));
        // rfind at position 0 succeeds only when the error starts with want.
        EXPECT_EQ(error.rfind(want, 0), 0u) << error;
    }
}

TEST_F(Sim, CallLogFromManyThreads) {
    openDev();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 100; ++i) (void)rtlsdr_set_tuner_gain(dev, t * 1000 + i);
        });
    }
    for (auto& t : threads) t.join();
    std::map<std::int64_t, int> seen;
    for (const auto& c : sim::calls()) {
        if (c.fn == "rtlsdr_set_tuner_gain") ++seen[c.args.at(0)];
    }
    // 4 threads set 100 distinct gains each; 400 distinct logged values show that no concurrent
    // call was lost from the log.
    EXPECT_EQ(seen.size(), 400u);
}

}  // namespace
