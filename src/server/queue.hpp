#pragma once
// The unbounded queue that links routes, sockets and terminal runs.
//
// A send never waits and fails only once the receiving end is gone (dropped or
// closed). The receiver sees "closed" (an empty optional) only after every
// sender is gone and every queued item has been delivered. One receiver serves
// either a coroutine (`async_receive`) or a plain thread (`receive_blocking`).
//
// Queues are unbounded, but a producer that can wait may watch the backlog (the
// bytes still queued, for item types that count them) and hold back until the
// receiver has caught up.
#include <algorithm>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vemlar::server {

namespace detail {

// What an item adds to its queue's backlog: nothing, unless its type counts its
// bytes with a `backlog_size` function of its own.
template <typename T>
std::size_t backlog_size_of(const T& item) {
    if constexpr (requires {
                      { backlog_size(item) } -> std::convertible_to<std::size_t>;
                  })
        return backlog_size(item);
    else
        return 0;
}

template <typename T>
struct QueueCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable drained;
    std::deque<T> items;
    std::size_t backlog = 0;
    std::size_t senders = 0;
    bool receiver_gone = false;
    // The one suspended async receive, if any; completes with an item or with "closed".
    std::move_only_function<void(std::optional<T>)> waiter;
    // Producers waiting in `QueueWatch::wait_for_backlog`, and the largest backlog they wait for.
    std::size_t backlog_watchers = 0;
    std::size_t backlog_wanted = 0;

    bool drained_and_orphaned() const { return items.empty() && senders == 0; }
    // Nobody will send or take anything any more.
    bool finished() const { return senders == 0 || receiver_gone; }

    void push(T item) {
        backlog += backlog_size_of(item);
        items.push_back(std::move(item));
    }
    std::optional<T> pop() {
        if (items.empty()) return std::nullopt;
        std::optional<T> item(std::move(items.front()));
        items.pop_front();
        backlog -= backlog_size_of(*item);
        if (backlog_watchers && backlog <= backlog_wanted) drained.notify_all();
        return item;
    }
    // Refuses every later send and drops what is still queued; the dropped items
    // are handed back so that they are destroyed outside the lock.
    std::deque<T> shut() {
        receiver_gone = true;
        backlog = 0;
        drained.notify_all();
        return std::exchange(items, {});
    }
};

}  // namespace detail

template <typename T>
class QueueWatch;

// Identifies one queue, so that a holder of a sender can tell whether it still
// holds a particular connection's queue without keeping a copy of its sender.
using QueueId = std::uintptr_t;

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) { attach(); }
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { detach(); }

    // Queues `item`; false when the receiver is gone (the item is then dropped).
    bool send(T item) const {
        if (!core_) return false;
        std::move_only_function<void(std::optional<T>)> waiter;
        {
            std::lock_guard guard(core_->mutex);
            if (core_->receiver_gone) return false;
            if (core_->waiter) {
                waiter = std::move(core_->waiter);
                core_->waiter = nullptr;
            } else {
                core_->push(std::move(item));
            }
        }
        if (waiter) waiter(std::optional<T>(std::move(item)));
        else core_->ready.notify_one();
        return true;
    }

    QueueId id() const { return reinterpret_cast<QueueId>(core_.get()); }

    // The bytes queued and not yet taken by the receiver.
    std::size_t backlog() const {
        if (!core_) return 0;
        std::lock_guard guard(core_->mutex);
        return core_->backlog;
    }

    QueueWatch<T> watch() const { return QueueWatch<T>(core_); }

private:
    void attach() {
        if (!core_) return;
        std::lock_guard guard(core_->mutex);
        ++core_->senders;
    }
    void detach() {
        if (!core_) return;
        std::move_only_function<void(std::optional<T>)> waiter;
        {
            std::lock_guard guard(core_->mutex);
            if (--core_->senders == 0 && core_->items.empty()) {
                waiter = std::move(core_->waiter);
                core_->waiter = nullptr;
            }
        }
        if (waiter) waiter(std::nullopt);
        core_->ready.notify_all();
        core_->drained.notify_all();
        core_.reset();
    }

    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        core_ = std::move(other.core_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for the next item; empty once every sender is gone and the queue is drained.
    // At most one receive may be outstanding.
    template <typename Token = boost::asio::use_awaitable_t<>>
    auto async_receive(Token&& token = {}) {
        return boost::asio::async_initiate<Token, void(std::optional<T>)>(
            [core = core_](auto handler) { start_receive(core, std::move(handler)); }, token);
    }

    // The plain-thread form of `async_receive`.
    std::optional<T> receive_blocking() {
        std::unique_lock guard(core_->mutex);
        core_->ready.wait(guard, [&] { return !core_->items.empty() || core_->finished(); });
        return core_->pop();
    }

    // Refuses every later send and drops what is still queued.
    void close() {
        if (!core_) return;
        std::deque<T> dropped;
        std::lock_guard guard(core_->mutex);
        dropped = core_->shut();
    }

    QueueId id() const { return reinterpret_cast<QueueId>(core_.get()); }

    QueueWatch<T> watch() const { return QueueWatch<T>(core_); }

private:
    template <typename Handler>
    static void start_receive(const std::shared_ptr<detail::QueueCore<T>>& core, Handler handler) {
        namespace asio = boost::asio;
        // Completion always goes through the handler's own executor, never inline in
        // a sender's call, and keeps that executor busy while the receive waits.
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        auto complete = [executor, handler = std::move(handler)](std::optional<T> item) mutable {
            asio::post(executor, [handler = std::move(handler), item = std::move(item)]() mutable {
                std::move(handler)(std::move(item));
            });
        };
        std::unique_lock guard(core->mutex);
        if (!core->items.empty() || core->finished()) {
            auto item = core->pop();
            guard.unlock();
            complete(std::move(item));
            return;
        }
        core->waiter = std::move(complete);
    }

    std::shared_ptr<detail::QueueCore<T>> core_;
};

// A hold on a queue that neither sends nor receives, so it keeps no queue open:
// a producer waits through it for the backlog to shrink, and the queue's owner
// can shut the queue from outside.
template <typename T>
class QueueWatch {
public:
    QueueWatch() = default;
    explicit QueueWatch(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

    // Blocks until the backlog is at most `limit` bytes, or until nobody sends
    // into the queue or takes from it any more.
    void wait_for_backlog(std::size_t limit) const {
        if (!core_) return;
        std::unique_lock guard(core_->mutex);
        ++core_->backlog_watchers;
        core_->backlog_wanted = std::max(core_->backlog_wanted, limit);
        core_->drained.wait(guard, [&] { return core_->backlog <= limit || core_->finished(); });
        if (--core_->backlog_watchers == 0) core_->backlog_wanted = 0;
    }

    // Refuses every later send, drops what is queued and wakes the receiver,
    // which then reads "closed" at once.
    void shut() const {
        if (!core_) return;
        std::deque<T> dropped;
        std::move_only_function<void(std::optional<T>)> waiter;
        {
            std::lock_guard guard(core_->mutex);
            dropped = core_->shut();
            waiter = std::exchange(core_->waiter, nullptr);
        }
        if (waiter) waiter(std::nullopt);
        core_->ready.notify_all();
    }

private:
    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_queue() {
    auto core = std::make_shared<detail::QueueCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace vemlar::server
