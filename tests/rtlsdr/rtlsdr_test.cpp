// The dongle package over the simulated librtlsdr: enumeration, settings and their argument
// conversions, the registry, and the capture (queue, cancel, close) under concurrency.

#include "rtlsdr/rtlsdr.hpp"
#include "sim/sim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Buffer length handed to every ReadAsync; the capture tests check that each delivered block has
// exactly this many bytes, so the library's length reaches the queue unchanged.
constexpr std::int64_t blockLen = 16384;

// Polls `pred` until it holds or `limit` passes (a bound for hangs, not a timing assertion).
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    // The deadline is fixed once, and the predicate is tested before any sleep, so a condition
    // that already holds returns true at once. Otherwise it polls every millisecond and gives up
    // only after `limit`, so a failed wait reports as false rather than hanging the test.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Reads the block's first eight bytes as a little-endian integer: byte 0 is least significant. For
// example, bytes 05 01 00 00 00 00 00 00 give 0x105 = 261. With the simulator's stamp option, the
// tests expect this to equal the block's index since the capture began.
std::uint64_t seqOf(const rtlsdr::SampleBlock& b) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b.at(static_cast<std::size_t>(i));
    return v;
}

// Non-blocking drain: it keeps calling tryTake until that yields nothing, so the result holds only
// what was queued at that moment. The capture tests call it after the queue is closed, when
// nothing more can arrive.
std::vector<rtlsdr::SampleBlock> takeAll(rtlsdr::SampleQueue& q) {
    std::vector<rtlsdr::SampleBlock> out;
    while (auto b = q.tryTake()) out.push_back(std::move(*b));
    return out;
}

// The handle behind a Device, learnt from the call log of one setter.
const rtlsdr_dev* handleOf(rtlsdr::Device& d) {
    // ResetBuffer takes no arguments, so its logged call carries only the handle. It also adds one
    // entry to the call log, which countCalls will see. If the log is empty, nullptr comes back.
    EXPECT_TRUE(d.ResetBuffer());
    auto calls = sim::calls();
    return calls.empty() ? nullptr : calls.back().dev;
}

// Counts over the whole call log as it stands. Each match adds the bool as 0 or 1.
int countCalls(const std::string& fn) {
    int n = 0;
    for (const auto& c : sim::calls()) n += c.fn == fn;
    return n;
}

// Every test starts from a fresh simulator, and must close or drop each Device it opened, or
// TearDown fails it.
class Rtlsdr : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override {
        EXPECT_EQ(sim::openHandles(), 0) << "a test left a handle open";
        sim::reset();
    }

    // On failure it records a non-fatal failure with the error text and returns nullptr, so
    // callers still ASSERT_TRUE on the result before using it.
    std::shared_ptr<rtlsdr::Device> open(std::uint32_t index = 0) {
        auto d = rtlsdr::Open(index);
        EXPECT_TRUE(d) << (d ? "" : d.error().text);
        return d ? *d : nullptr;
    }

    // Starts from a default sim::Config each time, so a call replaces every earlier setting rather
    // than adding to it. For example, Enumeration's second call leaves one default device with an
    // empty serial. The tests that edit devices[0] without adding one rely on the default having a
    // device.
    static void configure(const std::function<void(sim::Config&)>& edit) {
        sim::Config c;
        edit(c);
        sim::configure(c);
    }
};

// A consumer coroutine on its own io_context thread, as the agent's streaming task drains.
struct Consumer {
    // `taken` is the only field read while the consumer runs, hence atomic. seqs, lengths and
    // ended are written on the consumer thread and read by the test only after join.
    boost::asio::io_context ioc;
    std::atomic<std::size_t> taken{0};
    std::vector<std::uint64_t> seqs;  // read after join
    std::vector<std::size_t> lengths;
    bool ended = false;
    std::thread th;

    // Takes blocks until take() yields an empty result, which ends the loop and sets `ended`. Each
    // block's stamp and length are recorded in arrival order, so the test can check order and
    // completeness afterwards.
    static boost::asio::awaitable<void> drain(std::shared_ptr<rtlsdr::SampleQueue> q, Consumer* self) {
        for (;;) {
            auto b = co_await q->take();
            if (!b) break;
            self->seqs.push_back(seqOf(*b));
            self->lengths.push_back(b->size());
            self->taken.fetch_add(1);
        }
        self->ended = true;
    }

