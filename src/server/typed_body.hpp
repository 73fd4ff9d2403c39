#pragma once
// The typed JSON bodies of the POST routes, read as a stream so that repeated,
// missing and mistyped members are reported the moment they are met.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vemlar::server {

struct CreateSessionBody {
    std::string client_id;  // "clientId"
};

struct ResizeBody {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};

struct JsonBodyError {
    enum class Kind { Syntax, Data };
    Kind kind;
    // The reader's words, with the member path in front for faults inside a member
    // and the position at the end.
    std::string reason;
};

// An object with the members by name (others skipped), or an array of the members'
// values in their declared order.
std::expected<CreateSessionBody, JsonBodyError> read_create_session_body(std::string_view text);
std::expected<ResizeBody, JsonBodyError> read_resize_body(std::string_view text);

// Any JSON value; only syntax can be wrong.
std::expected<nlohmann::json, JsonBodyError> read_json_value(std::string_view text);

}  // namespace vemlar::server
