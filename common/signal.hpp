#pragma once
// A one-shot event: raised once, tested without waiting, awaited by any number of coroutines.

#include "common/queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace common {

class Signal {
public:
    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    /// Raises the signal; later calls do nothing. Returns true for the call that raised it. Any thread.
    bool raise();

    /// Whether the signal has been raised. Any thread.
    bool raised() const { return flag.load(std::memory_order_acquire); }

    /// Completes once the signal is raised (at once if it was). Cancellable, so it can be raced
    /// with another operation (`||`).
    boost::asio::awaitable<void> wait();

private:
    std::atomic<bool> flag{false};
    std::mutex mu;  // guards waiters and the raise itself
    std::vector<std::shared_ptr<Bell>> waiters;
};

}  // namespace common
