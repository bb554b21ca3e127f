#include "rtlsdr/rtlsdr.hpp"

#include <rtl-sdr.h>

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace rtlsdr {

namespace {

// A one-shot event that plain threads can wait on (the capture's started and done).
class Event {
public:
    void raise() {
        {
            std::lock_guard lock(mu);
            set = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return set; });
    }
    /// True once raised, waiting at most `d`.
    bool waitFor(std::chrono::milliseconds d) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, d, [this] { return set; });
    }

private:
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
};

// The registry: handle -> record, for the sample callback, which gets only the handle.
// Weak references: the registry alone never keeps a closed or dropped record alive.
// Heap-allocated and never destroyed, so a capture still running while the process exits
// never looks into a destroyed map.
struct Registry {
    std::mutex devicesMu;  // held only around one map operation
    std::unordered_map<std::uintptr_t, std::weak_ptr<Device>> devices;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::uintptr_t key(const rtlsdr_dev* dev) { return reinterpret_cast<std::uintptr_t>(dev); }

void unregister(const rtlsdr_dev* dev) {
    auto& r = registry();
    std::lock_guard lock(r.devicesMu);
    r.devices.erase(key(dev));
}

std::shared_ptr<Device> lookup(const void* ctx) {
    auto& r = registry();
    std::lock_guard lock(r.devicesMu);
    auto it = r.devices.find(reinterpret_cast<std::uintptr_t>(ctx));
    if (it == r.devices.end()) return nullptr;
    return it->second.lock();
}

// librtlsdr takes ints; our callers pass wider integers whose low 32 bits are meant.
int low32(std::int64_t v) { return static_cast<int>(static_cast<std::uint32_t>(v)); }
int flag(bool on) { return on ? 1 : 0; }

common::Result<void> check(const char* what, int rc) {
    if (rc != 0) return common::Error{fmt::format("{}: {}", what, rc)};
    return {};
}

common::Error errClosed() { return common::Error{"device closed"}; }

}  // namespace

// How a cancel is never lost. librtlsdr's rtlsdr_cancel_async only acts while its read is
// running; a cancel that arrives after the worker raised `started` but before the library's
// read has set itself running is refused and forgotten by the library. So a cancel the
// library refuses is kept here (`cancelPending`):
//  - the worker does not enter the library's read at all when the mark is already set;
//  - the sample callback, which runs only inside the read, sends the cancel again on every
//    buffer while the mark is set and the library has not yet accepted one;
//  - Close, which must not release the handle while the worker can still be in the read,
//    repeats the cancel while it waits, so even a read that delivers nothing ends.
// The mark is set only after a refusal, so the callback never races CancelAsync's own first
// call to the library, and the status CancelAsync reports is that call's.
struct Device::Capture {
    Capture() : samples(std::make_shared<SampleQueue>(sampleQueueCapacity)) {}

    std::shared_ptr<SampleQueue> samples;
    Event started;  // raised by the worker as its first act
    Event done;     // raised by the worker as its last act, after the queue is closed
    std::atomic<bool> cancelPending{false};  // the library refused a cancel of this capture
    std::atomic<bool> cancelSent{false};     // the library accepted a cancel of this capture
    std::atomic<bool> reading{false};        // the library's read delivered a buffer
};

std::uint32_t GetDeviceCount() { return rtlsdr_get_device_count(); }

std::string GetDeviceName(std::uint32_t index) {
    const char* name = rtlsdr_get_device_name(index);
    return name ? std::string(name) : std::string();
}

std::string GetDeviceSerial(std::uint32_t index) {
    char serial[256] = {};
    (void)rtlsdr_get_device_usb_strings(index, nullptr, nullptr, serial);
    return std::string(serial, ::strnlen(serial, sizeof serial));
}

common::Result<std::shared_ptr<Device>> Open(std::uint32_t index) {
    rtlsdr_dev* dev = nullptr;
    if (int rc = rtlsdr_open(&dev, index); rc != 0) {
        return common::Error{fmt::format("rtlsdr_open failed: {}", rc)};
    }
    std::shared_ptr<Device> d(new Device(dev));
    auto& r = registry();
    {
        std::lock_guard lock(r.devicesMu);
        r.devices[key(dev)] = d;
    }
    return d;
}

namespace detail {
bool registered(const rtlsdr_dev* dev) {
    auto& r = registry();
    std::lock_guard lock(r.devicesMu);
    return r.devices.contains(key(dev));
}
}  // namespace detail

Device::Device(rtlsdr_dev* handle) : dev(handle) {}

