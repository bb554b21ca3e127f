#pragma once
// Conventions for coroutine tasks: error codes as values, and a completion handler that
// reports an exception escaping a task instead of swallowing it (as net::detached would).

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace common {

/// Asio operations complete with (error_code, ...) instead of throwing.
inline constexpr auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

/// Completion handler for co_spawn: a task that ends by an exception is a bug; log it.
inline void logTaskEnd(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        logf("task failed: {}", ex.what());
    } catch (...) {
        logf("task failed: unknown exception");
    }
}

}  // namespace common
