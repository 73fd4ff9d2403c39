/*
 * Routes a page's call to the table entry of the same name, after checking the page's origin.
 * Inline bodies answer before dispatch returns; task bodies go to the shared runtime, where
 * run_task awaits them. Both paths end in settle, which turns the Answer into a resolve or a
 * reject.
 */
#include "app/dispatcher.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "context/deployment.hpp"
#include "desktop/origin.hpp"
#include "desktop/page_commands.hpp"
#include "desktop/runtime.hpp"

namespace vemlar::app {
namespace {

namespace asio = boost::asio;

constexpr std::string_view DEVELOPMENT_ORIGIN = "http://localhost:3000";

void settle(const desktop::Responder& responder, Answer answer) {
    if (answer) responder.resolve(std::move(*answer));
    else responder.reject(std::move(answer.error()));
}

// A task that fails outright (say, with no data folder to keep settings in)
// ends; the page still hears why instead of waiting forever.
asio::awaitable<void> run_task(TaskBody body, desktop::Invocation call) {
    // Copied first, because the call is moved into the body and the responder is still needed
    // after it ends, also when it throws.
    auto responder = call.responder;
    Answer answer;
    try {
        answer = co_await body(std::move(call));
    } catch (const std::exception& failure) {
        answer = std::unexpected(std::string(failure.what()));
    }
    settle(responder, std::move(answer));
}

template <typename T>
constexpr std::string_view expected_type() {
    if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else return "a string";
}

// Every T other than bool is checked as a string, so a further type needs its own branch here and
// in expected_type.
template <typename T>
bool holds(const nlohmann::json& value) {
    if constexpr (std::is_same_v<T, bool>) return value.is_boolean();
    else return value.is_string();
}

}  // namespace

bool is_trusted_page(std::string_view page_url) {
    const auto origin = desktop::origin_of(page_url);
    // A URL with no origin is refused before the comparison.
    if (!origin) return false;
    // The trusted addresses pass through the same origin_of as the page, so both sides are
    // compared in one form.
    for (auto trusted : {desktop::APP_PAGE_ORIGIN, PRODUCTION_DASHBOARD_URL, STAGING_DASHBOARD_URL, DEVELOPMENT_ORIGIN})
        if (desktop::origin_of(trusted) == origin) return true;
    return false;
}

std::string not_allowed(std::string_view command) { return desktop::not_allowed_by_acl(command); }

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    return desktop::argument_error(command, key, reason);
}

template <typename T>
std::expected<T, std::string> argument(const desktop::Invocation& call, std::string_view key) {
    // find answers end() for arguments that are not an object.
    auto it = call.args.find(key);
    if (it == call.args.end())
        return std::unexpected(argument_error(call.command, key, fmt::format("missing required key {}", key)));
    // A null is found by the lookup and so ends here, as "invalid type: null, expected a boolean"
    // for a bool, rather than as a missing key.
    if (!holds<T>(*it))
        return std::unexpected(argument_error(
            call.command, key, fmt::format("invalid type: {}, expected {}", it->type_name(), expected_type<T>())));
    return it->template get<T>();
}

// The template body is visible only in this source file, so each type that callers use must be
// instantiated here and declared extern in the header.
template std::expected<bool, std::string> argument<bool>(const desktop::Invocation&, std::string_view);
template std::expected<std::string, std::string> argument<std::string>(const desktop::Invocation&,
                                                                       std::string_view);

bool dispatch(const CommandTable& table, desktop::Invocation& call) {
    auto entry = std::find_if(table.begin(), table.end(), [&](const auto& c) { return c.name == call.command; });
    // An unknown name returns before the origin check and leaves the responder untouched, so the
    // caller can still answer the call.
    if (entry == table.end()) return false;
    if (!is_trusted_page(call.page_url)) {
        call.responder.reject(not_allowed(call.command));
        return true;
    }
    if (const auto* body = std::get_if<InlineBody>(&entry->body)) {
        settle(call.responder, (*body)(call));
    } else {
        // The body is copied and the call moved into the coroutine's own parameters, so the task
        // needs neither the table nor the caller's object. After this the caller must not use
        // `call` again.
        desktop::Runtime::shared().spawn(run_task(std::get<TaskBody>(entry->body), std::move(call)));
    }
    return true;
}

bool desktop_invoke_handler(desktop::Invocation& call) { return dispatch(desktop_commands(), call); }

}  // namespace vemlar::app
