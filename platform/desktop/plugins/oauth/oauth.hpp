#pragma once
// plugin:oauth|...: a one-shot loopback listener for an OAuth redirect. The
// page starts it (on a port it names, else any free one), sends the user's
// browser to the provider, and hears the redirect's URL as the event
// "oauth://url"; the browser is told it may close the tab.
#include <chrono>
#include <cstddef>
#include <string_view>

#include "desktop/page_commands.hpp"

namespace vemlar::desktop::oauth {

inline constexpr std::string_view URL_EVENT = "oauth://url";
// How long a listener waits for the redirect before it closes by itself.
inline constexpr std::chrono::minutes LISTEN_LIMIT{10};
// How long one connection may take to send its request head, and its size.
inline constexpr std::chrono::seconds HEAD_TIME_LIMIT{10};
inline constexpr std::size_t HEAD_SIZE_LIMIT = 16 * 1024;

void add_commands(PageCommandTable& table);

}  // namespace vemlar::desktop::oauth