    void start(std::shared_ptr<rtlsdr::SampleQueue> q) {
        // The completion handler turns an exception escaping the coroutine into a test failure,
        // instead of losing it.
        boost::asio::co_spawn(ioc, drain(std::move(q), this), [](std::exception_ptr e) {
            if (e) ADD_FAILURE() << "consumer threw";
        });
        // run_for returns once the coroutine has finished and the context runs out of work, or
        // after 30 s at most, so a queue that never ends cannot hang the test forever.
        th = std::thread([this] { ioc.run_for(30s); });
    }
    void join() {
        if (th.joinable()) th.join();
    }
    // Joining here means an ASSERT that returns early never destroys a joinable std::thread, which
    // would call std::terminate.
    ~Consumer() { join(); }
};

TEST_F(Rtlsdr, Enumeration) {
    // 255 characters, to check that a long serial comes back whole.
    const std::string longSerial(255, 'S');
    configure([&](sim::Config& c) {
        c.devices = {sim::DeviceSpec{}, sim::DeviceSpec{}};
        c.devices[1].name = "Other dongle";
        c.devices[1].serial = longSerial;
    });
    EXPECT_EQ(rtlsdr::GetDeviceCount(), 2u);
    struct Case {
        std::uint32_t index;
        std::string name, serial;
    };
    // Device 0 keeps the simulator's default name and serial. Index 7 is past the two devices, so
    // both strings are empty.
    const Case cases[] = {{0, "Generic RTL2832U OEM", "00000001"}, {1, "Other dongle", longSerial}, {7, "", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(rtlsdr::GetDeviceName(c.index), c.name);
        EXPECT_EQ(rtlsdr::GetDeviceSerial(c.index), c.serial);
        // Only the serial buffer is asked for.
        auto last = sim::calls().back();
        EXPECT_EQ(last.fn, "rtlsdr_get_device_usb_strings");
        // The last logged call is the one GetDeviceSerial made, since it runs after GetDeviceName.
        EXPECT_EQ(last.args, (std::vector<std::int64_t>{c.index, 0, 0, 1}));
    }

    // A device whose serial is empty also yields "", the same as a missing device.
    configure([](sim::Config& c) {
        c.devices = {sim::DeviceSpec{}};
        c.devices[0].serial = "";
    });
    EXPECT_EQ(rtlsdr::GetDeviceSerial(0), "");

    // With no devices the count is 0, and name lookups for index 0 fall into the out-of-range
    // case.
    configure([](sim::Config& c) { c.devices.clear(); });
    EXPECT_EQ(rtlsdr::GetDeviceCount(), 0u);
    EXPECT_EQ(rtlsdr::GetDeviceName(0), "");
}

TEST_F(Rtlsdr, OpenFailures) {
    // Under the default config index 3 does not exist. The library's status, here -1, is put into
    // the error text as it is.
    auto d = rtlsdr::Open(3);  // no such dongle
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text, "rtlsdr_open failed: -1");

    // A forced open status is passed through unchanged in the text, and the failed open leaves no
    // handle behind.
    configure([](sim::Config& c) { c.fail.open = -3; });
    d = rtlsdr::Open(0);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text, "rtlsdr_open failed: -3");
    EXPECT_EQ(sim::openHandles(), 0);
}

TEST_F(Rtlsdr, RegistryFollowsOpenAndClose) {
    // Both a successful close and a failing one (-7) must take the handle out of the registry
    // first. A failing close still counts as closed.
    for (int closeStatus : {0, -7}) {
        SCOPED_TRACE(closeStatus);
        configure([&](sim::Config& c) { c.fail.close = closeStatus; });
        auto d = open();
        ASSERT_TRUE(d);
        const rtlsdr_dev* h = handleOf(*d);
        EXPECT_TRUE(rtlsdr::detail::registered(h));

        // It starts at -1, so 0 proves that the hook ran and saw the handle already unregistered,
        // while -1 would mean rtlsdr_close was never called.
        std::atomic<int> registeredAtClose{-1};
        sim::onCall([&](const sim::Call& c) {
            if (c.fn == "rtlsdr_close") registeredAtClose = rtlsdr::detail::registered(c.dev);
        });
        auto r = d->Close();
        EXPECT_EQ(registeredAtClose.load(), 0) << "rtlsdr_close ran while the handle was still registered";
        EXPECT_FALSE(rtlsdr::detail::registered(h));
        if (closeStatus == 0) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, "rtlsdr_close failed: -7");
        }
        EXPECT_EQ(sim::openHandles(), 0);

        // Closed at most once; the record takes nothing more.
        EXPECT_TRUE(d->Close());
        EXPECT_EQ(countCalls("rtlsdr_close"), 1);
        EXPECT_FALSE(d->SetCenterFreq(100'000'000));
        EXPECT_FALSE(d->ReadAsync(15, blockLen));
        EXPECT_EQ(countCalls("rtlsdr_close"), 1);
    }
}

