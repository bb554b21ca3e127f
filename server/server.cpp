#include "server/server.hpp"

namespace server {
// Placeholder: replaced by the relay.
std::shared_ptr<Server> New(std::string, std::int64_t, std::int64_t, std::string) { return std::make_shared<Server>(); }
common::Result<void> Server::Run() { return common::Error{"relay not implemented yet"}; }
}  // namespace server
