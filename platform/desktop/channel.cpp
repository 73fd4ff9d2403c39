#include "desktop/channel.hpp"

#include <fmt/format.h>

#include "desktop/page_commands.hpp"
#include "desktop/page_scripts.hpp"

namespace vemlar::desktop {

std::string channel_event(std::uint32_t id) { return fmt::format("vemlar://channel/{}", id); }

std::expected<Channel, std::string> Channel::from_argument(const Invocation& call, std::string_view key) {
    auto id = page_argument<std::uint32_t>(call, key);
    if (!id) return std::unexpected(id.error());
    return Channel(call.app, call.window_label, channel_event(*id));
}

void Channel::send(const nlohmann::json& message) const {
    // Through the window's own queue: messages keep their order, and only the
    // calling page's window hears them.
    (void)app_.backend().window_command(window_, Eval{event_delivery_script(event_, message)});
}

}  // namespace vemlar::desktop
