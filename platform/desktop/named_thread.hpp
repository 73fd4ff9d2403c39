#pragma once
// A plain thread with a name and an explicit stack size, run once and waited
// for: the platform's way to do one piece of start-up work on a thread of its own.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace vemlar::desktop {

struct ThreadError {
    // False when the system refused to create the thread (`reason` says why);
    // true when the work ran and failed (its report is already on standard error).
    bool started = false;
    std::string reason;
};

// Creates the thread, runs `work` on it and waits for it to end. A failure
// `work` returns is reported on standard error naming the thread; a failed
// allocation ends the process at once (report, then abort).
std::expected<void, ThreadError> run_named_thread(const std::string& name, std::size_t stack_size,
                                                  std::function<std::expected<void, std::string>()> work);

// The same, handing back what `work` made.
template <typename T>
std::expected<T, ThreadError> run_named_thread(const std::string& name, std::size_t stack_size,
                                               std::function<std::expected<T, std::string>()> work) {
    std::optional<T> made;
    auto ran = run_named_thread(name, stack_size, [&]() -> std::expected<void, std::string> {
        auto result = work();
        if (!result) return std::unexpected(std::move(result.error()));
        made.emplace(std::move(*result));
        return {};
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    return std::move(*made);
}

}  // namespace vemlar::desktop
