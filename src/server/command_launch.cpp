/*
 * Wires a session to a new terminal run. Input and resizes each cross two queues: the session
 * sends into an asynchronous one, a pump coroutine carries items over, and a plain thread takes
 * them from a blocking one. launch_in_session creates the queues, starts the pumps, stores the
 * senders in the session and passes the rest to the blocking pool as one job. Closing spreads
 * along the chain, because each stage stops when its neighbour is gone.
 */
#include "server/command_launch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "desktop/runtime.hpp"
#include "server/command_args.hpp"
#include "server/command_run.hpp"

namespace vemlar::server {
namespace {

namespace asio = boost::asio;

// Moves items from the session's queue to the run's blocking queue, in order,
// until either end is gone.
template <typename T>
asio::awaitable<void> pump(Receiver<T> rx, Sender<T> blocking_tx) {
    for (;;) {
        auto item = co_await rx.async_receive();
        if (!item) break;
        if (!blocking_tx.send(std::move(*item))) break;
    }
    // Also reached when the run's end has gone first; closing here tells the session's side that
    // nobody reads any more.
    rx.close();
}

}  // namespace

asio::awaitable<void> pty_input_task(Receiver<ByteBuffer> rx, Sender<ByteBuffer> blocking_tx) {
    // The queue ends move into the pump's own coroutine frame, so they live until it finishes,
    // although this function returns at once.
    return pump(std::move(rx), std::move(blocking_tx));
}

asio::awaitable<void> pty_resize_task(Receiver<TerminalSize> rx, Sender<TerminalSize> blocking_tx) {
    return pump(std::move(rx), std::move(blocking_tx));
}

asio::awaitable<void> launch_in_session(ServerState state, std::string program, std::vector<std::string> args,
                                        std::string session_id, std::optional<std::filesystem::path> temp_dir,
                                        Sender<OutgoingMessage> main_tx, bool return_config) {
    auto [blocking_input_tx, input_rx] = unbounded_queue<ByteBuffer>();
    auto [blocking_resize_tx, resize_rx] = unbounded_queue<TerminalSize>();
    auto [input_tx, async_input_rx] = unbounded_queue<ByteBuffer>();
    auto [resize_tx, async_resize_rx] = unbounded_queue<TerminalSize>();

    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, pty_input_task(std::move(async_input_rx), std::move(blocking_input_tx)), asio::detached);
    asio::co_spawn(executor, pty_resize_task(std::move(async_resize_rx), std::move(blocking_resize_tx)),
                   asio::detached);

    // Taken before the senders are moved into the session. The run gets watches instead of
    // senders, as a sender of its own would keep the queue open after the session let go.
    auto session_input = input_tx.watch();
    auto session_resizes = resize_tx.watch();
    state.sessions->with([&](auto& sessions) {
        auto found = sessions.find(session_id);
        // If the session has vanished meanwhile, the senders stay in this coroutine and close
        // their queues when it ends.
        if (found == sessions.end()) return;
        // The earlier run's senders were the only ones: replacing them closes its
        // queues, which ends its pumps and then its threads.
        found->second.input_tx = std::move(input_tx);
        found->second.resize_tx = std::move(resize_tx);
        // Must be worked out before `temp_dir` moves into the job below. A run without a folder
        // clears the path left by an earlier one.
        found->second.config_path = temp_dir ? std::optional(config_file_in(*temp_dir)) : std::nullopt;
    });

    auto job = std::make_shared<PtyJob>(PtyJob{std::move(input_rx), std::move(resize_rx), std::move(program),
                                               std::move(args), std::move(session_id), std::move(temp_dir),
                                               state.sessions, std::move(main_tx), return_config,
                                               std::move(session_input), std::move(session_resizes)});
    // Sharing the job keeps the lambda copyable even if the job itself can only be moved.
    desktop::Runtime::shared().spawn_blocking([job = std::move(job)]() mutable {
        run_pty_session(std::move(*job));
    });
}

void pty_writer_thread(Receiver<ByteBuffer> input_rx, std::unique_ptr<pty::PtyWriter> writer) {
    while (auto buffer = input_rx.receive_blocking()) {
        // Returning drops the receiver, so the pump's next send fails and the pump ends too.
        if (!writer->write_all(std::as_bytes(std::span(*buffer)))) break;
    }
}

void pty_resize_thread(Receiver<TerminalSize> resize_rx, std::shared_ptr<LockedMaster> master) {
    while (auto size = resize_rx.receive_blocking()) {
        // Held only for the resize itself, never while waiting for the next size, so the run's
        // thread is not blocked from the master in between.
        std::lock_guard guard(master->lock);
        // A refused size changes nothing; later ones still apply.
        (void)master->master.resize(pty::PtySize{size->rows, size->cols, 0, 0});
    }
}

}  // namespace vemlar::server
