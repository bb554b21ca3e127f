#include "client/client.hpp"

// g++ 12 inlines Asio's coroutine frame allocator into large coroutines (with sanitizers or at
// -O3) and then sees its operator new paired with std::free: a false alarm about Asio's
// recycling allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "client/dial.hpp"
#include "common/goformat.hpp"
#include "common/log.hpp"
#include "common/queue.hpp"
#include "common/signal.hpp"
#include "common/task.hpp"
#include "protocol/protocol.hpp"
#include "rtlsdr/rtlsdr.hpp"
#include "rtltcp/rtltcp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

namespace client {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using Duration = std::chrono::steady_clock::duration;

// What the dongle is set to whenever a connection opens it.
constexpr std::uint32_t startFreq = 100000000;
constexpr std::uint32_t startRate = 2048000;
constexpr std::int64_t captureBuffers = 15;
constexpr std::int64_t captureBufferLen = 16384;
// Sample blocks are sent in IQ blocks of at least this many bytes: two 16 KiB buffers per
// WebSocket message halves the message rate.
constexpr std::size_t iqBatchSize = 32768;
constexpr std::size_t cmdQueueCapacity = 16;
// How long the end of a connection waits for its streaming task before closing the dongle anyway.
constexpr auto streamStopLimit = std::chrono::seconds(5);

std::string goDuration(Duration d) {
    return common::goDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// One established connection to the relay and the tasks that live as long as it does.
struct Connection {
    explicit Connection(std::shared_ptr<Conn> c) : ws(std::move(c)) {}
    std::shared_ptr<Conn> ws;
    common::Signal end;          // raised once, by readLoop, when the connection is over
    common::Signal sdrLoopDone;  // sdrLoop has returned: no command touches the dongle any more
    common::Signal streamDone;   // the streaming task has returned
};

}  // namespace

struct Client::Impl {
    Impl(std::string url, std::uint32_t idx, Settings s)
        : serverURL(std::move(url)), deviceIdx(idx), settings(std::move(s)) {
        dialOpts.proxy = proxyConfigFromEnvironment();
        dialOpts.extraCAFile = settings.extraCAFile;
        dialOpts.timeout = settings.dialTimeout;
    }

    const std::string serverURL;
    const std::uint32_t deviceIdx;
    const Settings settings;
    DialOptions dialOpts;
    // Declared before every member whose timers, sockets or wake-ups are bound to them, so
    // that they are destroyed after those. `ioc` runs on Run's thread: the connection loop, the
    // reader and the streaming task. `cmdIoc` runs on a thread of its own: sdrLoop, so that a
    // slow dongle call (a USB control transfer) never holds up reading from or writing to the
    // relay; meanwhile commands wait in the command queue, up to its 16.
    net::io_context ioc{1};
    net::io_context cmdIoc{1};
    std::shared_ptr<Conn> ws;
    std::string sessionID;
    std::string endpoint;
    std::shared_ptr<rtlsdr::Device> dev;  // open only while a connection is up
    protocol::DeviceInfo devInfo;
    common::Queue<rtltcp::Command> cmdCh{cmdQueueCapacity};
    common::Signal done;

