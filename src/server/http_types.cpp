/*
 * Builds complete HTTP/1.1 answers for handlers: the public helpers choose the content type and
 * the text, and one private builder turns them into a response whose headers match its body.
 */
#include "server/http_types.hpp"

#include <fmt/format.h>

namespace vemlar::server {

namespace {

Response make(http::status status, std::string body, std::string_view content_type) {
    Response response(status, 11);
    // An empty type, as empty_response passes, leaves the header out.
    if (!content_type.empty()) response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    // Derives Content-Length from the body, so it must follow the assignment above.
    response.prepare_payload();
    return response;
}

}  // namespace

Response empty_response(http::status status) { return make(status, {}, {}); }

Response plain_text(http::status status, std::string body) {
    return make(status, std::move(body), "text/plain; charset=utf-8");
}

Response body_rejection(http::status status, std::string_view reason) {
    return plain_text(status, fmt::format("Failed to buffer the request body: {}", reason));
}

Response json_response(http::status status, const nlohmann::json& body) {
    return make(status, body.dump(), "application/json");
}

}  // namespace vemlar::server