// Dropping the last shared_ptr releases the handle and its registry entry without an explicit
// Close.
TEST_F(Rtlsdr, DroppedDeviceReleasesItsHandle) {
    auto d = open();
    ASSERT_TRUE(d);
    const rtlsdr_dev* h = handleOf(*d);
    d.reset();
    EXPECT_EQ(sim::openHandles(), 0);
    EXPECT_FALSE(rtlsdr::detail::registered(h));
}

TEST_F(Rtlsdr, SettersPassArgumentsAndReportStatus) {
    using Op = std::function<common::Result<void>(rtlsdr::Device&)>;
    struct Case {
        const char* name;
        Op op;
        const char* fn;
        std::vector<std::int64_t> args;
        const char* error;  // with status -5
    };
    // Values wider than 32 bits keep only their low 32 bits, and gain and frequency correction
    // reach the library as signed. For example, 4'294'967'295 is 0xFFFFFFFF and arrives as -1.
    // 0x1'0000'0190 keeps 0x190 = 400, and 0x2'0000'0002 keeps 2. The centre frequency is
    // unsigned, so 4'294'967'295 passes unchanged.
    const Case cases[] = {
        {"center freq", [](auto& d) { return d.SetCenterFreq(4'294'967'295u); }, "rtlsdr_set_center_freq",
         {4'294'967'295}, "set center freq: -5"},
        {"sample rate", [](auto& d) { return d.SetSampleRate(2'048'000); }, "rtlsdr_set_sample_rate", {2'048'000},
         "set sample rate: -5"},
        {"gain mode manual", [](auto& d) { return d.SetGainMode(true); }, "rtlsdr_set_tuner_gain_mode", {1},
         "set gain mode: -5"},
        {"gain mode auto", [](auto& d) { return d.SetGainMode(false); }, "rtlsdr_set_tuner_gain_mode", {0},
         "set gain mode: -5"},
        {"gain", [](auto& d) { return d.SetGain(496); }, "rtlsdr_set_tuner_gain", {496}, "set gain: -5"},
        {"gain low 32 bits", [](auto& d) { return d.SetGain(4'294'967'295); }, "rtlsdr_set_tuner_gain", {-1},
         "set gain: -5"},
        {"gain above 32 bits", [](auto& d) { return d.SetGain(0x1'0000'0190); }, "rtlsdr_set_tuner_gain", {400},
         "set gain: -5"},
        {"gain negative", [](auto& d) { return d.SetGain(-10); }, "rtlsdr_set_tuner_gain", {-10}, "set gain: -5"},
        {"freq correction", [](auto& d) { return d.SetFreqCorrection(4'294'967'295); },
         "rtlsdr_set_freq_correction", {-1}, "set freq correction: -5"},
        {"test mode", [](auto& d) { return d.SetTestMode(true); }, "rtlsdr_set_testmode", {1}, "set test mode: -5"},
        {"agc", [](auto& d) { return d.SetAGCMode(true); }, "rtlsdr_set_agc_mode", {1}, "set agc mode: -5"},
        {"agc off", [](auto& d) { return d.SetAGCMode(false); }, "rtlsdr_set_agc_mode", {0}, "set agc mode: -5"},
        {"direct sampling", [](auto& d) { return d.SetDirectSampling(0x2'0000'0002); },
         "rtlsdr_set_direct_sampling", {2}, "set direct sampling: -5"},
        {"offset tuning", [](auto& d) { return d.SetOffsetTuning(true); }, "rtlsdr_set_offset_tuning", {1},
         "set offset tuning: -5"},
        {"bias tee", [](auto& d) { return d.SetBiasTee(true); }, "rtlsdr_set_bias_tee", {1}, "set bias tee: -5"},
        {"bias tee off", [](auto& d) { return d.SetBiasTee(false); }, "rtlsdr_set_bias_tee", {0},
         "set bias tee: -5"},
        {"if gain: stage then gain", [](auto& d) { return d.SetTunerIFGain(6, 4'294'967'295); },
         "rtlsdr_set_tuner_if_gain", {6, -1}, "set tuner if gain: -5"},
        {"xtal: rtl then tuner", [](auto& d) { return d.SetXTALFreq(28'800'000, 0); }, "rtlsdr_set_xtal_freq",
         {28'800'000, 0}, "set xtal freq: -5"},
        {"xtal: tuner only", [](auto& d) { return d.SetXTALFreq(0, 16'000'000); }, "rtlsdr_set_xtal_freq",
         {0, 16'000'000}, "set xtal freq: -5"},
        {"reset buffer", [](auto& d) { return d.ResetBuffer(); }, "rtlsdr_reset_buffer", {}, "reset buffer: -5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh simulator for each case, so calls().back() is this case's call and the failure
        // map starts empty.
        sim::reset();
        auto d = open();
        ASSERT_TRUE(d);
        auto ok = c.op(*d);
        EXPECT_TRUE(ok) << (ok ? "" : ok.error().text);
        auto calls = sim::calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().fn, c.fn);
        EXPECT_EQ(calls.back().args, c.args);

        // The whole config is replaced, so only this case's function fails. The device is already
        // open, so the failure applies to the second call of the operation.
        configure([&](sim::Config& cfg) { cfg.fail.calls[c.fn] = -5; });
        auto failed = c.op(*d);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text, c.error);
        // The record stays usable after a failed setting.
        EXPECT_TRUE(d->SetCenterFreq(100'000'000) || std::string(c.fn) == "rtlsdr_set_center_freq");
        EXPECT_TRUE(d->Close());
    }
}

TEST_F(Rtlsdr, GettersPassValuesThrough) {
    configure([](sim::Config& c) { c.devices[0].tunerType = RTLSDR_TUNER_E4000; });
    auto d = open();
    ASSERT_TRUE(d);
    // A freshly opened device reports 0 for both centre frequency and sample rate, until something
    // sets them.
    EXPECT_EQ(d->GetCenterFreq(), 0u);
    EXPECT_EQ(d->GetSampleRate(), 0u);
    ASSERT_TRUE(d->SetCenterFreq(433'920'000));
    ASSERT_TRUE(d->SetSampleRate(250'000));
    ASSERT_TRUE(d->SetGain(-1));
    EXPECT_EQ(d->GetCenterFreq(), 433'920'000u);
    EXPECT_EQ(d->GetSampleRate(), 250'000u);
    // librtlsdr's tuner enum puts RTLSDR_TUNER_E4000 at 1, and the value is passed through as a
    // number.
    EXPECT_EQ(d->GetTunerType(), 1u);
    // A negative gain set earlier comes back unchanged.
    EXPECT_EQ(d->GetGain(), -1);
    EXPECT_TRUE(d->Close());
}

TEST_F(Rtlsdr, TunerGains) {
    struct Case {
        const char* name;
        std::vector<int> gains;
        std::optional<int> first, second;
        std::vector<std::int64_t> want;
        const char* error;
    };
    const std::vector<int> r820t = sim::r820tGains();
    const std::vector<std::int64_t> r820t64(r820t.begin(), r820t.end());
    // The overrides set the count returned by the library's first and second gain queries. A
    // negative first count yields an empty list with no error. A second count of 3 keeps the first
    // three R820T gains {0, 9, 14}. A second count of 50 still yields only the three stored gains.
    // Only a negative second count is reported as an error.
    const Case cases[] = {
        {"r820t", r820t, {}, {}, r820t64, nullptr},
        {"no gains", {}, {}, {}, {}, nullptr},
        {"first count negative", r820t, -4, {}, {}, nullptr},
        {"second count smaller", r820t, {}, 3, {0, 9, 14}, nullptr},
        {"second count larger than the first", {-10, 15, 40}, {}, 50, {-10, 15, 40}, nullptr},
        {"second count negative", r820t, {}, -3, {}, "get tuner gains: -3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure([&](sim::Config& cfg) {
            cfg.devices[0].gains = c.gains;
            cfg.fail.gainsFirstCount = c.first;
            cfg.fail.gainsSecondCount = c.second;
        });
        auto d = open();
        ASSERT_TRUE(d);
        auto g = d->GetTunerGains();
        if (c.error) {
            ASSERT_FALSE(g);
            EXPECT_EQ(g.error().text, c.error);
        } else {
            ASSERT_TRUE(g) << g.error().text;
            EXPECT_EQ(*g, c.want);
        }
        EXPECT_TRUE(d->Close());
    }
}

TEST_F(Rtlsdr, ReadAsyncArgumentsReachTheLibrary) {
    configure([](sim::Config& c) { c.fast = true; });
    auto d = open();
    ASSERT_TRUE(d);
    const rtlsdr_dev* h = handleOf(*d);
    // The count and length are one and three multiples of 2^32 above 15 and blockLen. Only their
    // low 32 bits, 15 and blockLen, must reach the library.
    auto q = d->ReadAsync(15 + (std::int64_t{1} << 32), blockLen + (std::int64_t{3} << 32));
    ASSERT_TRUE(q);
    // The read starts on another thread, so the test polls for its call before closing.
    ASSERT_TRUE(eventually([] { return countCalls("rtlsdr_read_async") == 1; }));
    EXPECT_TRUE(d->Close());
    for (const auto& c : sim::calls()) {
        if (c.fn != "rtlsdr_read_async") continue;
        EXPECT_EQ(c.dev, h);
        // The callback's context is the handle itself.
        EXPECT_EQ(c.args, (std::vector<std::int64_t>{static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(h)),
                                                     15, blockLen}));
    }
    // Close ends the capture, which closes the queue it returned.
    EXPECT_TRUE((*q)->isClosed());
}

TEST_F(Rtlsdr, SecondReadAsyncFailsAndTheFirstKeepsFlowing) {
    auto d = open();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->SetSampleRate(2'048'000));
    auto q1 = d->ReadAsync(15, blockLen);
    ASSERT_TRUE(q1);
    // The first capture is running once it has queued two blocks.
    ASSERT_TRUE(eventually([&] { return (*q1)->size() >= 2; }));

    auto q2 = d->ReadAsync(15, blockLen);
    ASSERT_FALSE(q2);
    EXPECT_EQ(q2.error().text, "async read already running");
    auto before = (*q1)->size();
    // Three more blocks after the refused second request show that the refusal did not disturb the
    // running read.
    EXPECT_TRUE(eventually([&] { return (*q1)->size() >= before + 3; })) << "the first capture stopped";
    EXPECT_EQ(countCalls("rtlsdr_read_async"), 1);

    // After a cancel the consumer gets what was queued, then the end.
    ASSERT_TRUE(d->CancelAsync());
    ASSERT_TRUE(eventually([&] { return (*q1)->isClosed(); }));
    auto blocks = takeAll(**q1);
    EXPECT_GE(blocks.size(), before + 3);
    EXPECT_TRUE((*q1)->isClosed());

    // A new capture gets a new queue; the old one stays closed and empty.
    ASSERT_TRUE(eventually([&] { return sim::readsRunning() == 0; }));
    auto q3 = d->ReadAsync(15, blockLen);
    ASSERT_TRUE(q3) << q3.error().text;
    EXPECT_NE(q3->get(), q1->get());
    EXPECT_TRUE(eventually([&] { return (*q3)->size() >= 1; }));
    EXPECT_TRUE((*q1)->isClosed());
    // The old queue was emptied by takeAll and receives nothing from the new capture.
    EXPECT_EQ((*q1)->size(), 0u);
    EXPECT_TRUE(d->Close());
    EXPECT_TRUE((*q3)->isClosed());
}

TEST_F(Rtlsdr, CancelWithoutCaptureCallsNothing) {
    auto d = open();
    ASSERT_TRUE(d);
    // With no capture running, CancelAsync succeeds without calling the library.
    EXPECT_TRUE(d->CancelAsync());
    EXPECT_EQ(countCalls("rtlsdr_cancel_async"), 0);

    configure([](sim::Config& c) { c.fail.read = -4; });  // a capture that ends at once
    auto q = d->ReadAsync(15, blockLen);
    ASSERT_TRUE(q);
    ASSERT_TRUE(eventually([&] { return (*q)->isClosed(); }));
    // A capture that has already ended on its own failure also needs no library cancel, so neither
    // this CancelAsync nor Close issues one.
    ASSERT_TRUE(eventually([&] { return sim::readsRunning() == 0; }));
    EXPECT_TRUE(d->CancelAsync());
    EXPECT_TRUE(d->Close());
    EXPECT_EQ(countCalls("rtlsdr_cancel_async"), 0);
}

// The cancel can land after the worker started but before the library's read runs, where
// librtlsdr refuses it. It must end the capture all the same. Real time, so that nothing but
// the cancel ends the read.
TEST_F(Rtlsdr, CancelRightAfterReadAsyncEndsTheCapture) {
    auto d = open();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->SetSampleRate(2'048'000));
    // Two hundred rounds, to land the cancel in the short window at different points. Each round
    // waits for the read to end before the next ReadAsync.
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        auto q = d->ReadAsync(15, blockLen);
        ASSERT_TRUE(q) << q.error().text;
        auto r = d->CancelAsync();
        EXPECT_TRUE(r) << r.error().text;
        ASSERT_TRUE(eventually([&] { return (*q)->isClosed(); }, 10s)) << "the cancel was lost";
        ASSERT_TRUE(eventually([&] { return sim::readsRunning() == 0; }));
    }
    EXPECT_TRUE(d->Close());
}

// Holds every rtlsdr_read_async at its entry, before the read runs (where librtlsdr refuses a
// cancel), until released: the window, made as wide as a test needs.
struct ReadGate {
    // `entered` tells the test that a read reached the hook. `open` releases it.
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    explicit ReadGate(std::function<void(const sim::Call&)> also = nullptr) {
        // The hook runs on the thread that calls rtlsdr_read_async, so the test thread stays free
        // while the read is held. `also` sees every call first, including rtlsdr_close. The wait
        // on `open` gives up after eventually's 20 s default, so a forgotten release cannot hang
        // the test.
        sim::onCall([this, also](const sim::Call& c) {
            if (also) also(c);
            if (c.fn != "rtlsdr_read_async") return;
            entered = true;
            (void)eventually([this] { return open.load(); });
        });
    }
    // Removing the hook keeps later calls from touching this destroyed gate, so the gate must
    // outlive every read it holds.
    ~ReadGate() { sim::onCall(nullptr); }
};

TEST_F(Rtlsdr, CancelRefusedBeforeTheReadRunsIsNotLost) {
    auto d = open();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->SetSampleRate(2'048'000));
    {
        ReadGate gate;
        auto q = d->ReadAsync(15, blockLen);
        ASSERT_TRUE(q);
        ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
        auto r = d->CancelAsync();  // the library refuses it: its read is not running yet
        EXPECT_TRUE(r) << r.error().text;
        gate.open = true;
        ASSERT_TRUE(eventually([&] { return (*q)->isClosed(); }, 10s)) << "the cancel was lost";
        ASSERT_TRUE(eventually([&] { return sim::readsRunning() == 0; }));
    }

    // Close in the same window: it must neither hang nor release the handle under the read.
    std::atomic<int> readsAtClose{-1};
    ReadGate gate([&](const sim::Call& c) {
        if (c.fn == "rtlsdr_close") readsAtClose = sim::readsRunning();
    });
    auto q = d->ReadAsync(15, blockLen);
    ASSERT_TRUE(q);
    ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
    // Close runs on its own thread, because it must wait while the gate holds the read. The test
    // waits for its cancel before opening the gate.
    std::thread closer([&] { EXPECT_TRUE(d->Close()); });
    ASSERT_TRUE(eventually([] { return countCalls("rtlsdr_cancel_async") >= 1; }));
    gate.open = true;
    closer.join();
    // 0 means rtlsdr_close came only after the held read had returned. -1 would mean close was
    // never called.
    EXPECT_EQ(readsAtClose.load(), 0);
    EXPECT_TRUE((*q)->isClosed());
}

TEST_F(Rtlsdr, SlowReadStartDoesNotLoseCancels) {
    // The library takes 30 ms to start each read; cancels come right after ReadAsync.
    configure([](sim::Config& c) { c.readStartDelayUs = 30'000; });
    auto d = open();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->SetSampleRate(2'048'000));
    for (int i = 0; i < 5; ++i) {
        auto q = d->ReadAsync(15, blockLen);
        ASSERT_TRUE(q);
        EXPECT_TRUE(d->CancelAsync());
        ASSERT_TRUE(eventually([&] { return (*q)->isClosed(); }, 10s)) << "the cancel was lost";
        ASSERT_TRUE(eventually([&] { return sim::readsRunning() == 0; }));
    }
    // A last capture left running is ended by Close itself.
    auto q = d->ReadAsync(15, blockLen);
    ASSERT_TRUE(q);
    EXPECT_TRUE(d->Close());
    EXPECT_TRUE((*q)->isClosed());
}

TEST_F(Rtlsdr, CloseDuringCaptureDrainsThenEnds) {
    // Stamping gives each delivered buffer its sequence number, which the final checks compare
    // with arrival order.
    configure([](sim::Config& c) { c.stamp = true; });
    auto d = open();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->SetSampleRate(2'048'000));
    Consumer consumer;  // outlives the queue, whose wake-up belongs to its io_context
    auto q = d->ReadAsync(15, blockLen);
    ASSERT_TRUE(q);
    consumer.start(*q);
    // Five blocks taken show that the consumer is draining while the capture runs.
    ASSERT_TRUE(eventually([&] { return consumer.taken.load() >= 5; }));

    std::atomic<int> registeredAtClose{-1};
    std::atomic<int> readsAtClose{-1};
    sim::onCall([&](const sim::Call& c) {
        if (c.fn != "rtlsdr_close") return;
        registeredAtClose = rtlsdr::detail::registered(c.dev);
        readsAtClose = sim::readsRunning();
    });
    EXPECT_TRUE(d->Close());
    EXPECT_EQ(registeredAtClose.load(), 0);
    EXPECT_EQ(readsAtClose.load(), 0) << "the handle was released while the library's read ran";

    auto names = sim::callNames();
    auto cancel = std::find(names.begin(), names.end(), "rtlsdr_cancel_async");
    auto close = std::find(names.begin(), names.end(), "rtlsdr_close");
    ASSERT_NE(cancel, names.end());
    ASSERT_NE(close, names.end());
    // In the call log, the cancel of the running read comes before the handle's release.
    EXPECT_LT(cancel, close);

    consumer.join();
    EXPECT_TRUE(consumer.ended);
    // Every block the library delivered reached the consumer, in order, before the end.
    ASSERT_EQ(consumer.seqs.size(), sim::buffersDelivered());
    for (std::size_t i = 0; i < consumer.seqs.size(); ++i) {
        ASSERT_EQ(consumer.seqs[i], i);
        ASSERT_EQ(consumer.lengths[i], static_cast<std::size_t>(blockLen));
    }
}

TEST_F(Rtlsdr, WithoutConsumerTheFirst128BlocksAreKept) {
    configure([](sim::Config& c) {
        c.fast = true;
        c.stamp = true;
    });
    auto d = open();
    ASSERT_TRUE(d);
    auto q = d->ReadAsync(15, blockLen);
    ASSERT_TRUE(q);
    // With no consumer, 400 delivered buffers is far more than the queue holds, so it must have
    // filled.
    ASSERT_TRUE(eventually([] { return sim::buffersDelivered() >= 400; }));
    auto cancelled = d->CancelAsync();
    ASSERT_TRUE(cancelled) << cancelled.error().text;
    // Asking again while the read ends is no failure either (librtlsdr refuses it: -2).
    auto again = d->CancelAsync();
    EXPECT_TRUE(again) << again.error().text;
    ASSERT_TRUE(eventually([&] { return (*q)->isClosed(); }));
    auto blocks = takeAll(**q);
    // Once full, the queue keeps its first sampleQueueCapacity blocks and drops later ones, as
    // stamps 0, 1, 2 … at positions 0, 1, 2 … show.
    ASSERT_EQ(blocks.size(), rtlsdr::sampleQueueCapacity);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(seqOf(blocks[i]), i);
        ASSERT_EQ(blocks[i].size(), static_cast<std::size_t>(blockLen));
    }
    EXPECT_TRUE(d->Close());
}

TEST_F(Rtlsdr, BlocksAreCopies) {
    // The library overwrites each buffer with 0xee once the callback returned.
    configure([](sim::Config& c) {
        c.fast = true;
        c.scribble = true;
    });
    auto d = open();
    ASSERT_TRUE(d);
    // Only four library buffers, so each is reused and overwritten quickly. A block that still
    // pointed into library memory would show 0xee bytes.
    auto q = d->ReadAsync(4, blockLen);
    ASSERT_TRUE(q);
    ASSERT_TRUE(eventually([&] { return (*q)->size() >= 64; }));
    EXPECT_TRUE(d->Close());
    auto blocks = takeAll(**q);
    ASSERT_GE(blocks.size(), 64u);
    for (const auto& b : blocks) {
        ASSERT_EQ(std::count(b.begin(), b.end(), 0xee), 0);
    }
}

TEST_F(Rtlsdr, ReadFailures) {
    struct Case {
        const char* name;
        std::uint64_t after;
    };
    // readAfter is the number of buffers delivered before the read fails: 0 fails at once, 5
    // models a dongle pulled out mid-capture.
    const Case cases[] = {{"at once", 0}, {"after 5 buffers (unplugged)", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure([&](sim::Config& cfg) {
            cfg.fast = true;
            cfg.stamp = true;
            cfg.fail.read = -4;
            cfg.fail.readAfter = c.after;
        });
        auto d = open();
        ASSERT_TRUE(d);
        auto q = d->ReadAsync(15, blockLen);
        // The failure arrives on the capture thread after ReadAsync has returned. It shows only as
        // the queue closing, after exactly the buffers delivered before it.
        ASSERT_TRUE(q) << "a failing read is no error of ReadAsync";
        ASSERT_TRUE(eventually([&] { return (*q)->isClosed(); }));
        auto blocks = takeAll(**q);
        ASSERT_EQ(blocks.size(), c.after);
        for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(seqOf(blocks[i]), i);
        EXPECT_TRUE(d->Close());
    }
}

TEST_F(Rtlsdr, EmptyAndForeignCallbacksPutNothing) {
    configure([](sim::Config& c) {
        c.fast = true;
        c.stamp = true;
        // Extra callbacks: two with zero length, and one full-length buffer with a context other
        // than the handle. None of them may add a block or shift the stamps.
        c.extraCallbacks = {{0, std::nullopt}, {static_cast<std::uint32_t>(blockLen), 0x1234}, {0, std::nullopt}};
    });
    auto d = open();
    ASSERT_TRUE(d);
    auto q = d->ReadAsync(15, blockLen);
    ASSERT_TRUE(q);
    ASSERT_TRUE(eventually([&] { return (*q)->size() >= 10; }));
    EXPECT_TRUE(d->Close());
    auto blocks = takeAll(**q);
    ASSERT_GE(blocks.size(), 10u);
    // Only the library's regular buffers, from the first on.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(blocks[i].size(), static_cast<std::size_t>(blockLen));
        ASSERT_EQ(seqOf(blocks[i]), i);
    }
}

TEST_F(Rtlsdr, CancelFailureIsReported) {
    auto d = open();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->SetSampleRate(2'048'000));
    auto q = d->ReadAsync(15, blockLen);
    ASSERT_TRUE(q);
    // A block has arrived, so the library's read is running and the cancel below reaches the
    // library.
    ASSERT_TRUE(eventually([&] { return (*q)->size() >= 1; }));  // the library's read is running
    // The failure is limited to one cancel. Close still ends the capture and succeeds afterwards,
    // as the last checks require.
    configure([](sim::Config& c) {
        c.fail.cancel = -5;
        c.fail.cancelTimes = 1;
    });
    auto r = d->CancelAsync();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "cancel async: -5");
    EXPECT_TRUE(d->Close());
    EXPECT_TRUE((*q)->isClosed());
}

TEST_F(Rtlsdr, ConcurrentCancelsAndClose) {
    // Several tasks at the capture at once: nothing hangs, nothing races (TSan), all ends.
    auto d = open();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->SetSampleRate(2'048'000));
    // Two threads cancel the same capture at once. Their results are ignored, since which one acts
    // first varies. Each round must still end the capture.
    for (int i = 0; i < 20; ++i) {
        auto q = d->ReadAsync(15, blockLen);
        ASSERT_TRUE(q);
        std::thread a([&] { (void)d->CancelAsync(); });
        std::thread b([&] { (void)d->CancelAsync(); });
        a.join();
        b.join();
        ASSERT_TRUE(eventually([&] { return (*q)->isClosed(); }, 10s));
        ASSERT_TRUE(eventually([&] { return sim::readsRunning() == 0; }));
    }
    auto q = d->ReadAsync(15, blockLen);
    ASSERT_TRUE(q);
    // Finally a cancel races Close itself. Close must still succeed and close the queue.
    std::thread a([&] { (void)d->CancelAsync(); });
    EXPECT_TRUE(d->Close());
    a.join();
    EXPECT_TRUE((*q)->isClosed());
}

}  // namespace
