#include "common/signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace common {

bool Signal::raise() {
    std::vector<std::shared_ptr<Bell>> wake;
    {
        std::lock_guard lock(mu);
        if (flag.load(std::memory_order_relaxed)) return false;
        flag.store(true, std::memory_order_release);
        wake.swap(waiters);
    }
    for (auto& b : wake) b->try_send(boost::system::error_code{});
    return true;
}

boost::asio::awaitable<void> Signal::wait() {
    auto bell = std::make_shared<Bell>(co_await boost::asio::this_coro::executor, 1);
    {
        std::lock_guard lock(mu);
        if (flag.load(std::memory_order_relaxed)) co_return;
        waiters.push_back(bell);
    }
    // The bell belongs to the waiter's execution context and must not outlive this wait:
    // forget it on every way out (cancelled by `||`, or the frame destroyed at shut-down).
    struct Forget {
        Signal* s;
        std::shared_ptr<Bell> b;
        ~Forget() {
            std::lock_guard lock(s->mu);
            s->waiters.erase(std::remove(s->waiters.begin(), s->waiters.end(), b), s->waiters.end());
        }
    } forget{this, bell};
    co_await bell->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace common
