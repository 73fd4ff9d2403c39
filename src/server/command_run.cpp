#include "server/command_run.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/command_args.hpp"
#include "server/log.hpp"
#include "system/files.hpp"
#include "text/utf8.hpp"

namespace vemlar::server {
namespace {

namespace fs = std::filesystem;

constexpr pty::PtySize INITIAL_SIZE{24, 80, 0, 0};
constexpr std::size_t READ_SIZE = 4096;
constexpr auto CLOSE_DELAY = std::chrono::milliseconds(100);

void queue_on_session_socket(const Sessions& sessions, const std::string& session_id, OutgoingMessage message) {
    sessions->with([&](auto& registry) {
        auto found = registry.find(session_id);
        // Without a socket, or with a closed one, the message is dropped.
        if (found != registry.end() && found->second.output_tx) found->second.output_tx->send(std::move(message));
    });
}

pty::CommandBuilder describe(const PtyJob& job) {
    pty::CommandBuilder command(job.program);
    for (const auto& arg : job.args) command.arg(arg);
    command.env("TERM", "xterm-color").env("FORCE_COLOR", "1");
    std::error_code ec;
    if (const char* home = std::getenv("HOME"); home && *home && fs::is_directory(home, ec)) command.cwd(home);
    return command;
}

std::optional<std::string> read_back(const PtyJob& job) {
    if (!job.return_config || !job.temp_dir) return std::nullopt;
    // A file cut short by a failed read must not reach the page as the tool's configuration.
    auto text = system::read_whole_file(config_file_in(*job.temp_dir));
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

void stream_output(pty::PtyReader& reader, const PtyJob& job) {
    std::array<std::byte, READ_SIZE> buffer{};
    for (;;) {
        auto n = reader.read(buffer);
        if (!n || *n == 0) return;
        send_output_chunk(job.sessions, job.session_id, std::string(reinterpret_cast<const char*>(buffer.data()), *n));
    }
}

// The run's two plain threads and the queues that feed them. Ending it shuts
// those queues, so that the pumps and both threads end, and waits for the
// threads: a finished run keeps no thread and no descriptor of its terminal.
class InputPath {
public:
    explicit InputPath(const PtyJob& job)
        : session_input_(job.session_input),
          session_resizes_(job.session_resizes),
          input_(job.input_rx.watch()),
          resizes_(job.resize_rx.watch()) {}
    ~InputPath() { end(); }
    InputPath(const InputPath&) = delete;
    InputPath& operator=(const InputPath&) = delete;

    // Starts both threads; false (after a diagnostic) when the system refuses one.
    bool start(PtyJob& job, std::unique_ptr<pty::PtyWriter> writer, std::shared_ptr<LockedMaster> master) {
        terminal_ = master->master.interrupter();
        return start_thread(writer_, [rx = std::move(job.input_rx), w = std::move(writer)]() mutable {
                   pty_writer_thread(std::move(rx), std::move(w));
               }) &&
               start_thread(resizer_, [rx = std::move(job.resize_rx), m = std::move(master)]() mutable {
                   pty_resize_thread(std::move(rx), std::move(m));
               });
    }

    // Keys and sizes sent from now on are dropped, and a writer waiting for a
    // full terminal to take its keys gives up.
    void end() {
        session_input_.shut();
        session_resizes_.shut();
        input_.shut();
        resizes_.shut();
        if (terminal_) terminal_->interrupt();
        if (writer_.joinable()) writer_.join();
        if (resizer_.joinable()) resizer_.join();
    }

private:
    template <typename Fn>
    static bool start_thread(std::thread& thread, Fn&& body) {
        try {
            thread = std::thread(std::forward<Fn>(body));
            return true;
        } catch (const std::system_error& e) {
            log_line(stderr, fmt::format("Failed to start PTY thread: {}", e.what()));
            return false;
        }
    }

    QueueWatch<ByteBuffer> session_input_;
    QueueWatch<TerminalSize> session_resizes_;
    QueueWatch<ByteBuffer> input_;
    QueueWatch<TerminalSize> resizes_;
    std::optional<pty::PtyInterrupt> terminal_;
    std::thread writer_;
    std::thread resizer_;
};

// The end of a run that got as far as streaming: report it, then clean up.
void finish_run(PtyJob& job, pty::Child& child, InputPath& input, std::shared_ptr<LockedMaster> master) {
    auto status = child.wait();
    const int exit_code = status && status->success() ? 0 : 1;
    send_exit_notice(job.sessions, job.session_id, exit_notice(exit_code));
    input.end();
    master.reset();
    send_delayed_close(job.sessions, job.session_id);
    send_finish_message(job.main_tx, job.session_id, exit_code == 0, read_back(job));
    if (job.temp_dir) {
        std::error_code ec;
        fs::remove_all(*job.temp_dir, ec);
    }
}

}  // namespace

std::string exit_notice(int exit_code) { return fmt::format("\x1b[34mSession ended exit code {}\x1b[0m", exit_code); }

std::string finish_message(std::string_view session_id, bool success, const std::optional<std::string>& updated) {
    nlohmann::json data = nlohmann::json::object();
    if (updated) data["updated"] = *updated;
    const nlohmann::json message = {{"data", data}, {"key", fmt::format("finish:{}", session_id)}, {"success", success}};
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void send_output_chunk(const Sessions& sessions, const std::string& session_id, std::string bytes) {
    std::optional<QueueWatch<OutgoingMessage>> backed_up;
    sessions->with([&](auto& registry) {
        auto found = registry.find(session_id);
        if (found == registry.end() || !found->second.output_tx) return;
        const auto& output = *found->second.output_tx;
        output.send(OutgoingMessage::binary(std::move(bytes)));
        if (output.backlog() > output_high_water) backed_up = output.watch();
    });
    // The page reads slower than the program prints. The terminal is not read
    // meanwhile, so the program waits on its own writes as on a slow terminal
    // and nothing piles up here; a socket that goes away ends the wait.
    if (backed_up) backed_up->wait_for_backlog(output_low_water);
}

void send_exit_notice(const Sessions& sessions, const std::string& session_id, std::string text) {
    queue_on_session_socket(sessions, session_id, OutgoingMessage::text(std::move(text)));
}

void send_delayed_close(const Sessions& sessions, const std::string& session_id) {
    // A fixed pause of the protocol, not a wait for an event: this thread is the
    // run's own and holds nothing meanwhile.
    std::this_thread::sleep_for(CLOSE_DELAY);
    queue_on_session_socket(sessions, session_id, OutgoingMessage::close());
}

void send_finish_message(const Sender<OutgoingMessage>& main_tx, std::string_view session_id, bool success,
                         std::optional<std::string> updated) {
    main_tx.send(OutgoingMessage::text(finish_message(session_id, success, updated)));
}

void run_pty_session(PtyJob job) {
    InputPath input(job);
    auto pair = pty::open_pty(INITIAL_SIZE);
    if (!pair) return log_line(stderr, fmt::format("Failed to open PTY: {}", pair.error()));
    auto child = pair->slave.spawn_command(describe(job));
    if (!child) return log_line(stderr, fmt::format("Failed to spawn PTY command: {}", child.error()));
    // The output ends only once every slave descriptor is closed, ours included.
    { pty::SlavePty released = std::move(pair->slave); }
    auto master = std::make_shared<LockedMaster>(std::move(pair->master));

    auto writer = [&] {
        std::lock_guard guard(master->lock);
        return master->master.take_writer();
    }();
    if (!writer) return log_line(stderr, fmt::format("Failed to take PTY writer: {}", writer.error()));
    auto reader = [&] {
        std::lock_guard guard(master->lock);
        return master->master.try_clone_reader();
    }();
    if (!reader) return log_line(stderr, fmt::format("Failed to clone PTY reader: {}", reader.error()));

    if (!input.start(job, std::move(*writer), master)) return;

    stream_output(**reader, job);
    reader->reset();
    finish_run(job, *child, input, std::move(master));
}

}  // namespace vemlar::server
