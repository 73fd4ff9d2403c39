#pragma once
// The framework's own page commands ("plugin:{group}|{command}"): one table
// from key to command, filled by the core areas and the registered plugins.
// A command runs only after the access check let its key through.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/access/access_check.hpp"
#include "desktop/builder.hpp"
#include "desktop/invoke.hpp"

namespace vemlar::desktop {

// A native object the page refers to by id: an image, a menu, a tray icon.
class Resource {
public:
    virtual ~Resource() = default;
};

// The application's resources by id; "plugin:resources|close" frees any of them.
class ResourceTable {
public:
    std::uint32_t add(std::shared_ptr<Resource> resource);
    std::shared_ptr<Resource> get(std::uint32_t id) const;
    template <typename T>
    std::shared_ptr<T> get_as(std::uint32_t id) const {
        return std::dynamic_pointer_cast<T>(get(id));
    }
    bool close(std::uint32_t id);

private:
    mutable std::mutex lock_;
    std::uint32_t next_ = 1;
    std::map<std::uint32_t, std::shared_ptr<Resource>> resources_;
};

// A page's listener: the handler (a page-side id) of one web view for one event.
struct PageListener {
    std::string webview;
    std::string event;
    std::uint32_t handler = 0;
};

// What the page commands of one application share.
struct PageState {
    ResourceTable resources;
    std::mutex lock;  // guards the listener lists
    std::vector<PageListener> event_listeners;
    std::vector<PageListener> app_listeners;
    std::map<std::string, std::uint32_t> trays;  // tray icon id -> resource id; guarded by `lock`
};

struct PageCall {
    Invocation& call;
    Allowed allowed;
    PageState& state;
    const AppConfig& config;
};

// Settles `call.call.responder`, now or later from any thread.
using PageCommand = std::function<void(PageCall& call)>;
using PageCommandTable = std::map<std::string, PageCommand, std::less<>>;

// The core areas' commands and those of every registered plugin.
const PageCommandTable& framework_page_commands();

// The one form of argument errors, for desktop and page commands alike.
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// "a string", "a boolean"...: what an argument of type T must be.
template <typename T>
constexpr std::string_view expected_type() {
    if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (std::is_same_v<T, std::string>) return "a string";
    else if constexpr (std::is_arithmetic_v<T>) return "a number";
    else return "a value of another form";
}

template <typename T>
bool holds_type(const nlohmann::json& value) {
    if constexpr (std::is_same_v<T, bool>) return value.is_boolean();
    else if constexpr (std::is_same_v<T, std::string>) return value.is_string();
    else if constexpr (std::is_arithmetic_v<T>) return value.is_number();
    else return true;
}

// Reads argument `key` of `call` as T; the error names the command and the key.
template <typename T>
std::expected<T, std::string> page_argument(const Invocation& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null())
        return std::unexpected(argument_error(call.command, key, fmt::format("missing required key {}", key)));
    auto wrong_type = [&] {
        return std::unexpected(argument_error(
            call.command, key, fmt::format("invalid type: {}, expected {}", it->type_name(), expected_type<T>())));
    };
    if (!holds_type<T>(*it)) return wrong_type();
    try {
        return it->template get<T>();
    } catch (const nlohmann::json::exception&) {
        return wrong_type();
    }
}

// The argument when given, else `fallback`; a value of the wrong type is still an error.
template <typename T>
std::expected<T, std::string> page_argument_or(const Invocation& call, std::string_view key, T fallback) {
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) return fallback;
    return page_argument<T>(call, key);
}

// Settles the call with a value or an error text.
template <typename T>
void answer(const Invocation& call, std::expected<T, std::string> result) {
    if (!result) call.responder.reject(std::move(result.error()));
    else if constexpr (std::is_void_v<T>) call.responder.resolve(nullptr);
    else call.responder.resolve(nlohmann::json(std::move(*result)));
}

}  // namespace vemlar::desktop
