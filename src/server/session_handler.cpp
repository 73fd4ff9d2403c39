#include "server/session_handler.hpp"

#include <fmt/format.h>

#include "server/extract.hpp"
#include "server/log.hpp"
#include "server/uuid.hpp"

namespace vemlar::server {

namespace {

std::string quoted_list(const Registry<ClientEntry>::Map& clients) {
    std::string list = "[";
    for (const auto& [id, entry] : clients) {
        if (list.size() > 1) list += ", ";
        list += fmt::format("\"{}\"", id);
    }
    return list + "]";
}

}  // namespace

asio::awaitable<Reply> create_session(ServerState state, Request& request) {
    auto body = co_await json_body(request, read_create_session_body);
    if (!body) co_return std::move(body.error());
    const std::string& client_id = body->client_id;

    const bool known = state.clients->with([&](auto& clients) {
        log_line(stdout, fmt::format("[session] create_session: clientId='{}', known_ids={}", client_id,
                                     quoted_list(clients)));
        return clients.contains(client_id);
    });
    if (!known) co_return plain_text(http::status::bad_request, "Invalid connection id");

    std::string session_id = new_uuid_v4();
    state.sessions->with([&](auto& sessions) { sessions.insert_or_assign(session_id, Session{.client_id = client_id}); });
    co_return json_response(http::status::ok, {{"sessionId", session_id}});
}

}  // namespace vemlar::server
