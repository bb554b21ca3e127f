#pragma once
// Control of the simulated librtlsdr (libiqrelay_sim) from inside the process: which dongles
// are present, what they transmit, which calls fail, how fast samples come, and what the
// program asked of them. Whole-process runs set the same things through environment
// variables (sim/README.md).

#include <rtl-sdr.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#define IQRELAY_SIM_API __attribute__((visibility("default")))

namespace sim {

/// The 29 gains of an R820T tuner, tenths of a dB.
IQRELAY_SIM_API const std::vector<int>& r820tGains();

/// One simulated dongle as enumeration and the tuner report it.
struct DeviceSpec {
    std::string name = "Generic RTL2832U OEM";
    std::string serial = "00000001";  // up to 255 bytes; empty: the dongle has none
    int tunerType = RTLSDR_TUNER_R820T;
    std::vector<int> gains = r820tGains();  // may be empty
};

/// A transmitter somewhere on the radio dial. Heard only when the tuned centre frequency and
/// sample rate put it in band (|freq - centre| < rate / 2), at its offset from the centre.
struct Transmitter {
    std::uint64_t freq = 433'920'000;  // Hz
    double amplitude = 60;             // counts around 127.5
    bool ook = false;                  // false: a continuous carrier
    // On-off keying, pulse-width coded, most significant bit first:
    // '1' = shortUs of carrier then longUs off; '0' = longUs of carrier then shortUs off.
    std::vector<bool> bits;            // empty: the default code a5c3f0 (24 bits)
    std::uint32_t shortUs = 400;
    std::uint32_t longUs = 800;
    std::uint32_t rows = 3;            // identical rows per message
    std::uint32_t rowGapUs = 3000;     // off between the last pulse of a row and the next row
    std::uint32_t periodUs = 1'000'000;  // from one message start to the next
    std::uint32_t startUs = 0;         // first message start, on the handle's sample clock (0 at
                                       // its first sample, running on across reads)
};

/// Bits of a hexadecimal code, four per digit, most significant first ("a5c3f0": 24 bits).
IQRELAY_SIM_API std::optional<std::vector<bool>> hexBits(const std::string& hex);

/// An extra call of the sample callback made by every read before its first buffer.
struct ExtraCallback {
    std::uint32_t length = 0;         // bytes handed to the callback (0 allowed)
    std::optional<std::uintptr_t> ctx;  // the context passed; none: the read's own context
};

/// Failures to inject. A status of 0 means "do not fail".
struct Failures {
    int open = 0;                       // rtlsdr_open's status
    int close = 0;                      // rtlsdr_close's status (the handle is released anyway)
    std::map<std::string, int> calls;   // by function name ("rtlsdr_set_tuner_gain"): its status
    int read = 0;                       // rtlsdr_read_async ends with this status ...
    std::uint64_t readAfter = 0;        // ... after this many buffers (0: at once)
    int cancel = 0;                     // rtlsdr_cancel_async's status ...
    int cancelTimes = 0;                // ... for this many calls, then it works again
    std::optional<int> gainsFirstCount;   // rtlsdr_get_tuner_gains(dev, NULL) reports this
    std::optional<int> gainsSecondCount;  // rtlsdr_get_tuner_gains(dev, list) reports this
};

/// The whole configuration. A default Config is one R820T dongle streaming noise in real time.
struct Config {
    std::vector<DeviceSpec> devices{DeviceSpec{}};
    std::vector<Transmitter> transmitters;
    bool fast = false;       // deliver buffers as fast as possible instead of at the sample rate
    bool stamp = false;      // bytes 0-7 of each buffer: its number in the read (from 0), bytes
                             // 8-15: steady_clock nanoseconds when the callback was called (LE)
    bool scribble = false;   // overwrite each buffer with 0xee once the callback returned
    std::uint32_t readStartDelayUs = 0;  // time inside rtlsdr_read_async before it runs
    std::vector<ExtraCallback> extraCallbacks;
    Failures fail;
    bool verbose = false;    // describe the configuration on stderr when the process starts
};

/// What a handle was told, read back.
struct Settings {
    std::uint32_t centerFreq = 0;
    std::uint32_t sampleRate = 0;
    int gainMode = 0;
    int gain = 0;
    int freqCorrection = 0;
    int agc = 0;
    int testMode = 0;
    int directSampling = 0;
    int offsetTuning = 0;
    int biasTee = 0;
    std::uint32_t rtlXtal = 28'800'000;
    std::uint32_t tunerXtal = 28'800'000;
    std::uint32_t bandwidth = 0;
    std::map<int, int> ifGains;  // stage -> gain
};

/// One recorded call into the library: its name, the handle (null for enumeration), and its
/// integer arguments in order (pointers as 0 for null and 1 otherwise, except a read's
/// context, which is recorded as its value).
struct Call {
    std::string fn;
    const rtlsdr_dev* dev = nullptr;
    std::vector<std::int64_t> args;
};

/// Replaces the configuration (open handles keep working with the new one) and clears the
/// call log and the counters. Any thread.
IQRELAY_SIM_API void configure(const Config& config);
/// configure(Config{}): one default dongle, real time, nothing injected.
IQRELAY_SIM_API void reset();
IQRELAY_SIM_API Config config();

/// Changes what a running read does from its next buffer on.
IQRELAY_SIM_API void setFast(bool fast);

/// Every call so far, in order.
IQRELAY_SIM_API std::vector<Call> calls();
/// Names of the calls so far, in order (handy for order checks).
IQRELAY_SIM_API std::vector<std::string> callNames();
/// Runs `hook` inside every recorded call, after it is logged and before it acts (on the
/// caller's thread, without the simulator's locks). Cleared by configure and reset.
IQRELAY_SIM_API void onCall(std::function<void(const Call&)> hook);

/// Settings of the handle most recently opened for `index` (kept after it is closed).
IQRELAY_SIM_API std::optional<Settings> settings(std::uint32_t index);
/// Handles currently open.
IQRELAY_SIM_API int openHandles();
/// Buffers handed to sample callbacks since configure/reset (extra callbacks not counted).
IQRELAY_SIM_API std::uint64_t buffersDelivered();
/// Calls currently inside rtlsdr_read_async (from entry to return).
IQRELAY_SIM_API int readsRunning();

/// The configuration the environment asks for (see sim/README.md), or an error text naming
/// the variable. `getenv` is injectable for tests.
IQRELAY_SIM_API std::optional<Config> configFromEnv(std::function<const char*(const char*)> getenv,
                                                    std::string* error);

}  // namespace sim
