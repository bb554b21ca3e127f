#include "client/client.hpp"

namespace client {
// Placeholder: replaced by the agent.
std::shared_ptr<Client> New(std::string, std::uint32_t) { return std::make_shared<Client>(); }
common::Result<void> Client::Run() { return common::Error{"agent not implemented yet"}; }
}  // namespace client
