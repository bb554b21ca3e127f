#pragma once
// Bounded FIFO queue between tasks and threads: a put that never waits (the item is dropped
// when the queue is full), an awaitable take for one consumer coroutine, and a close after which
// the consumer still receives what was queued and then sees the end.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace common {

/// A wake-up for one waiting coroutine; ringing it when it already rings does nothing.
using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
class Queue {
public:
    explicit Queue(std::size_t capacity) : cap(capacity) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    /// Appends `item` unless the queue is full or closed; never waits. Any thread.
    bool tryPut(T item) {
        std::shared_ptr<Bell> wake;
        {
            std::lock_guard lock(mu);
            if (closed || items.size() >= cap) return false;
            items.push_back(std::move(item));
            if (items.size() >= want) wake = bell;
        }
        if (wake) wake->try_send(boost::system::error_code{});
        return true;
    }

    /// No more puts; the consumer drains what is queued, then take() gives nullopt. Any thread.
    void close() {
        std::shared_ptr<Bell> wake;
        {
            std::lock_guard lock(mu);
            closed = true;
            wake = bell;
        }
        if (wake) wake->try_send(boost::system::error_code{});
    }

    /// The next item, waiting until `ready` items are queued (a consumer that needs several
    /// items at once is woken once for all of them) or the queue is closed; nullopt once the
    /// queue is closed and empty.
    /// One consumer coroutine at a time. Safe to race with other operations (`||`): when the
    /// take is cancelled it returns nullopt without removing an item, so no item is lost.
    boost::asio::awaitable<std::optional<T>> take(std::size_t ready = 1) {
        auto executor = co_await boost::asio::this_coro::executor;
        ready = std::clamp<std::size_t>(ready, 1, std::max<std::size_t>(cap, 1));
        for (;;) {
            std::shared_ptr<Bell> wait;
            {
                std::lock_guard lock(mu);
                if (items.size() >= ready || (closed && !items.empty())) {
                    T item = std::move(items.front());
                    items.pop_front();
                    co_return item;
                }
                if (closed) co_return std::nullopt;
                want = ready;
                bell = std::make_shared<Bell>(executor, 1);
                wait = bell;
            }
            // The bell is an I/O object of the consumer's execution context: it must not outlive
            // this wait (the context may be destroyed before the queue), so it is dropped on every
            // way out, the frame's destruction at shut-down included.
            BellReset reset{this, wait};
            auto [ec] = co_await wait->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            auto state = co_await boost::asio::this_coro::cancellation_state;
            if (ec || state.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
        }
    }

    /// Takes an item if one is there; never waits. Any thread.
    std::optional<T> tryTake() {
        std::lock_guard lock(mu);
        if (items.empty()) return std::nullopt;
        T item = std::move(items.front());
        items.pop_front();
        return item;
    }

    std::size_t size() const {
        std::lock_guard lock(mu);
        return items.size();
    }

    bool isClosed() const {
        std::lock_guard lock(mu);
        return closed;
    }

    std::size_t capacity() const { return cap; }

private:
    struct BellReset {
        Queue* q;
        std::shared_ptr<Bell> b;
        ~BellReset() {
            std::lock_guard lock(q->mu);
            if (q->bell == b) q->bell.reset();
        }
    };

    const std::size_t cap;
    mutable std::mutex mu;  // guards items, closed and bell
    std::deque<T> items;
    bool closed = false;
    std::shared_ptr<Bell> bell;  // set while the consumer waits
    std::size_t want = 1;        // how many queued items the waiting consumer needs
};

}  // namespace common