    common::Result<void> run();
    common::Result<void> probe();
    net::awaitable<void> connectionLoop();
    net::awaitable<bool> sleepOrStop(Duration d);
    net::awaitable<common::Result<std::shared_ptr<Connection>>> connect();
    net::awaitable<common::Result<void>> writeMsg(const protocol::Message& msg);
    net::awaitable<void> readLoop(std::shared_ptr<Connection> c);
    net::awaitable<void> readMessages(std::shared_ptr<Connection> c);
    void handleMessage(const protocol::Message& msg);
    void startSDR(const std::shared_ptr<Connection>& c);
    net::awaitable<void> streamIQ(std::shared_ptr<Connection> c, std::shared_ptr<rtlsdr::SampleQueue> samples);
    static net::awaitable<void> sdrLoop(std::shared_ptr<Connection> c, common::Queue<rtltcp::Command>& cmds,
                                        std::shared_ptr<rtlsdr::Device> device);
    static void applyCommand(rtlsdr::Device& d, const rtltcp::Command& cmd);
    net::awaitable<void> stopSDR(const std::shared_ptr<Connection>& c);
};

std::shared_ptr<Client> New(std::string serverURL, std::uint32_t deviceIdx) {
    return New(std::move(serverURL), deviceIdx, Settings{});
}

std::shared_ptr<Client> New(std::string serverURL, std::uint32_t deviceIdx, Settings settings) {
    return std::make_shared<Client>(std::make_unique<Client::Impl>(std::move(serverURL), deviceIdx, std::move(settings)));
}

Client::Client(std::unique_ptr<Impl> i) : impl(std::move(i)) {}
Client::~Client() = default;

common::Result<void> Client::Run() { return impl->run(); }

void Client::Stop() { impl->done.raise(); }

common::Result<void> Client::Impl::run() {
    auto probed = probe();
    if (!probed) return probed.error();
    // The connection loop, the reader and the streaming task run on this thread, sdrLoop on the
    // command thread; librtlsdr's capture thread only puts sample blocks into the sample queue.
    auto onEnd = [this](std::exception_ptr e) {
        common::logTaskEnd(e);
        ioc.stop();
    };
    auto cmdWork = net::make_work_guard(cmdIoc);
    std::thread cmdThread([this] { cmdIoc.run(); });
    net::co_spawn(ioc, connectionLoop(), onEnd);
    ioc.run();
    // Every connection's sdrLoop has ended by now (the loop only returns between connections).
    cmdWork.reset();
    cmdIoc.stop();
    cmdThread.join();
    return {};
}

common::Result<void> Client::Impl::probe() {
    if (rtlsdr::GetDeviceCount() == 0) return common::Error{"no RTL-SDR devices found"};
    std::string name = rtlsdr::GetDeviceName(deviceIdx);
    std::string serial = rtlsdr::GetDeviceSerial(deviceIdx);
    auto d = rtlsdr::Open(deviceIdx);
    if (!d) return common::wrap("open device", d.error());
    auto tuner = (*d)->GetTunerType();
    std::vector<std::int64_t> gains;
    if (auto g = (*d)->GetTunerGains()) gains = std::move(*g);
    (void)(*d)->Close();

    devInfo.Name = name;
    devInfo.Serial = serial;
    devInfo.TunerType = static_cast<std::int64_t>(tuner);
    devInfo.GainCount = static_cast<std::int64_t>(gains.size());
    devInfo.Gains = std::move(gains);
    common::logf("device: {} (serial={} tuner={} gains={})", common::escapeControl(name), common::escapeControl(serial),
                 devInfo.TunerType, devInfo.GainCount);
    return {};
}

net::awaitable<void> Client::Impl::connectionLoop() {
    for (;;) {
        Duration delay = settings.retryBase;
        std::shared_ptr<Connection> conn;
        for (;;) {
            if (done.raised()) co_return;
            auto attempt = co_await connect();
            if (attempt) {
                conn = std::move(*attempt);
                break;
            }
            common::logf("connection failed: {} (retrying in {})", attempt.error().text, goDuration(delay));
            if (co_await sleepOrStop(delay)) co_return;
            delay = std::min(delay * 2, settings.retryMax);
        }

        // The stop signal is not watched while connected: the connection ends on its own.
        co_await conn->end.wait();
        co_await conn->sdrLoopDone.wait();
        co_await stopSDR(conn);
        common::logf("disconnected, reconnecting in {}...", goDuration(settings.reconnectDelay));
        if (co_await sleepOrStop(settings.reconnectDelay)) co_return;
    }
}

net::awaitable<bool> Client::Impl::sleepOrStop(Duration d) {
    net::steady_timer timer(ioc, d);
    auto r = co_await (timer.async_wait(common::asTuple) || done.wait());
    co_return r.index() == 1;
}

net::awaitable<common::Result<std::shared_ptr<Connection>>> Client::Impl::connect() {
    auto parsed = boost::urls::parse_uri(serverURL);
    if (!parsed) co_return common::wrap("parse url", parsed.error());
    if (auto port = checkPort(*parsed); !port) co_return common::wrap("parse url", port.error());
    boost::urls::url u(*parsed);

    auto dialed = co_await Dial(u, dialOpts);
    if (!dialed) co_return common::wrap("dial", dialed.error());
    ws = std::move(*dialed);

    auto reg = protocol::NewRegisterMessage(devInfo);
    auto sent = co_await writeMsg(reg);
    if (!sent) {
        ws->close();
        co_return common::wrap("register", sent.error());
    }

    // The relay answers at once; one that accepted the WebSocket but never answers must not
    // hold the agent for ever.
    auto reply = co_await ws->read(settings.sessionTimeout);
    if (!reply) {
        ws->close();
        co_return common::wrap("read session", reply.error());
    }
    auto msg = protocol::ParseMessage(reply->data);
    if (!msg || msg->Type != "session") {
        ws->close();
        std::string type;
        std::string err = "<nil>";
        if (msg) type = msg->Type;
        else err = msg.error().text;
        co_return common::Error{fmt::format("expected session, got type={} err={}", common::escapeControl(type), err)};
    }
    sessionID = msg->SessionID;
    endpoint = msg->Endpoint;

    std::string banner = fmt::format("\n=== SDR Available At ===\n{}\n========================\n\n",
                                     common::escapeControl(endpoint));
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);
    common::logf("session: {} endpoint: {}", common::escapeControl(sessionID), common::escapeControl(endpoint));

