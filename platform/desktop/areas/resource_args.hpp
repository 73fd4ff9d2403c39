#pragma once
// Arguments that name a resource by id or carry bytes, shared by the areas
// that keep resources (images, tray icons).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "desktop/page_commands.hpp"

namespace vemlar::desktop {

std::string unknown_resource(std::uint32_t rid);

// The resource named by argument `key`, of type T (`what`: "an image").
template <typename T>
std::expected<std::shared_ptr<T>, std::string> resource_argument(PageCall& c, std::string_view key,
                                                                 std::string_view what) {
    auto rid = page_argument<std::uint32_t>(c.call, key);
    if (!rid) return std::unexpected(rid.error());
    auto resource = c.state.resources.get(*rid);
    if (!resource) return std::unexpected(unknown_resource(*rid));
    auto typed = std::dynamic_pointer_cast<T>(resource);
    if (!typed) return std::unexpected(fmt::format("resource {} is not {}", *rid, what));
    return typed;
}

// A byte array: a JSON array of integers 0 to 255.
std::expected<std::vector<std::uint8_t>, std::string> byte_argument(const Invocation& call, std::string_view key);
// The same for a value already taken out of the arguments.
std::expected<std::vector<std::uint8_t>, std::string> bytes_of(const Invocation& call, std::string_view key,
                                                               const nlohmann::json& value);

}  // namespace vemlar::desktop
