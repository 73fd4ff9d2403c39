#pragma once
// What the terminal-run tests share: a server with a sandbox distribution that
// holds the tool's fixture, and readers for both sockets of a run.
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/wsl/test_distribution.hpp"
#include "server_fixture.hpp"
#include "settings/settings.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"

namespace vemlar::test_support {

namespace fs = std::filesystem;

// The system's temporary directory pointed at a fresh folder of the test's own,
// so that the runs' directories can be counted.
class ScopedTmpdir {
public:
    ScopedTmpdir() = default;
    ~ScopedTmpdir() { remove_tree(dir_); }
    ScopedTmpdir(const ScopedTmpdir&) = delete;
    ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

    const fs::path& dir() const { return dir_; }
    // The runs' "vemlar-*" directories still on disk.
    std::vector<fs::path> run_dirs() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(dir_))
            if (std::regex_match(entry.path().filename().string(), run_dir_name)) out.push_back(entry.path());
        return out;
    }

private:
    const std::regex run_dir_name{"vemlar-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"};
    fs::path dir_ = make_temp_dir("vemlar-run-", "/var/tmp");
    ScopedVariable tmpdir_{"TMPDIR", dir_.string()};
};


// Everything a session socket received until the server closed it.
struct SessionStream {
    std::string output;          // the Binary frames, joined
    std::vector<std::string> binary_frames;
    std::vector<std::string> texts;  // Text frames, in order
    bool text_before_binary = false;  // a Binary frame came after a Text frame
    bool closed = false;              // ended by the server's Close frame
};

inline const std::string end_line_0 = "\x1b[34mSession ended exit code 0\x1b[0m";
inline const std::string end_line_1 = "\x1b[34mSession ended exit code 1\x1b[0m";

class CommandRunTest : public ServerTest {
protected:
    CommandRunTest() {
        box = wsl.sandbox("Box");
        ScopedWsl::install_fixture(box);
        if (auto stored = settings::set_setting(recording_handle(app), "wsl_distro", "Box"); !stored)
            throw std::runtime_error(stored.error());
    }

    // A main socket, a session of its client and that session's socket, attached.
    struct Page {
        std::unique_ptr<WsClient> main;
        std::string client_id;
        std::string session_id;
        std::unique_ptr<WsClient> terminal;
    };

    Page open_page(bool with_terminal = true, std::optional<int> receive_buffer = std::nullopt) {
        Page page;
        std::tie(page.main, page.client_id) = open_main_socket();
        page.session_id = create_session(page.client_id);
        if (with_terminal) page.terminal = open_terminal(page.session_id, receive_buffer);
        return page;
    }

    // The session socket, once the server has attached it to the session.
    std::unique_ptr<WsClient> open_terminal(const std::string& session_id,
                                            std::optional<int> receive_buffer = std::nullopt) {
        auto socket = std::make_unique<WsClient>(endpoint, "/ws/session/" + session_id, std::string(test_token),
                                                 receive_buffer);
        const bool attached = eventually([&] {
            return state.sessions->with([&](auto& sessions) { return sessions.at(session_id).output_tx.has_value(); });
        });
        if (!attached) throw std::runtime_error("session socket never attached");
        return socket;
    }

    Response start(const std::string& command, const std::string& session_id, const nlohmann::json& body) {
        return post_json("/" + command + "/" + session_id + "/start", body.dump());
    }

    // Reads until `needle` has arrived in the output; the frames read are kept.
    static void read_until(WsClient& terminal, SessionStream& stream, const std::string& needle) {
        while (stream.output.find(needle) == std::string::npos) {
            Frame frame = terminal.read();
            if (frame.text) throw std::runtime_error("run ended before \"" + needle + "\": " + stream.output);
            stream.binary_frames.push_back(frame.payload);
            stream.output += frame.payload;
        }
    }

    // Reads every frame until the server closes the socket.
    static SessionStream read_to_close(WsClient& terminal, SessionStream stream = {}) {
        for (;;) {
            Frame frame;
            try {
                frame = terminal.read();
            } catch (const boost::system::system_error& error) {
                stream.closed = error.code() == websocket::error::closed;
                return stream;
            }
            if (frame.text) {
                stream.texts.push_back(frame.payload);
            } else {
                if (!stream.texts.empty()) stream.text_before_binary = true;
                stream.binary_frames.push_back(frame.payload);
                stream.output += frame.payload;
            }
        }
    }

    static nlohmann::json read_json(WsClient& main) { return nlohmann::json::parse(main.read().payload); }

    ScopedTmpdir tmp;
    ScopedHome home;  // under tmp, so a sandbox sees it where the host does
    ScopedWsl wsl{tmp.dir()};
    wsl::Distribution box;
};

}  // namespace vemlar::test_support
