/*
 * Answers a start request by checking it, building a wsl.exe command line and handing that to the
 * session's terminal. start_command finds the session, then the client that owns it, and takes
 * that client's sender for the run's output. Only then does it prepare arguments, so a request
 * refused by these lookups creates no temporary folder. The reply is sent once the run is handed
 * over and says nothing about the tool's outcome.
 */
#include "server/command_handler.hpp"

#include <fmt/format.h>

#include "server/command_args.hpp"
#include "server/command_launch.hpp"
#include "server/extract.hpp"
#include "server/log.hpp"
#include "settings/settings.hpp"

namespace vemlar::server {
namespace {

constexpr const char* WSL_PROGRAM = "wsl.exe";
constexpr const char* TOOL_PATH = "/usr/local/bin/vemlar";

std::optional<std::string> client_of(const Sessions& sessions, const std::string& session_id) {
    // Returns a copy, since the registry entry may change or vanish once the lock is released.
    return sessions->with([&](auto& registry) -> std::optional<std::string> {
        auto found = registry.find(session_id);
        if (found == registry.end()) return std::nullopt;
        return found->second.client_id;
    });
}

std::optional<Sender<OutgoingMessage>> sender_of(const Clients& clients, const std::string& client_id) {
    return clients->with([&](auto& registry) -> std::optional<Sender<OutgoingMessage>> {
        auto found = registry.find(client_id);
        if (found == registry.end()) return std::nullopt;
        return found->second.sender;
    });
}

}  // namespace

std::string wsl_distribution(const desktop::AppHandle& app) {
    nlohmann::json document;
    try {
        document = settings::load_settings(app);
    } catch (const settings::NoAppDataDir&) {
        return "Ubuntu";
    }
    if (document.is_object()) {
        auto found = document.find("wsl_distro");
        if (found != document.end() && found->is_string()) return found->get<std::string>();
    }
    return "Ubuntu";
}

asio::awaitable<Reply> start_command(ServerState state, Request& request) {
    auto command = path_param(request, "command");
    if (!command) co_return std::move(command.error());
    auto session_id = path_param(request, "session_id");
    if (!session_id) co_return std::move(session_id.error());
    // The body is read for every command, so "terminal" also needs one that parses, though it is
    // not used there.
    auto body = co_await json_body(request, read_json_value);
    if (!body) co_return std::move(body.error());
    log_line(stdout, fmt::format("[command] start_command: command={}, session_id={}", *command, *session_id));

    // Two separate lookups: the two registries' locks are never held together.
    const auto client_id = client_of(state.sessions, *session_id);
    if (!client_id) {
        log_line(stdout, fmt::format("[command] session not found: {}", *session_id));
        co_return plain_text(http::status::not_found, "Session not found");
    }
    auto main_tx = sender_of(state.clients, *client_id);
    if (!main_tx) {
        log_line(stdout, fmt::format("[command] client not connected: {}", *client_id));
        co_return plain_text(http::status::bad_request, "Client not connected");
    }

    std::vector<std::string> args;
    // Stays at its defaults for "terminal": no temporary folder and no configuration to return.
    PreparedCommand prepared;
    if (*command == "terminal") {
        // With no command after the distribution, wsl.exe opens the distribution's default shell.
        args = {"-d", wsl_distribution(state.app_handle)};
    } else {
        auto made = prepare_command_args(*command, *body);
        if (!made) {
            log_line(stderr, fmt::format("[command] failed to prepare command: {}", made.error()));
            co_return plain_text(http::status::internal_server_error, made.error());
        }
        prepared = std::move(*made);
        args = {"-d", wsl_distribution(state.app_handle), "--", TOOL_PATH};
        // The file path is already in its WSL form and starts with "/", so the mapping leaves it
        // alone; it matters for Windows paths among the request's own values.
        for (const auto& arg : prepared.args) args.push_back(map_wsl_args(arg));
    }
    co_await launch_in_session(state, WSL_PROGRAM, std::move(args), *session_id, std::move(prepared.temp_dir),
                               std::move(*main_tx), prepared.return_config);
    co_return empty_response(http::status::no_content);
}

}  // namespace vemlar::server
