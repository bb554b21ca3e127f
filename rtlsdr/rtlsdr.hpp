#pragma once
// The agent's way to the dongle: a thin layer over librtlsdr. Every non-zero librtlsdr status
// becomes an error whose text carries it ("set gain: -1"); reported values pass through unchanged.

#include "common/error.hpp"
#include "common/queue.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct rtlsdr_dev;

namespace rtlsdr {

/// One copied librtlsdr buffer.
using SampleBlock = std::vector<std::uint8_t>;
/// The sample queue of one capture (capacity 128): filled by the sample callback, closed by the
/// capture worker after the library's read returned, drained by one consumer coroutine.
using SampleQueue = common::Queue<SampleBlock>;

inline constexpr std::size_t sampleQueueCapacity = 128;

/// Number of dongles librtlsdr sees.
std::uint32_t GetDeviceCount();
/// The dongle's name by index; empty when librtlsdr has none.
std::string GetDeviceName(std::uint32_t index);
/// The dongle's USB serial by index (256-byte buffer); empty when librtlsdr wrote none.
std::string GetDeviceSerial(std::uint32_t index);

class Device;

/// Opens dongle `index`: "rtlsdr_open failed: %d" on a non-zero status.
common::Result<std::shared_ptr<Device>> Open(std::uint32_t index);

/// One open dongle. Settings may be called from one task at a time, while a capture runs or not.
/// Shared by its owner, the capture worker and (through the registry) the sample callback.
/// After Close the settings return "device closed" and the getters 0 (the handle is gone).
/// Dropping the last reference without Close releases the handle too, but a running capture
/// holds a reference: cancel it or Close first.
class Device : public std::enable_shared_from_this<Device> {
public:
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    /// Cancels a running capture, waits until the capture worker is out of the library's read
    /// (about one buffer's time), unregisters the handle and releases it:
    /// "rtlsdr_close failed: %d" (the handle is released all the same). Closed at most once; a
    /// second call does nothing. Blocks its caller; any task.
    common::Result<void> Close();

    /// The settings: one librtlsdr call each; a non-zero status gives the error "<what>: %d"
    /// ("set gain: -1"). Booleans pass as 1/0; signed integers as their low 32 bits.

    common::Result<void> SetCenterFreq(std::uint32_t freq);
    common::Result<void> SetSampleRate(std::uint32_t rate);
    common::Result<void> SetGainMode(bool manual);
    common::Result<void> SetGain(std::int64_t gain);
    common::Result<void> SetFreqCorrection(std::int64_t ppm);
    common::Result<void> SetTestMode(bool on);
    common::Result<void> SetAGCMode(bool on);
    common::Result<void> SetDirectSampling(std::int64_t mode);
    common::Result<void> SetOffsetTuning(bool on);
    common::Result<void> SetBiasTee(bool on);
    common::Result<void> SetTunerIFGain(std::int64_t stage, std::int64_t gain);
    common::Result<void> SetXTALFreq(std::uint32_t rtlFreq, std::uint32_t tunerFreq);
    common::Result<void> ResetBuffer();

    /// The getters pass on what librtlsdr reports (0 on its failure); they never fail.
    std::uint32_t GetCenterFreq();
    std::uint32_t GetSampleRate();
    std::uint64_t GetTunerType();
    std::int64_t GetGain();
    /// The tuner's gains in tenths of a dB; empty when it reports none; "get tuner gains: %d".
    common::Result<std::vector<std::int64_t>> GetTunerGains();

    /// Starts a capture on a worker thread; returns its sample queue at once, or
    /// "async read already running". bufNum and bufLen reach librtlsdr as their low 32 bits.
    /// The queue is closed once the library's read has returned (cancelled or failed); a read
    /// that fails is no error here: the consumer only sees its queue closed.
    common::Result<std::shared_ptr<SampleQueue>> ReadAsync(std::int64_t bufNum, std::int64_t bufLen);

    /// Asks a running capture to end (never lost, even just after ReadAsync returned): "cancel async: %d".
    /// Does not wait for the capture to end. A cancel that librtlsdr refuses is kept and sent
    /// again once the read delivers, so the capture ends all the same; the refusal is an error
    /// only for the first cancel of a capture whose read was already delivering buffers.
    /// No error and no library call when no capture runs. Waits for the worker to have started.
    common::Result<void> CancelAsync();

private:
    /// One capture's own state: its queue and signals, shared by the record, the worker and
    /// (through the record) the sample callback.
    struct Capture;

    explicit Device(rtlsdr_dev* handle);
    friend common::Result<std::shared_ptr<Device>> Open(std::uint32_t index);

    /// The worker of one capture: sits in the library's read, then ends the capture.
    static void captureMain(std::shared_ptr<Device> self, std::shared_ptr<Capture> capture,
                            std::uint32_t bufNum, std::uint32_t bufLen);
    /// librtlsdr's sample callback; `ctx` is the handle. Never waits, never logs.
    static void onSamples(unsigned char* buf, std::uint32_t length, void* ctx);

    /// Sends the library's cancel and keeps it pending if refused; `mu` held, `c` running.
    int cancelLocked(Capture& c);

    rtlsdr_dev* const dev;  // set by Open, never changed; released by Close (or the destructor)

    std::mutex mu;  // guards running, capture and worker, and the setting of closed
    bool running = false;
    std::atomic<bool> closed{false};  // read without mu by the settings, which refuse a released handle
    // The current capture. Set only by ReadAsync while running is false and cleared by the
    // worker when it clears running, so the sample callback (which runs only inside the
    // library's read, while running is true) reads it without mu.
    std::shared_ptr<Capture> capture;
    std::thread worker;  // the current or last capture's worker, joined by the next capture or Close
};

namespace detail {
/// Whether `dev` has an entry in the registry the sample callback reads. For tests.
bool registered(const rtlsdr_dev* dev);
}  // namespace detail

}  // namespace rtlsdr
