// The simulated librtlsdr: the C functions of <rtl-sdr.h> over a dongle made of arithmetic.
// It keeps the behaviour the program can observe from the real library: enumeration, settings
// read back, a read that blocks its caller and calls back at the pace of the sample rate, a
// cancel that only acts while the read runs, and a close that releases the handle.

#include "sim/sim.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <set>
#include <thread>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

// Used when rtlsdr_read_async is given 0 buffers; whatever count is asked for, the ring of buffers
// is capped at 64.
constexpr std::uint32_t defaultBufNum = 15;
// 262,144 bytes, or 131,072 IQ pairs; used when buf_len is 0 or not a multiple of 512. At
// 2,048,000 samples per second one such buffer is paced at 64 ms.
constexpr std::uint32_t defaultBufLen = 16 * 32 * 512;
// Paces reads and advances the signal clock while the sample rate is 0, but no transmitter is
// heard at rate 0, so such buffers are noise only.
constexpr std::uint32_t pacingRateWhenUnset = 2'048'000;  // a fresh handle reports rate 0

// librtlsdr's own status codes and the libusb one it passes on for a busy device.
constexpr int errNoHandle = -1;
// Same value as errNoHandle, so a caller cannot tell a bad index from a null handle by the code
// alone.
constexpr int errNotFound = -1;
// Returned for a read already active, a cancel with no running read, and an unknown index in
// rtlsdr_get_device_usb_strings.
constexpr int errAsyncState = -2;
// Returned by rtlsdr_open when the index is already open on another handle.
constexpr int errBusy = -6;
// Every EEPROM call on an open handle returns this, so the program always sees a dongle without an
// EEPROM.
constexpr int errNoEEPROM = -3;

// ---- Noise: one table made once, cycled from a cheap random offset per buffer. ----

constexpr std::size_t noiseLen = 1 << 16;  // power of two
// Standard deviation in byte units around the 127.5 midpoint; about 95% of noise bytes fall within
// 123 to 132.
constexpr double noiseSigma = 2.0;

// The float values are mixed with carriers before quantising; the bytes are copied straight into
// buffers that hear no transmitter, which skips all float work.
struct Noise {
    std::vector<float> values;       // N(0, sigma)
    std::vector<std::uint8_t> bytes;  // 127.5 + value, quantised
    Noise() : values(noiseLen), bytes(noiseLen) {
        // A fixed seed makes the noise table identical on every run, so buffers are reproducible
        // apart from the per-buffer offset.
        std::mt19937_64 rng(0x1a5c3f0);
        std::normal_distribution<double> normal(0.0, noiseSigma);
        for (std::size_t i = 0; i < noiseLen; ++i) {
            values[i] = static_cast<float>(normal(rng));
            // Clamp then round half up: a value of -0.3 gives 127.2, then 127.7, stored as 127.
            double v = std::clamp(127.5 + values[i], 0.0, 255.0);
            bytes[i] = static_cast<std::uint8_t>(v + 0.5 > 255.0 ? 255.0 : v + 0.5);
        }
    }
};

// The tables below are never destroyed: a read may still be running while the process exits.
const Noise& noise() {
    // Allocated once and never freed, so a read thread still using the table during process exit
    // never sees it destroyed.
    static const Noise* n = new Noise;
    return *n;
}

// ---- One transmitter's timetable of pulses within one message. ----

struct Pulse {
    // Both ends are relative to the start of one message repetition, in nanoseconds.
    double startNs;
    double endNs;
};

// The message repeats every periodNs, with repetition 0 starting at startNs; fill uses messageNs
// to find the repetitions that overlap a buffer.
struct Schedule {
    std::vector<Pulse> pulses;  // empty for a carrier
    double messageNs = 0;       // end of the last pulse
    double periodNs = 0;
    double startNs = 0;
};

// The code used by an OOK transmitter that was given no bits of its own; it is built once from
// hexBits and never freed.
const std::vector<bool>& defaultCode() {
    static const auto* bits = new std::vector<bool>(*hexBits("a5c3f0"));
    return *bits;
}

// Each bit is a pulse followed by a gap: a 1 is a short pulse and long gap, a 0 a long pulse and
// short gap. With bits 10, short 100 µs, long 300 µs and one row, the pulses are [0, 100000) and
// [400000, 700000) ns, and messageNs is 700000.
Schedule schedule(const Transmitter& tx) {
    Schedule s;
    s.startNs = tx.startUs * 1e3;
    // The period is at least 1 µs, so fill never divides by a zero period.
    s.periodNs = std::max<double>(tx.periodUs, 1) * 1e3;
    // A carrier keeps an empty pulse list and is added to every sample of each buffer it is heard
    // in.
    if (!tx.ook) return s;
    const auto& bits = tx.bits.empty() ? defaultCode() : tx.bits;
    double t = 0;
    for (std::uint32_t row = 0; row < tx.rows; ++row) {
        // Rows after the first start one row gap after the previous row's last pulse, since that
        // pulse gets no gap of its own.
        if (row > 0) t += tx.rowGapUs * 1e3;
        for (std::size_t b = 0; b < bits.size(); ++b) {
            double on = (bits[b] ? tx.shortUs : tx.longUs) * 1e3;
            double off = (bits[b] ? tx.longUs : tx.shortUs) * 1e3;
            s.pulses.push_back({t, t + on});
            t += on;
            // The gap after a row's last pulse is the row gap (or the silence after the message).
            if (b + 1 < bits.size()) t += off;
        }
    }
    // Stops at the end of the last pulse, not after a trailing gap, so a message longer than its
    // period overlaps the next repetition.
    s.messageNs = t;
    return s;
}

// ---- Process-wide state. ----

enum class Async { inactive, starting, running, canceling };

// Held by shared_ptr so that lastByIndex keeps the settings readable after the handle is closed
// and deleted.
struct DevState {
    explicit DevState(std::uint32_t i) : index(i) {}
    const std::uint32_t index;
    std::mutex mu;  // guards settings and async
    // Wakes rtlsdr_close waiting for the read to end, and wakes a pacing wait early when the read
    // is cancelled.
    std::condition_variable cv;
    Settings settings;
    // Moves inactive to starting when rtlsdr_read_async is entered, starting to running after the
    // start delay, running to canceling on rtlsdr_cancel_async, and back to inactive when the read
    // returns.
    Async async = Async::inactive;

