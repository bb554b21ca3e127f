#pragma once
// The relay: a WebSocket endpoint for agents, and per registered agent a session with a TCP
// port of its own on which any number of rtl_tcp listeners receive the agent's samples.

#include "common/error.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace server {

class Server;

/// A relay that will listen for agents on `wsAddr` (host:port, ":8080" for every interface) and
/// give sessions the ports portStart..portEnd in turn (1 <= portStart <= portEnd <= 65535);
/// `hostname`, when not empty, is announced in endpoints of a relay listening on every interface.
std::shared_ptr<Server> New(std::string wsAddr, std::int64_t portStart, std::int64_t portEnd, std::string hostname);

class Server : public std::enable_shared_from_this<Server> {
public:
    /// Serves until the process ends; returns only with an error ("ws listen: ...").
    common::Result<void> Run();
    // ... the implementation's state ...
};

}  // namespace server
