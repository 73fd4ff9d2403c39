#pragma once
// The cross-origin layer: answers every preflight itself and marks every other answer.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http_types.hpp"

namespace vemlar::server {

// Exactly the production dashboard and the local development page.
bool is_allowed_origin(std::string_view origin);

// The answer to any OPTIONS request: 200, empty, with the preflight headers.
Response preflight_response(const HttpRequest& request);

// The headers added to every answer that is not a preflight.
std::vector<std::pair<http::field, std::string>> cors_headers(const HttpRequest& request);

}  // namespace vemlar::server