    auto conn = std::make_shared<Connection>(ws);
    startSDR(conn);
    net::co_spawn(ioc, readLoop(conn), common::logTaskEnd);
    // sdrLoop gets the dongle (or none) as it is now: `dev` is only changed again by Run's task
    // after sdrLoop has ended.
    net::co_spawn(cmdIoc, sdrLoop(conn, cmdCh, dev), common::logTaskEnd);
    co_return conn;
}

net::awaitable<common::Result<void>> Client::Impl::writeMsg(const protocol::Message& msg) {
    auto text = protocol::Encode(msg);
    if (!text) co_return text.error();
    auto ec = co_await ws->write(text->data(), text->size(), false, settings.writeTimeout);
    if (ec) co_return common::fromCode(ec);
    co_return common::Result<void>{};
}

net::awaitable<void> Client::Impl::readLoop(std::shared_ptr<Connection> c) {
    try {
        co_await readMessages(c);
    } catch (const std::exception& e) {
        common::logf("ws read: {}", e.what());
    }
    // First the signal, then the socket: whoever wakes on the signal finds the connection over,
    // and a write in progress fails at once instead of waiting for its deadline.
    c->end.raise();
    c->ws->close();
}

net::awaitable<void> Client::Impl::readMessages(std::shared_ptr<Connection> c) {
    for (;;) {
        auto msg = co_await c->ws->read(std::nullopt);
        if (!msg) {
            auto code = c->ws->closeCode();
            // 1000 and 1001 are the relay's ordinary goodbyes; a close made here follows a failed
            // write that was already logged.
            if (code != 1000 && code != 1001 && !c->ws->closedHere()) common::logf("ws read: {}", msg.error().text);
            co_return;
        }
        if (!msg->text) continue;
        auto parsed = protocol::ParseMessage(msg->data);
        if (!parsed) {
            common::logf("parse message: {}", parsed.error().text);
            continue;
        }
        handleMessage(*parsed);
    }
}

void Client::Impl::handleMessage(const protocol::Message& msg) {
    if (msg.Type == "error") {
        common::logf("server error: {}", common::escapeControl(msg.Error));
        return;
    }
    if (msg.Type != "command" || !msg.Cmd || !msg.Value) return;
    rtltcp::Command cmd;
    cmd.ID = static_cast<std::uint8_t>(static_cast<std::uint64_t>(*msg.Cmd) & 0xff);
    cmd.Value = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*msg.Value) & 0xffffffff);
    // Never wait for the dongle here: a full queue drops the command.
    (void)cmdCh.tryPut(cmd);
}

void Client::Impl::startSDR(const std::shared_ptr<Connection>& c) {
    if (dev) return;
    common::logf("starting SDR...");
    auto d = rtlsdr::Open(deviceIdx);
    if (!d) {
        common::logf("open SDR: {}", d.error().text);
        return;
    }
    auto& device = *d;
    (void)device->SetCenterFreq(startFreq);
    (void)device->SetSampleRate(startRate);
    (void)device->SetGainMode(false);
    (void)device->ResetBuffer();
    auto samples = device->ReadAsync(captureBuffers, captureBufferLen);
    if (!samples) {
        common::logf("start async: {}", samples.error().text);
        (void)device->Close();
        return;
    }
    dev = device;
    common::logf("SDR streaming (freq={}, rate={})", startFreq, startRate);
    net::co_spawn(ioc, streamIQ(c, std::move(*samples)), common::logTaskEnd);
}

