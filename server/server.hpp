#pragma once
// The relay: a WebSocket endpoint for agents, and per registered agent a session with a TCP
// port of its own on which any number of rtl_tcp listeners receive the agent's samples.

#include "common/error.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace server {

class Server;
struct Session;
struct Relay;

/// A relay that will listen for agents on `wsAddr` (host:port, ":8080" for every interface) and
/// give sessions the ports portStart..portEnd in turn (1 <= portStart <= portEnd <= 65535);
/// `hostname`, when not empty, is announced in endpoints of a relay listening on every interface.
std::shared_ptr<Server> New(std::string wsAddr, std::int64_t portStart, std::int64_t portEnd, std::string hostname);

/// Time limits of a session. The program always uses the defaults; in-process tests shorten them.
struct Limits {
    /// A listener that neither completes a command packet nor takes an IQ block for this long is disconnected.
    std::chrono::steady_clock::duration idle = std::chrono::seconds(300);
    /// Deadline of every write to a listener and of every control message to an agent.
    std::chrono::steady_clock::duration write = std::chrono::seconds(5);
};

class Server : public std::enable_shared_from_this<Server> {
public:
    Server(std::string wsAddr, std::int64_t portStart, std::int64_t portEnd, std::string hostname);

    /// Serves until the process ends; returns only with an error ("ws listen: ..." when the
    /// listen address cannot be opened, or the error that ended accepting). Runs its own
    /// io_context on the calling thread and one more thread per further core.
    common::Result<void> Run();

    /// The next port of the rotation (portStart..portEnd, wrapping). Thread-safe.
    std::int64_t allocatePort();

    // In-process hooks for tests; the program does not use them.

    /// Listens on wsAddr and serves on `ioc` (run by the caller); returns the bound port.
    common::Result<std::uint16_t> start(boost::asio::io_context& ioc);
    /// Stops accepting agents (sessions already open go on). Any thread; takes effect on `ioc`.
    void stop();
    /// Replaces the time limits; affects sessions registered afterwards.
    void setLimits(Limits l);
    /// The ids of the sessions in the registry.
    std::vector<std::string> sessionIDs() const;

private:
    friend struct Relay;
    friend struct Session;

    const std::string wsAddr;
    const std::int64_t portStart;
    const std::int64_t portEnd;
    std::int64_t nextPort;  // guarded by portMu
    const std::string hostname;

    std::map<std::string, std::shared_ptr<Session>> sessions;  // guarded by sessionsMu
    mutable std::shared_mutex sessionsMu;
    std::mutex portMu;  // serialises allocation and opening of session ports
    Limits limits;      // read when a session is created
    std::shared_ptr<void> wsLn;  // the agents' listener (an Asio acceptor), kept for stop()
    std::optional<common::Error> serveErr;  // why accepting agents ended; guarded by portMu

    std::int64_t rotate();  // allocatePort's step; portMu held
};

}  // namespace server