    // The signal's clock and phases; touched only by the thread inside a read.
    std::uint64_t rng = 0x9e3779b97f4a7c15ULL;
    // The signal clock restarts its segment when the rate changes, so time stays continuous: 1000
    // samples at 1,000,000 per second add 1,000,000 ns to segStartNs before counting starts again
    // at the new rate.
    double segStartNs = 0;       // time of the first sample made at segRate
    std::uint64_t segSamples = 0;
    std::uint32_t segRate = 0;
    // Resized to the transmitter count on each fill, so a transmitter added by configure starts at
    // phase 0.
    std::vector<double> phases;  // per transmitter, radians
    // Wraps from 255 to 0, carrying on across buffers of the handle.
    std::uint8_t testCounter = 0;
};

}  // namespace
}  // namespace sim

// The opaque handle the C API hands out; deleting it on close leaves the shared state alive for
// sim::settings.
struct rtlsdr_dev {
    std::shared_ptr<sim::DevState> st;
};

namespace sim {
namespace {

// Created once on first use and never freed, like the tables.
struct Global {
    std::mutex mu;  // guards everything below but the atomics
    Config cfg;
    // View::refresh compares this with its own copy to decide whether to copy the configuration
    // again.
    std::uint64_t version = 0;  // bumped by every change of cfg
    // A log of every C call in order; enter trims it from the front when it grows too long.
    std::vector<Call> calls;
    std::function<void(const Call&)> hook;
    // The state of the last handle opened for each index, kept after close so tests can still read
    // its settings.
    std::map<std::uint32_t, std::shared_ptr<DevState>> lastByIndex;
    // Handles between open and close; enter aborts the process on any other non-null handle.
    std::set<const rtlsdr_dev*> live;
    // A second open of the same index returns errBusy until the first handle is closed.
    std::set<std::uint32_t> openIndexes;
    // std::set nodes never move, so the c_str of an inserted name stays valid for the life of the
    // process.
    std::set<std::string> names;  // interned, so rtlsdr_get_device_name's pointers stay valid
    // Counted outside mu, so the read loop never takes the global lock just to count.
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<int> reading{0};
};

// Declared ahead because global() prints the configuration before describe is defined.
void describe(const Config& c);

Global& global() {
    static Global* g = [] {
        auto* p = new Global;
        std::string error;
        // The environment is read through a function so configFromEnv can also be called with a
        // made-up environment.
        auto cfg = configFromEnv([](const char* name) { return std::getenv(name); }, &error);
        if (!cfg) {
            std::fprintf(stderr, "iqrelay-sim: %s\n", error.c_str());
            // A bad variable ends the process with status 2 before any rtlsdr call returns.
            std::exit(2);
        }
        p->cfg = std::move(*cfg);
        if (p->cfg.verbose) describe(p->cfg);
        return p;
    }();
    return *g;
}

// Loads the environment's configuration when the library is loaded, so a bad variable is
// reported before the program does anything.
__attribute__((constructor)) void loadAtStart() { (void)global(); }

// Misuse of the API aborts rather than returning a status, so it cannot pass unnoticed.
[[noreturn]] void misuse(const char* fn, const char* what) {
    std::fprintf(stderr, "iqrelay-sim: %s: %s\n", fn, what);
    std::abort();
}

// Logs the call, checks the handle is open, runs the hook. Returns the handle's state.
DevState* enter(const char* fn, const rtlsdr_dev* dev, std::vector<std::int64_t> args) {
    // Logs the call and copies the hook under g.mu, then runs the hook after releasing it; g.mu is
    // not recursive, so a hook that calls calls() or configure would otherwise deadlock.
    auto& g = global();
    std::function<void(const Call&)> hook;
    Call call{fn, dev, std::move(args)};
    {
        std::lock_guard lock(g.mu);
        // Index-based functions pass a null handle and skip the check.
        if (dev && !g.live.contains(dev)) misuse(fn, "called with a handle that is not open");
        // A bound for long whole-process runs; tests never come near it.
        if (g.calls.size() >= 1'000'000) g.calls.erase(g.calls.begin(), g.calls.begin() + 500'000);
        g.calls.push_back(call);
        hook = g.hook;
    }
    if (hook) hook(call);
    // A null result makes the caller return its no-handle value.
    return dev ? dev->st.get() : nullptr;
}

// Looks up a status set for this function name through IQRELAY_SIM_FAIL; 0 means the call runs
// normally.
int injected(const char* fn) {
    auto& g = global();
    std::lock_guard lock(g.mu);
    auto it = g.cfg.fail.calls.find(fn);
    return it == g.cfg.fail.calls.end() ? 0 : it->second;
}

// Returns a copy so the caller can use the spec without holding g.mu.
std::optional<DeviceSpec> deviceAt(std::uint32_t index) {
    auto& g = global();
    std::lock_guard lock(g.mu);
    if (index >= g.cfg.devices.size()) return std::nullopt;
    return g.cfg.devices[index];
}

// The call is logged before the injected failure is checked, so a failed call still appears in the
// log, and a failed setter leaves the settings untouched.
template <class F>
int setter(const char* fn, rtlsdr_dev* dev, std::vector<std::int64_t> args, F apply) {
    DevState* st = enter(fn, dev, std::move(args));
    if (!st) return errNoHandle;
    if (int rc = injected(fn)) return rc;
    std::lock_guard lock(st->mu);
    return apply(st->settings);
}

// Getters take no injected failure; `none` is returned only for a null handle.
template <class T, class F>
T getter(const char* fn, rtlsdr_dev* dev, T none, F get) {
    DevState* st = enter(fn, dev, {});
    if (!st) return none;
    std::lock_guard lock(st->mu);
    return get(st->settings);
}

// Writes at most 255 bytes and a terminating NUL, so the caller's buffer needs 256 bytes; a null
// buffer is skipped.
void copyString(char* out, const std::string& s) {
    if (!out) return;
    auto n = std::min<std::size_t>(s.size(), 255);
    std::memcpy(out, s.data(), n);
    out[n] = '\0';
}

// ---- Making samples. ----

struct Active {
    // Points into the View and the DevState, so an Active is valid only during one fill call.
    const Transmitter* tx;
    const Schedule* sched;
    double* phase;
    double step;  // radians per sample
};

// Xorshift64 with shifts 13, 7 and 17; fill uses it to choose where in the noise table each buffer
// starts.
std::uint64_t nextRandom(std::uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// Starts at phase0 + step × from, so a pulse beginning mid-buffer has the phase a continuous
// carrier would have there; each sample then rotates (c, s) by one step with a complex multiply
// instead of a cos and sin call.
void addCarrier(float* iq, std::size_t from, std::size_t to, double phase0, double step, double amplitude) {
    double c = std::cos(phase0 + step * static_cast<double>(from));
    double s = std::sin(phase0 + step * static_cast<double>(from));
    const double cr = std::cos(step), sr = std::sin(step);
    for (std::size_t i = from; i < to; ++i) {
        iq[2 * i] += static_cast<float>(amplitude * c);
        iq[2 * i + 1] += static_cast<float>(amplitude * s);
        double nc = c * cr - s * sr;
        s = c * sr + s * cr;
        c = nc;
    }
}

// Fills `out` with the next `len` bytes of the handle's signal and advances its clock.
void fill(DevState& st, const Config& cfg, const std::vector<Schedule>& scheds, const Settings& set,
          std::uint8_t* out, std::size_t len) {
    // Counts whole IQ pairs; a trailing odd byte is filled separately at the end.
    const std::size_t n = len / 2;
    // Returns before the clock and phases move, so signal time stands still while test mode is on.
    if (set.testMode) {
        // The demodulator's test mode: an 8-bit counter instead of samples.
        for (std::size_t i = 0; i < len; ++i) out[i] = st.testCounter++;
        return;
    }
    // A rate change closes the old segment at the time its last sample reached and starts counting
    // again at the new rate.
    const std::uint32_t rate = set.sampleRate ? set.sampleRate : pacingRateWhenUnset;
    if (rate != st.segRate) {
        if (st.segRate) st.segStartNs += static_cast<double>(st.segSamples) * 1e9 / st.segRate;
        st.segSamples = 0;
        st.segRate = rate;
    }
    const double dt = 1e9 / rate;
    // The time of this buffer's first sample on the handle's continuous clock.
    const double t0 = st.segStartNs + static_cast<double>(st.segSamples) * dt;
    st.phases.resize(cfg.transmitters.size(), 0.0);

    std::vector<Active> active;
    for (std::size_t k = 0; k < cfg.transmitters.size(); ++k) {
        const auto& tx = cfg.transmitters[k];
        double offset = static_cast<double>(tx.freq) - static_cast<double>(set.centerFreq);
        double step = 2 * std::numbers::pi * offset / rate;
        // Only transmitters inside the band are heard: centre 433.92 MHz at 2.048 MHz covers
        // 432.896 to 434.944 MHz, so a transmitter at 434 MHz, offset 80 kHz, is added.
        if (set.sampleRate && std::abs(offset) < set.sampleRate / 2.0) {
            active.push_back({&tx, &scheds[k], &st.phases[k], step});
        }
    }

    const auto& nz = noise();
    // Masking with noiseLen − 1 picks the offset because noiseLen is a power of two.
    std::size_t pos = nextRandom(st.rng) & (noiseLen - 1);
    // With no transmitter heard the noise bytes are copied as they are, wrapping to the table
    // start when the end is reached.
    if (active.empty()) {
        for (std::size_t done = 0; done < len;) {
            std::size_t chunk = std::min(len - done, noiseLen - pos);
            std::memcpy(out + done, nz.bytes.data() + pos, chunk);
            done += chunk;
            pos = 0;
        }
    } else {
        // Thread-local scratch keeps its capacity between buffers, so steady reading does not
        // allocate.
        thread_local std::vector<float> iq;
        iq.resize(2 * n);
        for (std::size_t i = 0; i < 2 * n; ++i) iq[i] = 127.5f + nz.values[(pos + i) & (noiseLen - 1)];
        for (const auto& a : active) {
            const auto& s = *a.sched;
            if (!a.tx->ook) {
                addCarrier(iq.data(), 0, n, *a.phase, a.step, a.tx->amplitude);
                continue;
            }
            // Repetition k occupies [startNs + k·period, + messageNs). With startNs 0, period 1
            // ms, messageNs 0.7 ms and a buffer from 1.5 to 2.5 ms, first = floor(0.8) + 1 = 1 and
            // last = floor(2.5) = 2, so repetitions 1 and 2 are drawn.
            const double end = t0 + static_cast<double>(n) * dt;
            const double rel = t0 - s.startNs;
            long long first = static_cast<long long>(std::floor((rel - s.messageNs) / s.periodNs)) + 1;
            long long last = static_cast<long long>(std::floor((end - s.startNs) / s.periodNs));
            // Repetitions before startNs do not exist, so the transmitter is silent until its
            // start time.
            first = std::max(first, 0LL);
            for (long long k = first; k <= last; ++k) {
                const double base = s.startNs + static_cast<double>(k) * s.periodNs;
                for (const auto& p : s.pulses) {
                    // A pulse covers the samples taken at or after its start and before its end;
                    // clamping keeps the indices inside this buffer.
                    double a0 = std::ceil((base + p.startNs - t0) / dt);
                    double a1 = std::ceil((base + p.endNs - t0) / dt);
                    a0 = std::clamp(a0, 0.0, static_cast<double>(n));
                    a1 = std::clamp(a1, 0.0, static_cast<double>(n));
                    if (a0 < a1) {
                        addCarrier(iq.data(), static_cast<std::size_t>(a0), static_cast<std::size_t>(a1), *a.phase,
                                   a.step, a.tx->amplitude);
                    }
                }
            }
        }
        // Clamps to the byte range and rounds half up, so carrier peaks above 255 saturate instead
        // of wrapping.
        for (std::size_t i = 0; i < 2 * n; ++i) {
            float v = std::clamp(iq[i], 0.0f, 255.0f) + 0.5f;
            out[i] = static_cast<std::uint8_t>(std::min(v, 255.0f));
        }
        // The odd trailing byte gets a noise byte, as it belongs to no complete pair.
        if (len % 2) out[len - 1] = nz.bytes[pos];
    }
    // Every transmitter's phase runs on, heard or not, so it stays continuous across buffers.
    for (std::size_t k = 0; k < cfg.transmitters.size(); ++k) {
        double offset = static_cast<double>(cfg.transmitters[k].freq) - static_cast<double>(set.centerFreq);
        double step = 2 * std::numbers::pi * offset / rate;
        st.phases[k] = std::remainder(st.phases[k] + step * static_cast<double>(n), 2 * std::numbers::pi);
    }
    // Counts only whole pairs, matching the n steps the phases moved.
    st.segSamples += n;
}

// Least significant byte first, whatever the host's byte order.
void putLE64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The configuration as a read sees it, refreshed when it changed.
struct View {
    // No global version equals this at start, so the first refresh always copies.
    std::uint64_t version = ~0ULL;
    Config cfg;
    std::vector<Schedule> scheds;
    void refresh() {
        auto& g = global();
        std::lock_guard lock(g.mu);
        if (g.version == version) return;
        version = g.version;
        cfg = g.cfg;
        scheds.clear();
        // Built in transmitter order, so scheds[k] matches transmitters[k] in fill.
        for (const auto& tx : cfg.transmitters) scheds.push_back(schedule(tx));
    }
};

// ---- Describing a configuration (verbose start-up). ----

void describe(const Config& c) {
    std::fprintf(stderr, "iqrelay-sim: %zu device(s)%s%s\n", c.devices.size(), c.fast ? ", fast" : ", real time",
                 c.stamp ? ", stamped" : "");
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
        const auto& d = c.devices[i];
        std::fprintf(stderr, "iqrelay-sim: device %zu: name %s, serial %s, tuner %d, %zu gains\n", i,
                     d.name.c_str(), d.serial.c_str(), d.tunerType, d.gains.size());
    }
    for (const auto& t : c.transmitters) {
        std::fprintf(stderr, "iqrelay-sim: transmitter %llu Hz, %s, amplitude %g\n",
                     static_cast<unsigned long long>(t.freq), t.ook ? "ook" : "carrier", t.amplitude);
    }
    const auto& f = c.fail;
    if (f.open) std::fprintf(stderr, "iqrelay-sim: rtlsdr_open fails with %d\n", f.open);
    if (f.close) std::fprintf(stderr, "iqrelay-sim: rtlsdr_close fails with %d\n", f.close);
    if (f.read) {
        std::fprintf(stderr, "iqrelay-sim: rtlsdr_read_async fails with %d after %llu buffers\n", f.read,
                     static_cast<unsigned long long>(f.readAfter));
    }
    for (const auto& [fn, rc] : f.calls) std::fprintf(stderr, "iqrelay-sim: %s fails with %d\n", fn.c_str(), rc);
}

// ---- Environment. ----

bool parseInt(std::string_view s, long long& out) {
    if (s.empty()) return false;
    if (s.front() == '+') s.remove_prefix(1);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
}

// Accepts any value that fits in 32 bits, negative ones included.
bool parseStatus(std::string_view s, int& out) {
    long long v;
    if (!parseInt(s, v) || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// Negative values fail; `max` itself is accepted.
bool parseUnsigned(std::string_view s, std::uint64_t max, std::uint64_t& out) {
    long long v;
    if (!parseInt(s, v) || v < 0 || static_cast<std::uint64_t>(v) > max) return false;
    out = static_cast<std::uint64_t>(v);
    return true;
}

// An empty value counts as false, so a variable set to nothing turns its flag off.
bool parseBool(std::string_view s, bool& out) {
    if (s == "1" || s == "true" || s == "yes" || s == "on") return out = true, true;
    if (s == "" || s == "0" || s == "false" || s == "no" || s == "off") return out = false, true;
    return false;
}

// "433.92M", "100k", "1090000000", "1.09G".
bool parseFreq(std::string_view s, std::uint64_t& out) {
    double mul = 1;
    if (!s.empty()) {
        switch (s.back()) {
            case 'k': case 'K': mul = 1e3; break;
            case 'M': mul = 1e6; break;
            case 'G': case 'g': mul = 1e9; break;
            default: break;
        }
        if (mul != 1) s.remove_suffix(1);
    }
    double v;
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size() || !(v >= 0) || v * mul > 4.294967295e9) return false;
    out = static_cast<std::uint64_t>(std::llround(v * mul));
    return true;
}

// Returns at least one part: "" gives one empty part and "a,,b" gives three with an empty middle.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto i = s.find(sep);
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) return out;
        s.remove_prefix(i + 1);
    }
}

// FREQ[:carrier|:ook[:HEX]][:key=value]...
bool parseTx(std::string_view text, Transmitter& tx, std::string& why) {
    auto parts = split(text, ':');
    if (!parseFreq(parts[0], tx.freq)) return why = "bad frequency \"" + std::string(parts[0]) + "\"", false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        auto p = parts[i];
        if (p == "carrier") {
            tx.ook = false;
        } else if (p == "ook") {
            tx.ook = true;
            if (i + 1 < parts.size() && parts[i + 1].find('=') == std::string_view::npos) {
                auto bits = hexBits(std::string(parts[++i]));
                // hexBits accepts an empty string, so an empty code is refused here instead.
                if (!bits || bits->empty()) return why = "bad code \"" + std::string(parts[i]) + "\"", false;
                tx.bits = *bits;
            }
        } else if (auto eq = p.find('='); eq != std::string_view::npos) {
            auto key = p.substr(0, eq);
            auto val = p.substr(eq + 1);
            std::uint64_t u = 0;
            bool ok = true;
            if (key == "amp") {
                double a;
                auto [q, ec] = std::from_chars(val.data(), val.data() + val.size(), a);
                // An amplitude from 0 to 255 is accepted, in the same byte units as the noise.
                ok = ec == std::errc{} && q == val.data() + val.size() && a >= 0 && a <= 255;
                if (ok) tx.amplitude = a;
            } else if (key == "short" || key == "long" || key == "rows" || key == "rowgap" || key == "period" ||
                       key == "start") {
                // The field is assigned even on a bad value, but the parse fails at the next
                // check, so the transmitter is discarded.
                ok = parseUnsigned(val, UINT32_MAX, u);
                auto v = static_cast<std::uint32_t>(u);
                if (key == "short") tx.shortUs = v;
                if (key == "long") tx.longUs = v;
                if (key == "rows") tx.rows = v;
                if (key == "rowgap") tx.rowGapUs = v;
                if (key == "period") tx.periodUs = v;
                if (key == "start") tx.startUs = v;
            } else {
                return why = "unknown key \"" + std::string(key) + "\"", false;
            }
            if (!ok) return why = "bad value \"" + std::string(p) + "\"", false;
        } else {
            return why = "unknown word \"" + std::string(p) + "\"", false;
        }
    }
    return true;
}

}  // namespace

