#pragma once
// Test harness for integration tests on loopback: child processes with captured output, free
// ports, a WebSocket test agent and a raw rtl_tcp test listener. Every wait is bounded.
//
// Typical use:
//   auto [wsPort, first] = std::pair{support::freePort(), support::freePortRun(3)};
//   support::Process relay(support::binary("iqrelay"), {"-server", "-ws-addr", fmt(127.0.0.1:wsPort), ...});
//   relay.waitForLine(std::regex("relay server listening"), 10s);
//   support::TestAgent agent;  agent.connect(wsPort);  auto reply = agent.registerDevice(dev);
//   support::TestListener l;  l.connect(first);  auto header = l.readExactly(12, 5s);

#include "protocol/protocol.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace support {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

/// Path of a program built beside the tests ("iqrelay", "iqrelay-sim").
std::string binary(const std::string& name);

// ---- ports -------------------------------------------------------------------------------

/// A TCP port that was free on 127.0.0.1 a moment ago (bound with port 0, then released).
std::uint16_t freePort();

/// The first of `n` consecutive ports that can each be listened on every interface (as the
/// relay listens) at the moment, below the ephemeral range; 0 when none was found.
std::uint16_t freePortRun(int n);

/// Whether a listener on every interface can take `port` now (with address re-use, as the relay).
bool canListen(std::uint16_t port);

/// A listening socket of the test's own on every interface, holding a port until destroyed.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool ok() const { return fd >= 0; }

private:
    int fd = -1;
};

// ---- child processes -----------------------------------------------------------------------

/// Output lines of a child, appended by reader threads and read by the test.
class LineBuffer {
public:
    void append(std::string line);
    void finish();  // the stream ended
    /// Waits until the stream ended; whether it did within `timeout`.
    bool waitEnded(Millis timeout);
    /// The first line at index >= `from` that matches, waiting up to `timeout`; nullopt on time-out.
    std::optional<std::string> waitFor(const std::regex& re, Millis timeout, std::size_t from = 0);
    std::size_t count(const std::regex& re) const;
    /// Waits until `n` lines match; whether they did within `timeout`.
    bool waitForCount(const std::regex& re, std::size_t n, Millis timeout);
    std::vector<std::string> lines() const;
    std::string text() const;  // all lines joined with '\n'

private:
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> items;
    bool ended = false;
};

/// A child process (posix_spawn) with its standard output and standard error captured line by
/// line. The destructor kills it (SIGKILL, by PID) if it still runs and reaps it.
class Process {
public:
    /// `env` entries ("NAME=value") are added to the test's own environment.
    Process(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid > 0; }
    pid_t id() const { return pid; }

    LineBuffer& err() { return errLines; }
    LineBuffer& out() { return outLines; }
    /// Shorthand for err().waitFor: the relay and the agent log to standard error.
    std::optional<std::string> waitForLine(const std::regex& re, Millis timeout, std::size_t from = 0) {
        return errLines.waitFor(re, timeout, from);
    }

    void signal(int sig);
    /// The exit status (0..255), 128+N after signal N, or nullopt if it still runs after `timeout`.
    /// Once it has exited, its output up to the end is in err() and out() (unless a grandchild
    /// keeps the pipes open for more than a second).
    std::optional<int> waitExit(Millis timeout);

private:
    pid_t pid = -1;
    std::optional<int> status;
    LineBuffer outLines, errLines;
    std::thread outReader, errReader;
};

/// A relay child (`iqrelay -server`) listening on 127.0.0.1:wsPort with the given port range,
/// started and waited for ("relay server listening"). `extra` args are appended.
struct RelayProcess {
    /// `wsHost` is the host part of -ws-addr ("127.0.0.1", "0.0.0.0", or empty for every interface).
    RelayProcess(std::uint16_t firstPort, std::uint16_t lastPort, const std::vector<std::string>& extra = {},
                 const std::string& wsHost = "127.0.0.1");
    std::uint16_t wsPort = 0;
    std::unique_ptr<Process> proc;
    bool ready = false;
};

// ---- WebSocket test agent --------------------------------------------------------------------

/// One message received by the test agent.
struct Incoming {
    bool text = false;
    std::string data;
};

