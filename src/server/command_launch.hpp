#pragma once
// Connecting a session to a new terminal run: the four queues between the
// asynchronous side and the run's blocking side, their pumps, and the two
// plain threads at their far ends.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pty/pty.hpp"
#include "server/outgoing_message.hpp"
#include "server/queue.hpp"
#include "server/state.hpp"

namespace vemlar::server {

// Everything one run needs, handed to the blocking pool and owned by the run.
struct PtyJob {
    Receiver<ByteBuffer> input_rx;
    Receiver<TerminalSize> resize_rx;
    std::string program;
    std::vector<std::string> args;
    std::string session_id;
    std::optional<std::filesystem::path> temp_dir;
    Sessions sessions;
    Sender<OutgoingMessage> main_tx;
    bool return_config = false;
    // The session's ends of this run's input and resize queues: the run shuts
    // them when it ends, so that its pumps and threads end with it.
    QueueWatch<ByteBuffer> session_input;
    QueueWatch<TerminalSize> session_resizes;
};

// The master side, shared by the run's thread and its resize thread.
struct LockedMaster {
    explicit LockedMaster(pty::MasterPty m) : master(std::move(m)) {}
    std::mutex lock;
    pty::MasterPty master;
};

// Stores the new run's senders and the configuration file of `temp_dir` in the
// session (which closes any earlier run's queues) and hands the run to the
// blocking pool. Completes once the run is handed over, never waiting for it.
boost::asio::awaitable<void> launch_in_session(ServerState state, std::string program, std::vector<std::string> args,
                                               std::string session_id, std::optional<std::filesystem::path> temp_dir,
                                               Sender<OutgoingMessage> main_tx, bool return_config);

boost::asio::awaitable<void> pty_input_task(Receiver<ByteBuffer> rx, Sender<ByteBuffer> blocking_tx);
boost::asio::awaitable<void> pty_resize_task(Receiver<TerminalSize> rx, Sender<TerminalSize> blocking_tx);

// Writes every buffer into the terminal until the queue closes or a write fails.
void pty_writer_thread(Receiver<ByteBuffer> input_rx, std::unique_ptr<pty::PtyWriter> writer);

// Applies every (cols, rows) pair until the queue closes; refused sizes are ignored.
void pty_resize_thread(Receiver<TerminalSize> resize_rx, std::shared_ptr<LockedMaster> master);

}  // namespace vemlar::server
