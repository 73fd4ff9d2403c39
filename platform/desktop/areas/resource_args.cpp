/*
 * Turns a page command's JSON arguments into raw bytes and words the error for an unknown resource
 * id. byte_argument looks the key up and refuses a missing or null value, then passes the rest to
 * bytes_of, which checks each element before storing it.
 */
#include "desktop/areas/resource_args.hpp"

namespace vemlar::desktop {

std::string unknown_resource(std::uint32_t rid) { return fmt::format("resource id {} is invalid", rid); }

std::expected<std::vector<std::uint8_t>, std::string> bytes_of(const Invocation& call, std::string_view key,
                                                               const nlohmann::json& value) {
    if (!value.is_array())
        return std::unexpected(
            argument_error(call.command, key, fmt::format("invalid type: {}, expected an array of bytes", value.type_name())));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(value.size());
    for (const auto& b : value) {
        // The range is tested on the 64-bit value before it is narrowed; 256 would otherwise be
        // stored as 0. A number written as 1.0 is refused too, because JSON reads it as floating
        // point.
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
            return std::unexpected(argument_error(call.command, key, "invalid value: expected an array of bytes (0 to 255)"));
        bytes.push_back(std::uint8_t(b.get<std::int64_t>()));
    }
    return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> byte_argument(const Invocation& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null())
        return std::unexpected(argument_error(call.command, key, fmt::format("missing required key {}", key)));
    return bytes_of(call, key, *it);
}

}  // namespace vemlar::desktop
