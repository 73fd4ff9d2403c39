#pragma once
// The unbounded queue that links routes, sockets and terminal runs.
//
// A send never waits and fails only once the receiving end is gone (dropped or
// closed). The receiver sees "closed" (an empty optional) only after every
// sender is gone and every queued item has been delivered. One receiver serves
// either a coroutine (`async_receive`) or a plain thread (`receive_blocking`).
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

template <typename T>
struct QueueCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
    // The one suspended async receive, if any; completes with an item or with "closed".
    std::move_only_function<void(std::optional<T>)> waiter;

    bool drained_and_orphaned() const { return items.empty() && senders == 0; }
};

}  // namespace detail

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
                core_->items.push_back(std::move(item));
            }
        }
        if (waiter) waiter(std::optional<T>(std::move(item)));
        else core_->ready.notify_one();
        return true;
    }

    QueueId id() const { return reinterpret_cast<QueueId>(core_.get()); }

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
        core_->ready.wait(guard, [&] { return !core_->items.empty() || core_->senders == 0; });
        return take_front(*core_);
    }

    // Refuses every later send and drops what is still queued.
    void close() {
        if (!core_) return;
        std::deque<T> dropped;
        {
            std::lock_guard guard(core_->mutex);
            core_->receiver_gone = true;
            dropped.swap(core_->items);
        }
    }

    QueueId id() const { return reinterpret_cast<QueueId>(core_.get()); }

private:
    static std::optional<T> take_front(detail::QueueCore<T>& core) {
        if (core.items.empty()) return std::nullopt;
        std::optional<T> item(std::move(core.items.front()));
        core.items.pop_front();
        return item;
    }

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
        if (!core->items.empty() || core->senders == 0) {
            auto item = take_front(*core);
            guard.unlock();
            complete(std::move(item));
            return;
        }
        core->waiter = std::move(complete);
    }

    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_queue() {
    auto core = std::make_shared<detail::QueueCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace vemlar::server