/// A WebSocket client playing the agent. Its connection is served by a thread of its own that
/// keeps reading, so the test can wait for the next message with a time limit or check that none
/// came, while it sends. Call it from one test thread.
class TestAgent {
public:
    TestAgent();
    ~TestAgent();  // drops the connection
    TestAgent(const TestAgent&) = delete;
    TestAgent& operator=(const TestAgent&) = delete;

    /// Connects to ws://127.0.0.1:port<target> and completes the handshake. With `autoRead`
    /// false nothing is read except the reply of registerDevice (an agent that stops reading).
    boost::system::error_code connect(std::uint16_t port, const std::string& target = "/", Millis timeout = 5000ms,
                                      bool autoRead = true);

    boost::system::error_code sendText(const std::string& text, Millis timeout = 5000ms);
    boost::system::error_code sendBinary(const std::vector<std::uint8_t>& data, Millis timeout = 5000ms);

    /// Sends `block` as binary messages back to back for `duration` (as fast as the relay takes
    /// them); the number of messages sent.
    std::uint64_t streamBinary(const std::vector<std::uint8_t>& block, Millis duration);

    /// Sends a register message for `dev` and returns the relay's reply (session or error).
    common::Result<protocol::Message> registerDevice(const protocol::DeviceInfo& dev, Millis timeout = 5000ms);

    /// The next message, waiting up to `timeout`; nullopt on time-out or once the connection ended
    /// and nothing is left.
    std::optional<Incoming> next(Millis timeout);
    /// The next text message decoded as a control message.
    common::Result<protocol::Message> nextMessage(Millis timeout);

    /// Waits until the relay ended the connection; its read error, or nullopt on time-out.
    std::optional<boost::system::error_code> waitClosed(Millis timeout);

    /// A close frame with `code`, then the end of the connection.
    void close(std::uint16_t code = 1000);
    /// Closes the network connection without a close frame.
    void drop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl;
};

/// A session's registration as a pool of agents holds it: the reply and its decoded fields.
struct Registration {
    bool ok = false;
    std::string error;  // transport error or the relay's error message
    protocol::Message reply;
};

/// Many agents on one thread: `n` connections opened and registered at once; they stay
/// registered until the pool is destroyed. For load and scale tests.
class AgentPool {
public:
    AgentPool(std::uint16_t wsPort, int n, const protocol::DeviceInfo& dev, Millis timeout = 30000ms);
    ~AgentPool();
    AgentPool(const AgentPool&) = delete;
    AgentPool& operator=(const AgentPool&) = delete;
    const std::vector<Registration>& results() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl;
};

// ---- rtl_tcp test listener -------------------------------------------------------------------

/// A plain TCP client of a session's port (blocking socket, every wait bounded by poll).
class TestListener {
public:
    TestListener() = default;
    ~TestListener();
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    /// Connects to 127.0.0.1:port; `rcvBuf` > 0 shrinks the receive buffer first (a slow reader).
    bool connect(std::uint16_t port, int rcvBuf = 0);
    /// Exactly n bytes; fewer when the connection ended or the time ran out.
    std::vector<std::uint8_t> readExactly(std::size_t n, Millis timeout);
    /// What one receive call returns once data is there (at most `max` bytes); empty on end or time-out.
    std::vector<std::uint8_t> readOnce(std::size_t max, Millis timeout);
    /// Reads and discards until the connection ends; the number of bytes, or nullopt on time-out.
    std::optional<std::size_t> drainUntilClosed(Millis timeout);
    /// Whether data is ready to read within `timeout` (or the connection ended).
    bool readable(Millis timeout);
    bool write(const std::vector<std::uint8_t>& bytes);
    /// Sends one command packet.
    bool sendCommand(std::uint8_t id, std::uint32_t value);
    void close();
    int fd() const { return sock; }

private:
    int sock = -1;
};

/// Block `i` of a recognisable stream: `size` bytes, each 8-byte group holding the block number
/// and the group number, so that any received run tells which block and offset it came from.
std::vector<std::uint8_t> patternBlock(std::uint32_t i, std::size_t size);
/// The block number that a received block of patternBlock data carries.
std::uint32_t patternBlockNumber(const std::uint8_t* data);

}  // namespace support
