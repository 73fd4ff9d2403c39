#pragma once
// The extractors of the routes: path parameters and JSON bodies. Each gives the
// value or the answer that refuses the request.
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.hpp"
#include "server/typed_body.hpp"

namespace vemlar::server {

// The percent-decoded text of a path parameter; 400 when it is not UTF-8.
std::expected<std::string, Response> path_param(const Request& request, std::string_view name);

// "application/json" or "application/...+json", parameters allowed.
bool is_json_content_type(const HttpRequest& message);

// Content type, then the body within the size limit, then `read` on its text.
template <typename Body>
asio::awaitable<std::expected<Body, Response>> json_body(
    Request& request, std::expected<Body, JsonBodyError> (*read)(std::string_view));

Response json_rejection(const JsonBodyError& error);
Response content_type_rejection();

template <typename Body>
asio::awaitable<std::expected<Body, Response>> json_body(
    Request& request, std::expected<Body, JsonBodyError> (*read)(std::string_view)) {
    if (!is_json_content_type(request.message)) co_return std::unexpected(content_type_rejection());
    auto text = co_await request.read_body();
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto body = read(*text);
    if (!body) co_return std::unexpected(json_rejection(body.error()));
    co_return std::move(*body);
}

}  // namespace vemlar::server