net::awaitable<void> Client::Impl::streamIQ(std::shared_ptr<Connection> c,
                                            std::shared_ptr<rtlsdr::SampleQueue> samples) {
    // Allocated once; clear() keeps the room for the next IQ block.
    std::vector<std::uint8_t> batch;
    batch.reserve(iqBatchSize);
    bool failed = false;
    for (;;) {
        // Woken once per IQ block, when the dongle buffers that complete it are all there.
        constexpr auto bufLen = static_cast<std::size_t>(captureBufferLen);
        auto block = co_await samples->take((iqBatchSize - batch.size() + bufLen - 1) / bufLen);
        if (!block) break;
        batch.insert(batch.end(), block->begin(), block->end());
        if (batch.size() < iqBatchSize) continue;
        auto ec = co_await c->ws->write(batch.data(), batch.size(), true, settings.writeTimeout);
        batch.clear();
        if (ec) {
            common::logf("ws write iq: {}", ec.message());
            // The relay is no longer fed: end the connection, so that the reader ends, the
            // dongle is stopped and the agent connects again.
            c->ws->close();
            failed = true;
            break;
        }
    }
    if (!failed && !batch.empty()) (void)co_await c->ws->write(batch.data(), batch.size(), true, settings.writeTimeout);
    c->streamDone.raise();
}

net::awaitable<void> Client::Impl::sdrLoop(std::shared_ptr<Connection> c, common::Queue<rtltcp::Command>& cmds,
                                           std::shared_ptr<rtlsdr::Device> device) {
    for (;;) {
        // Queue::take gives up its item when it loses the race, so no command is lost here;
        // commands left in the queue go to the next connection.
        auto next = co_await (cmds.take() || c->end.wait());
        if (next.index() == 1) break;
        auto& cmd = std::get<0>(next);
        if (!cmd) break;
        if (device) applyCommand(*device, *cmd);
    }
    c->sdrLoopDone.raise();
}

void Client::Impl::applyCommand(rtlsdr::Device& d, const rtltcp::Command& cmd) {
    common::logf("cmd: id=0x{:02x} value={}", static_cast<unsigned>(cmd.ID), cmd.Value);
    const std::uint32_t v = cmd.Value;
    // Results are ignored: a listener's command that the dongle refuses changes nothing.
    switch (cmd.ID) {
    case rtltcp::CmdSetFreq: (void)d.SetCenterFreq(v); break;
    case rtltcp::CmdSetSampleRate: (void)d.SetSampleRate(v); break;
    case rtltcp::CmdSetGainMode: (void)d.SetGainMode(v != 0); break;
    case rtltcp::CmdSetGain: (void)d.SetGain(static_cast<std::int64_t>(v)); break;
    case rtltcp::CmdSetFreqCorr: (void)d.SetFreqCorrection(static_cast<std::int32_t>(v)); break;
    case rtltcp::CmdSetIFGain: {
        auto stage = static_cast<std::int16_t>(static_cast<std::uint16_t>(v >> 16));
        auto gain = static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xffff));
        (void)d.SetTunerIFGain(stage, gain);
        break;
    }
    case rtltcp::CmdSetTestMode: (void)d.SetTestMode(v != 0); break;
    case rtltcp::CmdSetAGCMode: (void)d.SetAGCMode(v != 0); break;
    case rtltcp::CmdSetDirectSamp: (void)d.SetDirectSampling(static_cast<std::int64_t>(v)); break;
    case rtltcp::CmdSetOffsetTune: (void)d.SetOffsetTuning(v != 0); break;
    case rtltcp::CmdSetRTLXTAL:
    case rtltcp::CmdSetTunerXTAL: {
        // A new crystal frequency changes what the tuner and resampler registers mean: set the
        // frequency and rate again so the listener keeps what it asked for.
        auto freq = d.GetCenterFreq();
        auto rate = d.GetSampleRate();
        if (cmd.ID == rtltcp::CmdSetRTLXTAL) (void)d.SetXTALFreq(v, 0);
        else (void)d.SetXTALFreq(0, v);
        (void)d.SetCenterFreq(freq);
        (void)d.SetSampleRate(rate);
        break;
    }
    case rtltcp::CmdSetGainIdx: {
        auto gains = d.GetTunerGains();
        if (gains && v < gains->size()) (void)d.SetGain((*gains)[v]);
        break;
    }
    case rtltcp::CmdSetBiasTee: (void)d.SetBiasTee(v != 0); break;
    default: break;  // no meaning: logged only
    }
}

net::awaitable<void> Client::Impl::stopSDR(const std::shared_ptr<Connection>& c) {
    if (!dev) co_return;
    (void)dev->CancelAsync();
    // The streaming task ends once the cancelled capture has closed its queue. Close() would end
    // a capture that ignores the cancel, so the wait is bounded.
    net::steady_timer limit(ioc, streamStopLimit);
    co_await (c->streamDone.wait() || limit.async_wait(common::asTuple));
    (void)dev->Close();
    dev.reset();
}

}  // namespace client