Device::~Device() {
    // The last reference went: the owner's (without Close), or the worker's after its read
    // returned. No read can be running, since a running worker holds a reference.
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();  // the worker itself drops the last reference on its way out
        } else {
            worker.join();
        }
    }
    if (!closed.load()) {
        unregister(dev);
        (void)rtlsdr_close(dev);
    }
}

common::Result<void> Device::Close() {
    std::shared_ptr<Capture> c;
    std::thread w;
    {
        std::lock_guard lock(mu);
        if (closed.load()) return {};
        // From here on ReadAsync refuses, so the worker taken below is the last one.
        closed.store(true);
        if (running) c = capture;
        w = std::move(worker);
    }
    if (c) {
        (void)CancelAsync();
        // The handle must outlive the library's read. Waiting for `done` covers the worker
        // until it left the read for good; the cancel is repeated meanwhile in case the
        // library dropped it because its read had not yet begun.
        while (!c->done.waitFor(std::chrono::milliseconds(20))) {
            std::lock_guard lock(mu);
            if (running && capture == c) (void)cancelLocked(*c);
        }
    }
    if (w.joinable()) w.join();
    // Callbacks that arrive from now on find no record and drop their buffer.
    unregister(dev);
    return check("rtlsdr_close failed", rtlsdr_close(dev));
}

common::Result<void> Device::SetCenterFreq(std::uint32_t freq) {
    if (closed.load()) return errClosed();
    return check("set center freq", rtlsdr_set_center_freq(dev, freq));
}

common::Result<void> Device::SetSampleRate(std::uint32_t rate) {
    if (closed.load()) return errClosed();
    return check("set sample rate", rtlsdr_set_sample_rate(dev, rate));
}

common::Result<void> Device::SetGainMode(bool manual) {
    if (closed.load()) return errClosed();
    return check("set gain mode", rtlsdr_set_tuner_gain_mode(dev, flag(manual)));
}

common::Result<void> Device::SetGain(std::int64_t gain) {
    if (closed.load()) return errClosed();
    return check("set gain", rtlsdr_set_tuner_gain(dev, low32(gain)));
}

common::Result<void> Device::SetFreqCorrection(std::int64_t ppm) {
    if (closed.load()) return errClosed();
    return check("set freq correction", rtlsdr_set_freq_correction(dev, low32(ppm)));
}

common::Result<void> Device::SetTestMode(bool on) {
    if (closed.load()) return errClosed();
    return check("set test mode", rtlsdr_set_testmode(dev, flag(on)));
}

common::Result<void> Device::SetAGCMode(bool on) {
    if (closed.load()) return errClosed();
    return check("set agc mode", rtlsdr_set_agc_mode(dev, flag(on)));
}

common::Result<void> Device::SetDirectSampling(std::int64_t mode) {
    if (closed.load()) return errClosed();
    return check("set direct sampling", rtlsdr_set_direct_sampling(dev, low32(mode)));
}

common::Result<void> Device::SetOffsetTuning(bool on) {
    if (closed.load()) return errClosed();
    return check("set offset tuning", rtlsdr_set_offset_tuning(dev, flag(on)));
}

common::Result<void> Device::SetBiasTee(bool on) {
    if (closed.load()) return errClosed();
    return check("set bias tee", rtlsdr_set_bias_tee(dev, flag(on)));
}

common::Result<void> Device::SetTunerIFGain(std::int64_t stage, std::int64_t gain) {
    if (closed.load()) return errClosed();
    return check("set tuner if gain", rtlsdr_set_tuner_if_gain(dev, low32(stage), low32(gain)));
}

common::Result<void> Device::SetXTALFreq(std::uint32_t rtlFreq, std::uint32_t tunerFreq) {
    if (closed.load()) return errClosed();
    return check("set xtal freq", rtlsdr_set_xtal_freq(dev, rtlFreq, tunerFreq));
}

common::Result<void> Device::ResetBuffer() {
    if (closed.load()) return errClosed();
    return check("reset buffer", rtlsdr_reset_buffer(dev));
}

std::uint32_t Device::GetCenterFreq() { return closed.load() ? 0 : rtlsdr_get_center_freq(dev); }

std::uint32_t Device::GetSampleRate() { return closed.load() ? 0 : rtlsdr_get_sample_rate(dev); }

std::uint64_t Device::GetTunerType() {
    if (closed.load()) return 0;
    return static_cast<std::uint64_t>(static_cast<unsigned>(rtlsdr_get_tuner_type(dev)));
}