// A fixed gain list, built once and never freed.
const std::vector<int>& r820tGains() {
    static const auto* gains = new std::vector<int>{0,   9,   14,  27,  37,  77,  87,  125, 144, 157,
                                                    166, 197, 207, 229, 254, 280, 297, 328, 338, 364,
                                                    372, 386, 402, 421, 434, 439, 445, 480, 496};
    return *gains;
}

// Each hex digit becomes four bits, most significant first: "a" gives 1010. An empty string gives
// an empty vector, and any other character gives nullopt.
std::optional<std::vector<bool>> hexBits(const std::string& hex) {
    std::vector<bool> bits;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else return std::nullopt;
        for (int b = 3; b >= 0; --b) bits.push_back(((v >> b) & 1) != 0);
    }
    return bits;
}

// Variables are read in a fixed order and the first error stops parsing, naming its variable in
// *error; unset variables leave the defaults, which give one device.
std::optional<Config> configFromEnv(std::function<const char*(const char*)> getenv, std::string* error) {
    Config c;
    auto fail = [&](const char* var, const std::string& why) -> std::optional<Config> {
        if (error) *error = std::string(var) + ": " + why;
        return std::nullopt;
    };
    auto get = [&](const char* var) -> std::optional<std::string_view> {
        const char* v = getenv(var);
        if (!v) return std::nullopt;
        return std::string_view(v);
    };
    auto flagVar = [&](const char* var, bool& out) {
        auto v = get(var);
        return !v || parseBool(*v, out);
    };
    auto statusVar = [&](const char* var, int& out) {
        auto v = get(var);
        return !v || parseStatus(*v, out);
    };

    // From 0 to 64 devices; 0 makes enumeration return none.
    std::uint64_t count = 1;
    if (auto v = get("IQRELAY_SIM_DEVICES"); v && !parseUnsigned(*v, 64, count)) {
        return fail("IQRELAY_SIM_DEVICES", "want a count from 0 to 64");
    }
    c.devices.assign(count, DeviceSpec{});
    std::vector<std::string_view> serials;
    if (auto v = get("IQRELAY_SIM_SERIALS")) serials = split(*v, ',');
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
        char def[24];
        // Device 0 gets "00000001"; a serial list shorter than the device count leaves the rest
        // with these defaults, and extra serials are ignored.
        std::snprintf(def, sizeof def, "%08zu", i + 1);
        c.devices[i].serial = i < serials.size() ? std::string(serials[i]) : std::string(def);
        if (c.devices[i].serial.size() > 255) return fail("IQRELAY_SIM_SERIALS", "a serial is longer than 255 bytes");
    }
    if (auto v = get("IQRELAY_SIM_NAME")) {
        for (auto& d : c.devices) d.name = std::string(*v);
    }
    if (auto v = get("IQRELAY_SIM_TUNER")) {
        std::uint64_t t;
        if (!parseUnsigned(*v, 6, t)) return fail("IQRELAY_SIM_TUNER", "want a tuner type from 0 to 6");
        for (auto& d : c.devices) d.tunerType = static_cast<int>(t);
    }
    // An empty value gives every device an empty gain list.
    if (auto v = get("IQRELAY_SIM_GAINS")) {
        std::vector<int> gains;
        if (!v->empty()) {
            for (auto g : split(*v, ',')) {
                int x;
                if (!parseStatus(g, x)) return fail("IQRELAY_SIM_GAINS", "bad gain \"" + std::string(g) + "\"");
                gains.push_back(x);
            }
        }
        for (auto& d : c.devices) d.gains = gains;
    }
    // Transmitters are separated by ';' because ':' separates a transmitter's own words.
    if (auto v = get("IQRELAY_SIM_TX"); v && !v->empty()) {
        for (auto t : split(*v, ';')) {
            Transmitter tx;
            std::string why;
            if (!parseTx(t, tx, why)) return fail("IQRELAY_SIM_TX", why);
            c.transmitters.push_back(tx);
        }
    }
    if (!flagVar("IQRELAY_SIM_FAST", c.fast)) return fail("IQRELAY_SIM_FAST", "want 1 or 0");
    if (!flagVar("IQRELAY_SIM_STAMP", c.stamp)) return fail("IQRELAY_SIM_STAMP", "want 1 or 0");
    if (!flagVar("IQRELAY_SIM_VERBOSE", c.verbose)) return fail("IQRELAY_SIM_VERBOSE", "want 1 or 0");
    if (!statusVar("IQRELAY_SIM_FAIL_OPEN", c.fail.open)) return fail("IQRELAY_SIM_FAIL_OPEN", "want a status");
    if (!statusVar("IQRELAY_SIM_FAIL_CLOSE", c.fail.close)) return fail("IQRELAY_SIM_FAIL_CLOSE", "want a status");
    if (!statusVar("IQRELAY_SIM_FAIL_READ", c.fail.read)) return fail("IQRELAY_SIM_FAIL_READ", "want a status");
    // Setting READ_FAIL_AFTER alone makes reads fail with -1; FAIL_READ is parsed first, so a
    // status given there is kept.
    if (auto v = get("IQRELAY_SIM_READ_FAIL_AFTER")) {
        if (!parseUnsigned(*v, UINT64_MAX >> 1, c.fail.readAfter)) {
            return fail("IQRELAY_SIM_READ_FAIL_AFTER", "want a number of buffers");
        }
        if (c.fail.read == 0) c.fail.read = -1;
    }
    // Each item is rtlsdr_name=status; a later item for the same function replaces an earlier one.
    if (auto v = get("IQRELAY_SIM_FAIL"); v && !v->empty()) {
        for (auto item : split(*v, ',')) {
            auto eq = item.find('=');
            int rc;
            if (eq == std::string_view::npos || !item.starts_with("rtlsdr_") ||
                !parseStatus(item.substr(eq + 1), rc)) {
                return fail("IQRELAY_SIM_FAIL", "want rtlsdr_function=status, got \"" + std::string(item) + "\"");
            }
            c.fail.calls[std::string(item.substr(0, eq))] = rc;
        }
    }
    return c;
}

