/*
 * Decides, as connections end, whether the allocator holds enough free memory to be worth
 * trimming. Calls share one mutex-guarded record of the last look and of the free amount to
 * compare against. A call soon after a look sets a single timer, which does the looking for the
 * calls that arrive meanwhile.
 */
#include "server/memory_return.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>

namespace vemlar::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t worth_returning = 8 * 1024 * 1024;
constexpr auto between_looks = std::chrono::seconds(1);

struct Returns {
    std::mutex mutex;
    Clock::time_point last_look{};
    bool look_planned = false;
    // What the allocator held free just after memory was last given back (or less,
    // once it has been used again).
    std::size_t free_since = 0;
};

Returns& returns() {
    static Returns state;
    return state;
}

// The allocator's own locks are taken here, never while ours is held.
void look() {
    auto& state = returns();
    const std::size_t free = mallinfo2().fordblks;
    bool give_back = false;
    {
        std::lock_guard guard(state.mutex);
        // With free_since at 10 MiB, a look that finds 19 trims and moves the mark to 19. A later
        // look at 12 lowers the mark to 12, so 21 trims again.
        give_back = free > state.free_since + worth_returning;
        if (give_back || free < state.free_since) state.free_since = free;
    }
    if (give_back) malloc_trim(0);
}

}  // namespace

void return_freed_memory(const boost::asio::any_io_executor& executor) {
    auto& state = returns();
    std::optional<Clock::time_point> later;
    {
        std::lock_guard guard(state.mutex);
        if (state.look_planned) return;
        const auto now = Clock::now();
        if (now - state.last_look < between_looks) {
            state.look_planned = true;
            later = state.last_look + between_looks;
        } else {
            state.last_look = now;
        }
    }
    if (!later) return look();
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, *later);
    // The handler holds the timer to keep it alive, and ignores the error code so that
    // look_planned is cleared even after a cancelled wait.
    timer->async_wait([timer](const boost::system::error_code&) {
        {
            auto& state = returns();
            std::lock_guard guard(state.mutex);
            state.look_planned = false;
            state.last_look = Clock::now();
        }
        look();
    });
}

}  // namespace vemlar::server
