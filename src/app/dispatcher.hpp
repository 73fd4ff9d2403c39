#pragma once
// The one dispatcher of the program's own desktop commands: the table of
// names, how each reads its arguments, whether it answers inline on the UI
// thread or from a detached task, and which pages it serves.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/invoke.hpp"

namespace vemlar::app {

// What a command answers the page: the value it resolves with, or the text
// it rejects with.
using Answer = std::expected<nlohmann::json, std::string>;

// Runs to completion inside the dispatcher's call, on the UI thread.
using InlineBody = std::function<Answer(const desktop::Invocation& call)>;
// Runs as a detached task on the shared runtime; owns the invocation.
using TaskBody = std::function<boost::asio::awaitable<Answer>(desktop::Invocation call)>;

struct DesktopCommand {
    std::string name;
    std::variant<InlineBody, TaskBody> body;
};
using CommandTable = std::vector<DesktopCommand>;

// The program's desktop commands.
const CommandTable& desktop_commands();

// Takes the invocation when its name is exactly one of `table` (true), else
// leaves it to the framework's not-found answer (false). A page outside the
// trusted origins is refused without running anything.
bool dispatch(const CommandTable& table, desktop::Invocation& call);

// `dispatch` over the program's own table; what start-up installs.
bool desktop_invoke_handler(desktop::Invocation& call);

// True for the application's own pages and the pages of the dashboard
// origins and the local development server, judged on the page's true URL.
bool is_trusted_page(std::string_view page_url);

// The rejection of a call from a page that may not run commands.
std::string not_allowed(std::string_view command);

// The rejection of a call whose argument `key` is missing or mistyped.
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// Reads the argument `key` strictly as a T (bool or std::string): a missing
// key, null, or a value of any other JSON type is an argument error.
template <typename T>
std::expected<T, std::string> argument(const desktop::Invocation& call, std::string_view key);

extern template std::expected<bool, std::string> argument<bool>(const desktop::Invocation&, std::string_view);
extern template std::expected<std::string, std::string> argument<std::string>(const desktop::Invocation&,
                                                                              std::string_view);

}  // namespace vemlar::app