// Replaces the configuration and clears the call log, the hook and the delivered count; bumping
// the version makes running reads pick up the change before their next buffer. Open handles and
// their settings are left as they are.
void configure(const Config& config) {
    auto& g = global();
    std::lock_guard lock(g.mu);
    g.cfg = config;
    ++g.version;
    g.calls.clear();
    g.hook = nullptr;
    g.delivered.store(0);
}

void reset() { configure(Config{}); }

Config config() {
    auto& g = global();
    std::lock_guard lock(g.mu);
    return g.cfg;
}

// Bumps the version so a running read changes its pacing from the next buffer, without clearing
// the log.
void setFast(bool fast) {
    auto& g = global();
    std::lock_guard lock(g.mu);
    g.cfg.fast = fast;
    ++g.version;
}

std::vector<Call> calls() {
    auto& g = global();
    std::lock_guard lock(g.mu);
    return g.calls;
}

std::vector<std::string> callNames() {
    std::vector<std::string> names;
    for (auto& c : calls()) names.push_back(c.fn);
    return names;
}

// configure and reset clear the hook again.
void onCall(std::function<void(const Call&)> hook) {
    auto& g = global();
    std::lock_guard lock(g.mu);
    g.hook = std::move(hook);
}

// Copies the shared_ptr under g.mu, then locks the device on its own, so the two locks are never
// held together; it works for a handle that has since been closed.
std::optional<Settings> settings(std::uint32_t index) {
    std::shared_ptr<DevState> st;
    {
        auto& g = global();
        std::lock_guard lock(g.mu);
        auto it = g.lastByIndex.find(index);
        if (it == g.lastByIndex.end()) return std::nullopt;
        st = it->second;
    }
    std::lock_guard lock(st->mu);
    return st->settings;
}

