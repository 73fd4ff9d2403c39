/*
 * Checks the path parameter and the JSON body first, then looks up the session and queues the new
 * size on its `resize_tx` under one registry lock.
 */
#include "server/resize_handler.hpp"

#include "server/extract.hpp"

namespace vemlar::server {

asio::awaitable<Reply> resize_session(ServerState state, Request& request) {
    auto session_id = path_param(request, "session_id");
    if (!session_id) co_return std::move(session_id.error());
    auto body = co_await json_body(request, read_resize_body);
    if (!body) co_return std::move(body.error());

    // A session without a `resize_tx` still counts as known, so its caller gets 204 and the size
    // goes nowhere.
    const bool known = state.sessions->with([&](auto& sessions) {
        auto found = sessions.find(*session_id);
        if (found == sessions.end()) return false;
        // A closed queue (its pump has ended) drops the pair; nobody is told.
        if (found->second.resize_tx) found->second.resize_tx->send(TerminalSize{body->cols, body->rows});
        return true;
    });
    if (!known) co_return plain_text(http::status::not_found, "Session not found");
    co_return empty_response(http::status::no_content);
}

}  // namespace vemlar::server
