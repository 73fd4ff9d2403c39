#include "server/update_config.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vemlar::server {

namespace {

using json = nlohmann::json;

std::string os_error(int code) { return fmt::format("{} (os error {})", std::system_category().message(code), code); }

// Creates or truncates the file, then writes every byte; the folder is not created.
std::string write_whole_file(const std::filesystem::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return os_error(errno);
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return os_error(code);
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) return os_error(errno);
    return {};
}

std::string string_member(const json& message, const char* name) {
    const auto found = message.find(name);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string update_config_response(std::string_view error, std::string_view session_id) {
    const json answer = {
        {"key", "update-config-response"},
        {"error", error},
        {"sessionId", session_id},
        {"success", error.empty()},
    };
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

void update_config(Registry<Session>& sessions, const json& message, const Sender<OutgoingMessage>& answers) {
    const std::string session_id = string_member(message, "sessionId");
    const std::string content = string_member(message, "config");
    sessions.with([&](auto& map) {
        std::string error;
        const auto found = map.find(session_id);
        if (found == map.end()) error = fmt::format("session not found: {}", session_id);
        else if (!found->second.config_path) error = "no config file path for session";
        else error = write_whole_file(*found->second.config_path, content);
        answers.send(OutgoingMessage::text(update_config_response(error, session_id)));
    });
}

}  // namespace vemlar::server