std::int64_t Device::GetGain() { return closed.load() ? 0 : rtlsdr_get_tuner_gain(dev); }

common::Result<std::vector<std::int64_t>> Device::GetTunerGains() {
    if (closed.load()) return errClosed();
    int first = rtlsdr_get_tuner_gains(dev, nullptr);
    if (first <= 0) return std::vector<std::int64_t>{};
    std::vector<int> raw(static_cast<std::size_t>(first));
    int second = rtlsdr_get_tuner_gains(dev, raw.data());
    if (second < 0) return common::Error{fmt::format("get tuner gains: {}", second)};
    // The list was sized by the first count: a larger second count cannot make it longer.
    auto n = std::min(static_cast<std::size_t>(second), raw.size());
    return std::vector<std::int64_t>(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n));
}

common::Result<std::shared_ptr<SampleQueue>> Device::ReadAsync(std::int64_t bufNum, std::int64_t bufLen) {
    std::shared_ptr<Capture> c;
    std::thread previous;
    {
        std::lock_guard lock(mu);
        if (closed.load()) return errClosed();
        if (running) return common::Error{"async read already running"};
        c = std::make_shared<Capture>();
        // Set before the worker starts: its callback reads `capture` without mu.
        auto last = std::exchange(capture, c);
        running = true;
        // The previous worker has left the read (running was false); it may still be closing
        // its own queue, so it is joined outside mu.
        previous = std::move(worker);
        try {
            worker = std::thread(&Device::captureMain, shared_from_this(), c,
                                 static_cast<std::uint32_t>(bufNum), static_cast<std::uint32_t>(bufLen));
        } catch (const std::system_error& e) {
            running = false;
            capture = std::move(last);
            worker = std::move(previous);
            return common::Error{fmt::format("start capture: {}", e.what())};
        }
    }
    if (previous.joinable()) previous.join();
    return c->samples;
}

common::Result<void> Device::CancelAsync() {
    std::shared_ptr<Capture> c;
    {
        std::lock_guard lock(mu);
        if (!running) return {};
        c = capture;
    }
    c->started.wait();
    std::lock_guard lock(mu);
    // Ended meanwhile, perhaps even followed by a new capture, which is not ours to cancel.
    if (!running || capture != c) return {};
    // A cancel accepted or kept earlier already ends this capture.
    const bool asked = c->cancelSent.load() || c->cancelPending.load();
    int rc = cancelLocked(*c);
    if (rc == 0 || asked) return {};
    // Refused before the library's read delivered anything: the read has not begun (or never
    // will); the mark ends it, so the cancel is not lost and this is no failure.
    if (!c->reading.load()) return {};
    return common::Error{fmt::format("cancel async: {}", rc)};
}

int Device::cancelLocked(Capture& c) {
    int rc = rtlsdr_cancel_async(dev);
    if (rc == 0) {
        c.cancelSent.store(true);
    } else {
        c.cancelPending.store(true);
    }
    return rc;
}

void Device::captureMain(std::shared_ptr<Device> self, std::shared_ptr<Capture> c, std::uint32_t bufNum,
                         std::uint32_t bufLen) {
    // Named so that the dongle's share of the process's CPU can be told apart (top -H, /proc).
    pthread_setname_np(pthread_self(), "dongle");
    c->started.raise();
    if (!c->cancelPending.load()) {
        (void)rtlsdr_read_async(self->dev, &Device::onSamples, self->dev, bufNum, bufLen);
    }
    {
        std::lock_guard lock(self->mu);
        self->running = false;
        // The record lets go of the ended capture: its queue then lives exactly as long as its
        // consumer holds it (the queue's wake-up belongs to the consumer's executor).
        if (self->capture == c) self->capture.reset();
    }
    // This capture's own queue and signal, even if a new capture has been accepted meanwhile.
    c->samples->close();
    c->done.raise();
}

void Device::onSamples(unsigned char* buf, std::uint32_t length, void* ctx) {
    auto d = lookup(ctx);
    if (!d) return;
    // Only the capture whose read is calling us can be current here: a new one is accepted
    // only after this read returned (see `capture`).
    Capture* c = d->capture.get();
    if (!c) return;
    if (!c->reading.load(std::memory_order_relaxed)) c->reading.store(true);
    if (c->cancelPending.load() && !c->cancelSent.load()) {
        if (rtlsdr_cancel_async(d->dev) == 0) c->cancelSent.store(true);
    }
    if (length == 0) return;
    c->samples->tryPut(SampleBlock(buf, buf + length));
}

}  // namespace rtlsdr
