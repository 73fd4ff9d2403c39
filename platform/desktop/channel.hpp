#pragma once
// A channel streams messages from a running page command back to the one page
// that called it (download progress, for example), in the order they are sent.
// The page names it by a number and listens to it as the event
// "vemlar://channel/{id}"; other pages never hear it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/invoke.hpp"

namespace vemlar::desktop {

class Channel {
public:
    // The channel the page passed as argument `key` (an unsigned 32-bit id).
    static std::expected<Channel, std::string> from_argument(const Invocation& call, std::string_view key);

    // Any thread; a page that has gone hears nothing.
    void send(const nlohmann::json& message) const;

    const std::string& event() const { return event_; }

private:
    Channel(AppHandle app, std::string window, std::string event)
        : app_(std::move(app)), window_(std::move(window)), event_(std::move(event)) {}

    AppHandle app_;
    std::string window_;
    std::string event_;
};

// The event a channel's messages arrive as.
std::string channel_event(std::uint32_t id);

}  // namespace vemlar::desktop
