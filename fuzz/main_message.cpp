// The text messages of the page on the main socket ("/ws"), carried out as the
// program does: "update-config" rewrites a session's configuration file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "server/main_socket.hpp"
#include "server/update_config.hpp"
#include "system/files.hpp"

using namespace vemlar::server;
using json = nlohmann::json;

namespace {

// One session with a configuration file (in a folder of this run's own) and one without.
struct Fixture {
    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("vemlar-fuzz-" + std::to_string(::getpid()));
    Registry<Session> sessions;
    std::pair<Sender<OutgoingMessage>, Receiver<OutgoingMessage>> answers = unbounded_queue<OutgoingMessage>();

    Fixture() {
        std::filesystem::create_directories(folder);
        sessions.with([&](auto& map) {
            map["with-config"] = Session{"client", folder / "config.json", {}, {}, {}};
            map["without-config"] = Session{"client", std::nullopt, {}, {}, {}};
        });
    }
    ~Fixture() { std::filesystem::remove_all(folder); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const MainMessage message = read_main_message(text);
    if (message.key != MainMessage::Key::UpdateConfig) return 0;

    update_config(fixture.sessions, message.body, fixture.answers.first);
    // One answer per message, always a JSON object the page can read, whatever the session id held.
    const auto answer = fixture.answers.second.receive_blocking();
    if (!answer) std::abort();
    const json reply = json::parse(answer->payload, nullptr, false);
    if (!reply.is_object() || reply.at("key") != "update-config-response") std::abort();
    if (reply.at("success") == true) {
        const auto config = message.body.find("config");
        const auto written = vemlar::system::read_whole_file(fixture.folder / "config.json");
        if (!written || *written != (config != message.body.end() && config->is_string() ? config->get<std::string>() : ""))
            std::abort();
    }
    return 0;
}
