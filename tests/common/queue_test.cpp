/*
 * Checks common::Queue, a bounded queue whose tryPut never blocks and returns false when the queue
 * is full or closed, and whose coroutine take waits on an asio io_context. It also checks
 * common::Signal, a one-shot event every waiter sees. Consumers run as co_spawned tasks ended
 * through logTaskEnd, and producers are other tasks or a plain thread. Each test drives the
 * context with run_for or poll so the waits can complete.
 */
#include "common/queue.hpp"
#include "common/signal.hpp"
#include "common/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

namespace {

TEST(Queue, DropsWhenFullAndDrainsAfterClose) {
    // Capacity 3: the fourth put returns false and the item is lost, not held back.
    common::Queue<int> q(3);
    EXPECT_TRUE(q.tryPut(1));
    EXPECT_TRUE(q.tryPut(2));
    EXPECT_TRUE(q.tryPut(3));
    EXPECT_FALSE(q.tryPut(4));  // full: dropped
    q.close();
    EXPECT_FALSE(q.tryPut(5));  // closed

    net::io_context ioc;
    std::vector<int> got;
    bool ended = false;
    net::co_spawn(ioc, [&]() -> net::awaitable<void> {
        while (auto v = co_await q.take()) got.push_back(*v);
        ended = true;
    }, common::logTaskEnd);
    ioc.run_for(5s);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(ended);
}

TEST(Queue, ForeignThreadProducerWakesConsumer) {
    auto q = std::make_shared<common::Queue<int>>(128);
    net::io_context ioc;
    std::vector<int> got;
    net::co_spawn(ioc, [&]() -> net::awaitable<void> {
        while (auto v = co_await q->take()) got.push_back(*v);
    }, common::logTaskEnd);
    // The producer thread retries tryPut whenever the 128 slots are full, so no item is dropped
    // and the consumer must see 0..9999 in order; close ends the consumer's loop.
    std::thread producer([q] {
        for (int i = 0; i < 10000; ++i)
            while (!q->tryPut(i)) std::this_thread::yield();
        q->close();
    });
    // run_for returns before the limit once the consumer has finished and no work remains.
    ioc.run_for(20s);
    producer.join();
    ASSERT_EQ(got.size(), 10000u);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(Queue, TakeRacedWithSignalLosesNoItem) {
    // A consumer that waits for "an item or the stop signal" many times over: every item put
    // must be taken exactly once, whichever side wins each race.
    net::io_context ioc;
    common::Queue<int> q(16);
    common::Signal stop;
    std::vector<int> got, put;
    net::co_spawn(ioc, [&]() -> net::awaitable<void> {
        for (;;) {
            // With ||, the losing operation is cancelled; index 1 means the stop signal won. The
            // equality check below requires that a cancelled take never removed an item.
            auto r = co_await (q.take() || stop.wait());
            if (r.index() == 1) break;
            if (auto& v = std::get<0>(r)) got.push_back(*v);
        }
        while (auto v = q.tryTake()) got.push_back(*v);
    }, common::logTaskEnd);
    net::co_spawn(ioc, [&]() -> net::awaitable<void> {
        net::steady_timer t(co_await net::this_coro::executor);
        for (int i = 0; i < 2000; ++i) {
            // Only accepted puts are recorded: with 16 slots a put can be refused when the
            // consumer lags.
            if (q.tryPut(i)) put.push_back(i);
            if (i % 7 == 0) {
                // A zero-length timer wait every 7th item yields to the consumer, so the two tasks
                // interleave and the race happens many times.
                t.expires_after(0s);
                co_await t.async_wait(common::asTuple);
            }
        }
        stop.raise();
    }, common::logTaskEnd);
    ioc.run_for(20s);
    // More than 100 accepted items shows the race was exercised many times.
    EXPECT_GT(put.size(), 100u);
    EXPECT_EQ(got, put);
}

TEST(Queue, TakeWaitsUntilEnoughAreQueued) {
    // take(3) resumes only once three items are there, then hands them out in order; after a
    // close the rest comes out even though it is fewer, and more than the capacity means full.
    net::io_context ioc;
    common::Queue<int> q(4);
    // The second member is the queue size right after the take returned, which shows each take
    // hands out one item.
    std::vector<std::pair<int, std::size_t>> got;  // item, items still queued when it was taken
    net::co_spawn(ioc, [&]() -> net::awaitable<void> {
        // take(want) waits until want items are queued or the queue is closed, then returns one
        // item. Here take(3) waits for three, each take(1) proceeds at once, the next take(3) must
        // not wake on item 4 alone, and after close it yields what is left.
        for (std::size_t want : {3u, 1u, 1u, 3u, 100u}) {
            auto v = co_await q.take(want);
            if (!v) break;
            got.emplace_back(*v, q.size());
        }
    }, common::logTaskEnd);
    // restart clears the stopped state the previous run_for left, so each settle runs ready
    // handlers again.
    auto settle = [&] { ioc.restart(), ioc.run_for(50ms); };
    settle();
    q.tryPut(1);
    q.tryPut(2);
    settle();
    EXPECT_TRUE(got.empty()) << "woken before the third item";
    q.tryPut(3);
    settle();
    // Trace: the third put wakes take(3), which returns 1 with 2 left; take(1) returns 2 with 1
    // left and take(1) returns 3 with 0 left.
    EXPECT_EQ(got, (std::vector<std::pair<int, std::size_t>>{{1, 2}, {2, 1}, {3, 0}}));
    q.tryPut(4);
    settle();
    EXPECT_EQ(got.size(), 3u) << "take(3) woken by one item";
    q.close();
    settle();
    ASSERT_EQ(got.size(), 4u);
    // Close releases the pending take(3) with the single item 4; the next take(100) finds the
    // queue closed and empty, gets nullopt and the loop breaks.
    EXPECT_EQ(got.back(), (std::pair<int, std::size_t>{4, 0}));
}

TEST(Signal, WakesEveryWaiterOnce) {
    net::io_context ioc;
    common::Signal s;
    int woken = 0;
    for (int i = 0; i < 3; ++i)
        net::co_spawn(ioc, [&]() -> net::awaitable<void> {
            co_await s.wait();
            ++woken;
        }, common::logTaskEnd);
    // poll runs the three tasks up to their wait without blocking, so none can have passed it yet.
    ioc.poll();
    EXPECT_EQ(woken, 0);
    // raise reports true only on the first call; later calls change nothing.
    EXPECT_TRUE(s.raise());
    EXPECT_FALSE(s.raise());
    ioc.run_for(5s);
    EXPECT_EQ(woken, 3);
    EXPECT_TRUE(s.raised());
}

}  // namespace
