#include "server/session_handler.hpp"

#include "server/extract.hpp"
#include "server/log.hpp"
#include "server/uuid.hpp"

namespace vemlar::server {

namespace {

// The line lists every registered id, so with many open connections it is long:
// it is built in a buffer each thread keeps, not in fresh allocations per request.
std::string_view create_session_line(const std::string& client_id, const Registry<ClientEntry>::Map& clients) {
    thread_local std::string line;
    line.clear();
    line.append("[session] create_session: clientId='").append(client_id).append("', known_ids=[");
    bool first = true;
    for (const auto& entry : clients) {
        if (!first) line.append(", ");
        first = false;
        line.append("\"").append(entry.first).append("\"");
    }
    line.append("]");
    return line;
}

}  // namespace

asio::awaitable<Reply> create_session(ServerState state, Request& request) {
    auto body = co_await json_body(request, read_create_session_body);
    if (!body) co_return std::move(body.error());
    const std::string& client_id = body->client_id;

    // The line is written while the registry is still locked, so it lists exactly the
    // clients the lookup sees and comes out before any client registered after it.
    const bool known = state.clients->with([&](auto& clients) {
        log_line(stdout, create_session_line(client_id, clients));
        return clients.contains(client_id);
    });
    if (!known) co_return plain_text(http::status::bad_request, "Invalid connection id");

    std::string session_id = new_uuid_v4();
    state.sessions->with([&](auto& sessions) { sessions.insert_or_assign(session_id, Session{.client_id = client_id, .config_path = {}, .output_tx = {}, .input_tx = {}, .resize_tx = {}}); });
    co_return json_response(http::status::ok, {{"sessionId", session_id}});
}

}  // namespace vemlar::server
