/*
 * Checks what the queue promises its users: order of delivery, when it closes, when a send is
 * refused, and how its backlog is counted and watched. Several tests run twice, once with a thread
 * in receive_blocking and once with a coroutine that drain_async starts on an IoThread. A handle
 * is dropped by moving it into a local of a small block, which ends it at the closing brace while
 * the original variable stays in scope. Results that come from another thread are mostly awaited
 * with a bound of 30 seconds, so a queue that fails to close shows up as a failure.
 */
#include "server/queue.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "server/outgoing_message.hpp"

namespace vemlar::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Drains `rx` on an io_context thread and returns what it saw before "closed".
std::future<std::vector<int>> drain_async(asio::io_context& io, Receiver<int> rx) {
    // The receiver moves into the lambda, which co_spawn keeps alive as long as the coroutine
    // runs; the loop ends at the first empty item, the sign that the queue is closed.
    return asio::co_spawn(
        io,
        [rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<int>> {
            std::vector<int> seen;
            while (auto item = co_await rx.async_receive()) seen.push_back(*item);
            co_return seen;
        },
        asio::use_future);
}

template <typename T>
T wait(std::future<T>& future) {
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("queue never closed");
    return future.get();
}

// Runs an io_context on a thread of its own for the length of a scope. The order of the members
// matters: the thread starts running the context while the object is being built, so the context
// and its guard must exist before it.
struct IoThread {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~IoThread() {
        // Lets run() return once its remaining work is done; a join with the guard still held
        // would never end.
        guard.reset();
        thread.join();
    }
};

TEST(Queue, DeliversInOrderThenClosesOnceEverySenderIsGone) {
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking receive" : "async receive");
        auto [tx, rx] = unbounded_queue<int>();
        auto second = tx;
        // Even numbers go through the first sender and odd ones through its copy, so the expected
        // order 0 to 100 also shows that both feed one queue.
        for (int i = 0; i < 100; ++i) ASSERT_TRUE((i % 2 ? second : tx).send(i));
        {
            auto dropped = std::move(second);
        }
        ASSERT_TRUE(tx.send(100)) << "one sender left keeps the queue open";
        std::vector<int> seen;
        if (blocking) {
            // The last sender goes away on another thread while this one reads, so the close may
            // come before the reader has emptied the queue or while it is waiting.
            std::thread closer([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
            while (auto item = rx.receive_blocking()) seen.push_back(*item);
            closer.join();
        } else {
            IoThread io;
            auto result = drain_async(io.io, std::move(rx));
            { auto gone = std::move(tx); }
            seen = wait(result);
        }
        std::vector<int> expected(101);
        for (int i = 0; i <= 100; ++i) expected[i] = i;
        EXPECT_EQ(seen, expected) << "queued items are all delivered before closed";
    }
}

TEST(Queue, SendFailsOnlyOnceTheReceiverIsGone) {
    auto [tx, rx] = unbounded_queue<std::string>();
    EXPECT_TRUE(tx.send("kept"));
    // The receiver can go in two ways, by close() on a living object and by its destruction; both
    // have to make send return false. A default-constructed sender belongs to no queue and must
    // refuse as well.
    rx.close();
    EXPECT_FALSE(tx.send("after close"));
    auto [tx2, rx2] = unbounded_queue<std::string>();
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.send("after drop"));
    EXPECT_FALSE(Sender<std::string>{}.send("empty sender"));
}

TEST(Queue, NoSenderAtAllReadsClosedAtOnce) {
    auto [tx, rx] = unbounded_queue<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.receive_blocking(), std::nullopt);
}

TEST(Queue, AsyncReceiveWaitsForALateSend) {
    IoThread io;
    auto [tx, rx] = unbounded_queue<int>();
    auto result = drain_async(io.io, std::move(rx));
    // The receive is (most likely) already suspended when these arrive.
    ASSERT_TRUE(tx.send(7));
    ASSERT_TRUE(tx.send(8));
    { auto gone = std::move(tx); }
    // Holds whether the items came before or after the receive was suspended, so the test doesn't
    // depend on timing.
    EXPECT_EQ(wait(result), (std::vector<int>{7, 8}));
}

