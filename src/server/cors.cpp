/*
 * Decides which web origins may read the server's answers and builds the CORS headers that say so.
 * preflight_response makes a complete answer, while cors_headers returns a list for its caller to
 * apply. Both take the origin header from add_origin and send Vary whether or not the origin
 * matched, so that a cache keeps answers for different origins apart.
 */
#include "server/cors.hpp"

#include "context/deployment.hpp"

namespace vemlar::server {

namespace {

constexpr std::string_view vary_value = "origin, access-control-request-method, access-control-request-headers";

void add_origin(const HttpRequest& request, std::vector<std::pair<http::field, std::string>>& headers) {
    const auto origin = request.find(http::field::origin);
    // Echoes the one origin that asked; without this header a browser withholds the answer from
    // the page.
    if (origin != request.end() && is_allowed_origin(origin->value()))
        headers.emplace_back(http::field::access_control_allow_origin, std::string(origin->value()));
}

}  // namespace

bool is_allowed_origin(std::string_view origin) {
    return origin == PRODUCTION_DASHBOARD_URL || origin == "http://localhost:3000";
}

Response preflight_response(const HttpRequest& request) {
    std::vector<std::pair<http::field, std::string>> headers;
    add_origin(request, headers);
    headers.emplace_back(http::field::vary, std::string(vary_value));
    headers.emplace_back(http::field::access_control_allow_methods, "GET,POST,OPTIONS");
    headers.emplace_back(http::field::access_control_allow_headers, "*");
    Response response = empty_response(http::status::ok);
    for (auto& [name, value] : headers) response.set(name, value);
    return response;
}

std::vector<std::pair<http::field, std::string>> cors_headers(const HttpRequest& request) {
    std::vector<std::pair<http::field, std::string>> headers;
    add_origin(request, headers);
    headers.emplace_back(http::field::vary, std::string(vary_value));
    headers.emplace_back(http::field::access_control_expose_headers, "access-control-allow-private-network");
    return headers;
}

}  // namespace vemlar::server
