#pragma once
// The local server's shared state: a cheap copy of shared handles, one per handler.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/app_handle.hpp"
#include "server/outgoing_message.hpp"
#include "server/queue.hpp"

namespace vemlar::server {

// One buffer per frame from a session socket, on its way to the terminal.
using ByteBuffer = std::vector<std::uint8_t>;

struct TerminalSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

struct ClientEntry {
    Sender<OutgoingMessage> sender;
};

struct Session {
    std::string client_id;
    std::optional<std::filesystem::path> config_path;
    std::optional<Sender<OutgoingMessage>> output_tx;
    std::optional<Sender<ByteBuffer>> input_tx;
    std::optional<Sender<TerminalSize>> resize_tx;
};

// A registry behind its own lock. The lock is only ever held inside `with`, for a
// lookup or a change, so it can never be held across a suspension.
template <typename Value>
class Registry {
public:
    using Map = std::unordered_map<std::string, Value>;

    template <typename Fn>
    decltype(auto) with(Fn&& fn) {
        std::lock_guard guard(mutex_);
        return std::forward<Fn>(fn)(map_);
    }

private:
    std::mutex mutex_;
    Map map_;
};

using Clients = std::shared_ptr<Registry<ClientEntry>>;
using Sessions = std::shared_ptr<Registry<Session>>;
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct ServerState {
    std::string access_token;
    UtcTime start_time;
    Clients clients;
    Sessions sessions;
    desktop::AppHandle app_handle;
};

// The state of a fresh start: both registries empty, `start_time` now.
ServerState make_server_state(desktop::AppHandle app_handle, std::string access_token);

}  // namespace vemlar::server