TEST(Queue, ManyProducersKeepEachProducersOrder) {
    constexpr int producers = 8, per_producer = 5000;
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking receive" : "async receive");
        auto [tx, rx] = unbounded_queue<int>();
        IoThread io;
        std::future<std::vector<int>> async_result;
        std::vector<int> seen;
        std::thread blocking_reader;
        if (blocking) {
            blocking_reader = std::thread([&, rx = std::move(rx)]() mutable {
                while (auto item = rx.receive_blocking()) seen.push_back(*item);
            });
        } else {
            async_result = drain_async(io.io, std::move(rx));
        }
        std::vector<std::thread> threads;
        // Each thread owns a copy of the sender. The original is dropped after the loop, so the
        // queue closes when the last producer ends; if it were kept, the reader would wait
        // forever.
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([p, own = tx] {
                for (int i = 0; i < per_producer; ++i) own.send(p * per_producer + i);
            });
        { auto gone = std::move(tx); }
        for (auto& t : threads) t.join();
        // The blocking reader fills `seen` by reference, so it must be joined before this thread
        // looks at the items.
        if (blocking) blocking_reader.join();
        else seen = wait(async_result);

        ASSERT_EQ(seen.size(), std::size_t{producers * per_producer});
        std::vector<int> last(producers, -1);
        for (int value : seen) {
            // Each producer sends its own range: number 3 sends 15000 to 19999, and 17234 / 5000
            // gives 3 again. Only the order within a range is checked, as the threads interleave
            // freely.
            const int p = value / per_producer;
            EXPECT_LT(last[p], value) << "producer " << p << " out of order";
            last[p] = value;
        }
    }
}

TEST(Queue, BacklogCountsTheBytesNotYetTaken) {
    auto [tx, rx] = unbounded_queue<OutgoingMessage>();
    tx.send(OutgoingMessage::binary(std::string(1000, 'a')));
    tx.send(OutgoingMessage::text("12345"));
    tx.send(OutgoingMessage::close());
    // 1000 bytes and 5 bytes; the close message adds nothing. Taking the first message leaves 5,
    // and closing the receiver discards the rest.
    EXPECT_EQ(tx.backlog(), 1005u);
    rx.receive_blocking();
    EXPECT_EQ(tx.backlog(), 5u);
    rx.close();
    EXPECT_EQ(tx.backlog(), 0u);
}

TEST(Queue, AWatcherWaitsUntilTheBacklogShrinksOrTheQueueIsDone) {
    enum class Release { Taken, LastSenderGone, ReceiverClosed };
    for (auto release : {Release::Taken, Release::LastSenderGone, Release::ReceiverClosed}) {
        SCOPED_TRACE(static_cast<int>(release));
        auto [tx, rx] = unbounded_queue<OutgoingMessage>();
        for (int i = 0; i < 4; ++i) tx.send(OutgoingMessage::binary(std::string(1000, 'x')));
        const auto watch = tx.watch();
        // Of 4000 queued bytes, three takes leave 1000, which meets the limit. In the other two
        // cases nothing is taken, so only the end of the queue can release the watcher.
        const std::size_t limit = release == Release::Taken ? 1000 : 0;
        // A copy of tx would keep the queue open and spoil the case of the last sender, so the
        // cases without a take observe an empty sender instead.
        auto observer = release == Release::Taken ? tx : Sender<OutgoingMessage>();
        auto watcher = std::async(std::launch::async, [&] {
            watch.wait_for_backlog(limit);
            return observer.backlog();
        });
        switch (release) {
        case Release::Taken:
            // Stops early once the watcher is done, and takes no more than the four queued
            // messages, so the receive has no reason to block.
            for (int i = 0; i < 4 && watcher.wait_for(0s) != std::future_status::ready; ++i) rx.receive_blocking();
            break;
        case Release::LastSenderGone: {
            auto gone = std::move(tx);
            break;
        }
        case Release::ReceiverClosed:
            rx.close();
            break;
        }
        ASSERT_EQ(watcher.wait_for(30s), std::future_status::ready);
        EXPECT_LE(watcher.get(), limit) << "the watcher returned before the backlog had shrunk";
    }
}

TEST(Queue, ShutFromOutsideEndsAWaitingReceiveAndRefusesSends) {
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking receive" : "async receive");
        auto [tx, rx] = unbounded_queue<int>();
        IoThread io;
        std::future<std::vector<int>> result;
        if (blocking) {
            result = std::async(std::launch::async, [rx = std::move(rx)]() mutable {
                std::vector<int> seen;
                while (auto item = rx.receive_blocking()) seen.push_back(*item);
                return seen;
            });
        } else {
            result = drain_async(io.io, std::move(rx));
        }
        ASSERT_TRUE(tx.send(1));
        tx.watch().shut();
        EXPECT_FALSE(tx.send(2));
        // The sender still lives: only the shut ends the receive.
        const auto seen = wait(result);
        // The shut may come before or after the receiver takes the 1, so both results are right;
        // the refused 2 must not appear.
        EXPECT_TRUE(seen.empty() || seen == std::vector<int>{1});
    }
}

TEST(Queue, IdsTellQueuesApart) {
    auto [a_tx, a_rx] = unbounded_queue<int>();
    auto [b_tx, b_rx] = unbounded_queue<int>();
    auto a_copy = a_tx;
    EXPECT_EQ(a_copy.id(), a_rx.id());
    EXPECT_NE(a_tx.id(), b_tx.id());
}

}  // namespace
}  // namespace vemlar::server