int openHandles() {
    auto& g = global();
    std::lock_guard lock(g.mu);
    return static_cast<int>(g.live.size());
}

std::uint64_t buffersDelivered() { return global().delivered.load(); }

int readsRunning() { return global().reading.load(); }

}  // namespace sim

// ---- The C functions. ----

using sim::DevState;
using sim::Settings;

extern "C" {

// Logged like every other call, so enumeration shows in calls().
uint32_t rtlsdr_get_device_count(void) {
    sim::enter("rtlsdr_get_device_count", nullptr, {});
    auto& g = sim::global();
    std::lock_guard lock(g.mu);
    return static_cast<uint32_t>(g.cfg.devices.size());
}

const char* rtlsdr_get_device_name(uint32_t index) {
    sim::enter("rtlsdr_get_device_name", nullptr, {index});
    auto d = sim::deviceAt(index);
    auto& g = sim::global();
    std::lock_guard lock(g.mu);
    // An index with no device returns an interned empty string, never null.
    return g.names.insert(d ? d->name : std::string()).first->c_str();
}

int rtlsdr_get_device_usb_strings(uint32_t index, char* manufact, char* product, char* serial) {
    sim::enter("rtlsdr_get_device_usb_strings", nullptr,
               {index, manufact != nullptr, product != nullptr, serial != nullptr});
    auto d = sim::deviceAt(index);
    // Only the device index is checked; the strings are fixed apart from the serial.
    if (!d) return sim::errAsyncState;  // librtlsdr's "no such device" is -2 here
    sim::copyString(manufact, "Realtek");
    sim::copyString(product, "RTL2838UHIDIR");
    sim::copyString(serial, d->serial);
    return 0;
}

// Returns -1 for a null serial, -2 when there are no devices and -3 when no serial matches.
int rtlsdr_get_index_by_serial(const char* serial) {
    sim::enter("rtlsdr_get_index_by_serial", nullptr, {serial != nullptr});
    if (!serial) return -1;
    auto& g = sim::global();
    std::lock_guard lock(g.mu);
    if (g.cfg.devices.empty()) return -2;
    for (std::size_t i = 0; i < g.cfg.devices.size(); ++i) {
        if (g.cfg.devices[i].serial == serial) return static_cast<int>(i);
    }
    return -3;
}

// An injected open status is checked before the index, so it applies to every index, valid or not.
int rtlsdr_open(rtlsdr_dev_t** dev, uint32_t index) {
    sim::enter("rtlsdr_open", nullptr, {index});
    auto& g = sim::global();
    std::lock_guard lock(g.mu);
    if (g.cfg.fail.open) return g.cfg.fail.open;
    if (index >= g.cfg.devices.size()) return sim::errNotFound;
    if (g.openIndexes.contains(index)) return sim::errBusy;
    auto* d = new rtlsdr_dev{std::make_shared<DevState>(index)};
    g.live.insert(d);
    g.openIndexes.insert(index);
    // Replaces any earlier state for this index, so sim::settings shows the newest handle.
    g.lastByIndex[index] = d->st;
    *dev = d;
    return 0;
}

// The handle is released even when an injected close status is returned, and its state stays
// reachable through lastByIndex.
int rtlsdr_close(rtlsdr_dev_t* dev) {
    DevState* st = sim::enter("rtlsdr_close", dev, {});
    if (!st) return sim::errNoHandle;
    // Like librtlsdr, wait for a read to finish before releasing the handle (it does not
    // cancel it: a close that nobody cancelled first waits for ever).
    {
        std::unique_lock lock(st->mu);
        st->cv.wait(lock, [st] { return st->async == sim::Async::inactive; });
    }
    int rc;
    {
        auto& g = sim::global();
        std::lock_guard lock(g.mu);
        g.live.erase(dev);
        g.openIndexes.erase(st->index);
        rc = g.cfg.fail.close;
    }
    delete dev;
    return rc;
}

// A zero argument leaves that crystal's value unchanged.
int rtlsdr_set_xtal_freq(rtlsdr_dev_t* dev, uint32_t rtl_freq, uint32_t tuner_freq) {
    return sim::setter("rtlsdr_set_xtal_freq", dev, {rtl_freq, tuner_freq}, [&](Settings& s) {
        if (rtl_freq) s.rtlXtal = rtl_freq;
        if (tuner_freq) s.tunerXtal = tuner_freq;
        return 0;
    });
}

int rtlsdr_get_xtal_freq(rtlsdr_dev_t* dev, uint32_t* rtl_freq, uint32_t* tuner_freq) {
    return sim::getter("rtlsdr_get_xtal_freq", dev, sim::errNoHandle, [&](const Settings& s) {
        if (rtl_freq) *rtl_freq = s.rtlXtal;
        if (tuner_freq) *tuner_freq = s.tunerXtal;
        return 0;
    });
}

int rtlsdr_get_usb_strings(rtlsdr_dev_t* dev, char* manufact, char* product, char* serial) {
    DevState* st = sim::enter("rtlsdr_get_usb_strings", dev, {manufact != nullptr, product != nullptr,
                                                              serial != nullptr});
    if (!st) return sim::errNoHandle;
    auto d = sim::deviceAt(st->index);
    sim::copyString(manufact, "Realtek");
    sim::copyString(product, "RTL2838UHIDIR");
    sim::copyString(serial, d ? d->serial : std::string());
    return 0;
}

int rtlsdr_write_eeprom(rtlsdr_dev_t* dev, uint8_t*, uint8_t offset, uint16_t len) {
    // A null handle gives errNoHandle; an open one always gives errNoEEPROM, and the buffer is
    // never touched.
    return sim::enter("rtlsdr_write_eeprom", dev, {offset, len}) ? sim::errNoEEPROM : sim::errNoHandle;
}

int rtlsdr_read_eeprom(rtlsdr_dev_t* dev, uint8_t*, uint8_t offset, uint16_t len) {
    return sim::enter("rtlsdr_read_eeprom", dev, {offset, len}) ? sim::errNoEEPROM : sim::errNoHandle;
}

int rtlsdr_set_center_freq(rtlsdr_dev_t* dev, uint32_t freq) {
    return sim::setter("rtlsdr_set_center_freq", dev, {freq}, [&](Settings& s) {
        s.centerFreq = freq;
        return 0;
    });
}

uint32_t rtlsdr_get_center_freq(rtlsdr_dev_t* dev) {
    return sim::getter("rtlsdr_get_center_freq", dev, 0u, [](const Settings& s) { return s.centerFreq; });
}

// A correction equal to the current one returns -2 and changes nothing.
int rtlsdr_set_freq_correction(rtlsdr_dev_t* dev, int ppm) {
    return sim::setter("rtlsdr_set_freq_correction", dev, {ppm}, [&](Settings& s) {
        // librtlsdr refuses a correction equal to the current one.
        if (s.freqCorrection == ppm) return -2;
        s.freqCorrection = ppm;
        return 0;
    });
}

int rtlsdr_get_freq_correction(rtlsdr_dev_t* dev) {
    return sim::getter("rtlsdr_get_freq_correction", dev, 0, [](const Settings& s) { return s.freqCorrection; });
}

enum rtlsdr_tuner rtlsdr_get_tuner_type(rtlsdr_dev_t* dev) {
    DevState* st = sim::enter("rtlsdr_get_tuner_type", dev, {});
    if (!st) return RTLSDR_TUNER_UNKNOWN;
    auto d = sim::deviceAt(st->index);
    return d ? static_cast<enum rtlsdr_tuner>(d->tunerType) : RTLSDR_TUNER_UNKNOWN;
}

// A null gains array asks for the count. The failure settings can make the count and the later
// fill disagree: with 29 gains and gainsFirstCount 10, ten are copied and gainsSecondCount, if
// set, is returned in place of 10.
int rtlsdr_get_tuner_gains(rtlsdr_dev_t* dev, int* gains) {
    DevState* st = sim::enter("rtlsdr_get_tuner_gains", dev, {gains != nullptr});
    if (!st) return sim::errNoHandle;
    auto d = sim::deviceAt(st->index);
    std::vector<int> list = d ? d->gains : std::vector<int>{};
    sim::Failures f = sim::config().fail;
    int first = f.gainsFirstCount.value_or(static_cast<int>(list.size()));
    if (!gains) return first;
    // Never more than the caller was told to make room for.
    auto n = std::min<std::size_t>(list.size(), static_cast<std::size_t>(std::max(first, 0)));
    std::copy_n(list.begin(), n, gains);
    return f.gainsSecondCount.value_or(static_cast<int>(n));
}

int rtlsdr_set_tuner_gain(rtlsdr_dev_t* dev, int gain) {
    return sim::setter("rtlsdr_set_tuner_gain", dev, {gain}, [&](Settings& s) {
        s.gain = gain;
        return 0;
    });
}

int rtlsdr_set_tuner_bandwidth(rtlsdr_dev_t* dev, uint32_t bw) {
    return sim::setter("rtlsdr_set_tuner_bandwidth", dev, {bw}, [&](Settings& s) {
        s.bandwidth = bw;
        return 0;
    });
}

int rtlsdr_get_tuner_gain(rtlsdr_dev_t* dev) {
    return sim::getter("rtlsdr_get_tuner_gain", dev, 0, [](const Settings& s) { return s.gain; });
}

int rtlsdr_set_tuner_if_gain(rtlsdr_dev_t* dev, int stage, int gain) {
    return sim::setter("rtlsdr_set_tuner_if_gain", dev, {stage, gain}, [&](Settings& s) {
        s.ifGains[stage] = gain;
        return 0;
    });
}

int rtlsdr_set_tuner_gain_mode(rtlsdr_dev_t* dev, int manual) {
    return sim::setter("rtlsdr_set_tuner_gain_mode", dev, {manual}, [&](Settings& s) {
        s.gainMode = manual;
        return 0;
    });
}

int rtlsdr_set_sample_rate(rtlsdr_dev_t* dev, uint32_t rate) {
    // Accepted rates run from 225,001 to 300,000 and from 900,001 to 3,200,000: 2,048,000 is
    // taken, and 500,000 returns -EINVAL and leaves the rate unchanged.
    return sim::setter("rtlsdr_set_sample_rate", dev, {rate}, [&](Settings& s) {
        // The RTL2832U's ranges, as librtlsdr checks them.
        if (rate <= 225000 || rate > 3200000 || (rate > 300000 && rate <= 900000)) return -EINVAL;
        s.sampleRate = rate;
        return 0;
    });
}

uint32_t rtlsdr_get_sample_rate(rtlsdr_dev_t* dev) {
    return sim::getter("rtlsdr_get_sample_rate", dev, 0u, [](const Settings& s) { return s.sampleRate; });
}

int rtlsdr_set_testmode(rtlsdr_dev_t* dev, int on) {
    return sim::setter("rtlsdr_set_testmode", dev, {on}, [&](Settings& s) {
        s.testMode = on;
        return 0;
    });
}

int rtlsdr_set_agc_mode(rtlsdr_dev_t* dev, int on) {
    return sim::setter("rtlsdr_set_agc_mode", dev, {on}, [&](Settings& s) {
        s.agc = on;
        return 0;
    });
}

int rtlsdr_set_direct_sampling(rtlsdr_dev_t* dev, int on) {
    return sim::setter("rtlsdr_set_direct_sampling", dev, {on}, [&](Settings& s) {
        s.directSampling = on;
        return 0;
    });
}

int rtlsdr_get_direct_sampling(rtlsdr_dev_t* dev) {
    return sim::getter("rtlsdr_get_direct_sampling", dev, -1, [](const Settings& s) { return s.directSampling; });
}

int rtlsdr_set_offset_tuning(rtlsdr_dev_t* dev, int on) {
    return sim::setter("rtlsdr_set_offset_tuning", dev, {on}, [&](Settings& s) {
        s.offsetTuning = on;
        return 0;
    });
}

int rtlsdr_get_offset_tuning(rtlsdr_dev_t* dev) {
    return sim::getter("rtlsdr_get_offset_tuning", dev, -1, [](const Settings& s) { return s.offsetTuning; });
}

int rtlsdr_reset_buffer(rtlsdr_dev_t* dev) {
    return sim::setter("rtlsdr_reset_buffer", dev, {}, [](Settings&) { return 0; });
}

int rtlsdr_set_bias_tee(rtlsdr_dev_t* dev, int on) {
    return sim::setter("rtlsdr_set_bias_tee", dev, {on}, [&](Settings& s) {
        s.biasTee = on;
        return 0;
    });
}

// Only GPIO 0 is tracked, as the bias tee; other pins are accepted and ignored.
int rtlsdr_set_bias_tee_gpio(rtlsdr_dev_t* dev, int gpio, int on) {
    return sim::setter("rtlsdr_set_bias_tee_gpio", dev, {gpio, on}, [&](Settings& s) {
        if (gpio == 0) s.biasTee = on;
        return 0;
    });
}

// Fills the buffer at once without pacing and advances the same signal clock as a running read, so
// both go through fill one thread at a time.
int rtlsdr_read_sync(rtlsdr_dev_t* dev, void* buf, int len, int* n_read) {
    DevState* st = sim::enter("rtlsdr_read_sync", dev, {len});
    if (!st) return sim::errNoHandle;
    if (len < 0) return -1;
    sim::View view;
    view.refresh();
    Settings set;
    {
        std::lock_guard lock(st->mu);
        set = st->settings;
    }
    sim::fill(*st, view.cfg, view.scheds, set, static_cast<std::uint8_t*>(buf), static_cast<std::size_t>(len));
    if (n_read) *n_read = len;
    return 0;
}

// Blocks the calling thread until the read is cancelled or fails, calling cb once per buffer on
// that thread.
int rtlsdr_read_async(rtlsdr_dev_t* dev, rtlsdr_read_async_cb_t cb, void* ctx, uint32_t buf_num, uint32_t buf_len) {
    DevState* st = sim::enter("rtlsdr_read_async", dev,
                              {static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(ctx)), buf_num, buf_len});
    if (!st) return sim::errNoHandle;
    auto& g = sim::global();
    {
        std::lock_guard lock(st->mu);
        // A second read on the same handle is refused while one is starting, running or
        // cancelling.
        if (st->async != sim::Async::inactive) return sim::errAsyncState;
        st->async = sim::Async::starting;
    }
    // Counted from entry, so readsRunning includes a read still in its start delay.
    g.reading.fetch_add(1);
    sim::View view;
    view.refresh();
    // Time spent setting up before the read runs; a cancel in it finds no read and is refused.
    if (view.cfg.readStartDelayUs) std::this_thread::sleep_for(std::chrono::microseconds(view.cfg.readStartDelayUs));
    {
        std::lock_guard lock(st->mu);
        st->async = sim::Async::running;
    }

    const std::uint32_t num = buf_num ? buf_num : sim::defaultBufNum;
    const std::uint32_t len = (buf_len && buf_len % 512 == 0) ? buf_len : sim::defaultBufLen;
    // Buffers are reused round robin, so a callback's data is only valid until that buffer comes
    // round again.
    std::vector<std::vector<std::uint8_t>> bufs(std::min<std::uint32_t>(num, 64), std::vector<std::uint8_t>(len));

    int status = 0;
    auto anchor = sim::Clock::now();
    std::uint64_t paced = 0;  // samples made since anchor
    std::uint32_t pacedRate = 0;
    for (std::uint64_t seq = 0;; ++seq) {
        view.refresh();
        const auto& cfg = view.cfg;
        // Fails before the readAfter-th buffer: with readAfter 3, buffers 0, 1 and 2 are delivered
        // and then the read returns the status.
        if (cfg.fail.read && seq == cfg.fail.readAfter) {
            status = cfg.fail.read;
            break;
        }
        Settings set;
        {
            std::lock_guard lock(st->mu);
            // Checked before each buffer, so a cancel made during a callback ends the read before
            // the next buffer is made.
            if (st->async != sim::Async::running) break;
            set = st->settings;
        }
        auto& buf = bufs[seq % bufs.size()];
        sim::fill(*st, cfg, view.scheds, set, buf.data(), buf.size());

        if (!cfg.fast) {
            // A buffer is ready when its last sample has been taken.
            std::uint32_t rate = set.sampleRate ? set.sampleRate : sim::pacingRateWhenUnset;
            auto now = sim::Clock::now();
            if (rate != pacedRate) {
                anchor = now;
                paced = 0;
                pacedRate = rate;
            }
            // Each buffer is due when its last sample would have been taken: 131,072 pairs at
            // 2,048,000 per second puts each buffer 64 ms after the one before.
            paced += len / 2;
            auto due = anchor + std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(paced) * 1e9 / rate));
            // After a stall of more than a second, pacing restarts from now instead of delivering
            // the missed buffers back to back.
            if (now - due > std::chrono::seconds(1)) {
                // Far behind (a slow callback): start the pace again rather than catch up in a burst.
                anchor = now;
                paced = 0;
                due = now;
            }
            std::unique_lock lock(st->mu);
            // Returns early if a cancel arrives, so a cancelled read ends without waiting out the
            // pacing.
            st->cv.wait_until(lock, due, [st] { return st->async != sim::Async::running; });
            if (st->async != sim::Async::running) break;
        }
        // Extra callbacks run once, before the first real buffer; their data comes from that
        // buffer and has at least one byte even when the reported length is 0.
        if (seq == 0) {
            for (const auto& x : cfg.extraCallbacks) {
                std::vector<std::uint8_t> extra(std::max<std::uint32_t>(x.length, 1));
                std::memcpy(extra.data(), buf.data(), std::min<std::size_t>(extra.size(), buf.size()));
                cb(extra.data(), x.length, x.ctx ? reinterpret_cast<void*>(*x.ctx) : ctx);
            }
        }
        // Overwrites the first 16 bytes with the buffer's sequence number and the steady clock in
        // nanoseconds, both little-endian; smaller buffers get no stamp.
        if (cfg.stamp && buf.size() >= 16) {
            sim::putLE64(buf.data(), seq);
            sim::putLE64(buf.data() + 8, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                        sim::Clock::now().time_since_epoch())
                                                                        .count()));
        }
        cb(buf.data(), static_cast<uint32_t>(buf.size()), ctx);
        // Counted after the callback returns, so buffersDelivered never counts a buffer still
        // being handled.
        g.delivered.fetch_add(1);
        // Overwriting the buffer after the callback makes a caller that kept the pointer see
        // changed bytes.
        if (cfg.scribble) std::memset(buf.data(), 0xee, buf.size());
    }
    g.reading.fetch_sub(1);
    {
        std::lock_guard lock(st->mu);
        // The state goes back to inactive before the notify, so a close waiting on cv sees the
        // read finished and can release the handle.
        st->async = sim::Async::inactive;
    }
    st->cv.notify_all();
    return status;
}

int rtlsdr_wait_async(rtlsdr_dev_t* dev, rtlsdr_read_async_cb_t cb, void* ctx) {
    // Zero asks rtlsdr_read_async for its default buffer count and size.
    return rtlsdr_read_async(dev, cb, ctx, 0, 0);
}

int rtlsdr_cancel_async(rtlsdr_dev_t* dev) {
    DevState* st = sim::enter("rtlsdr_cancel_async", dev, {});
    if (!st) return sim::errNoHandle;
    {
        auto& g = sim::global();
        std::lock_guard lock(g.mu);
        // An injected cancel failure is returned the configured number of times, leaving the read
        // running; later cancels behave normally.
        if (g.cfg.fail.cancelTimes > 0) {
            --g.cfg.fail.cancelTimes;
            return g.cfg.fail.cancel;
        }
    }
    // Only a running read can be cancelled; before it runs (or once it is ending) the request
    // is refused and forgotten, as librtlsdr does.
    std::lock_guard lock(st->mu);
    // Only a running read can be cancelled; a second cancel finds canceling and is refused.
    if (st->async != sim::Async::running) return sim::errAsyncState;
    st->async = sim::Async::canceling;
    st->cv.notify_all();
    return 0;
}

}  // extern "C"
