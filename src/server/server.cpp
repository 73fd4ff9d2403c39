/*
 * Binds a listener on localhost and runs the accept loop that starts one detached task per
 * connection. `bind_server` builds the router and the acceptor and hands both on as a `Bound`,
 * which `serve` then owns. `start_server` awaits the loop itself, while `start_listening` spawns
 * it and returns the address. The connections share the router and one record of those that have
 * not shown the token, which the loop uses to free descriptors when they run out.
 */
#include "server/server.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "desktop/runtime.hpp"
#include "server/connection.hpp"
#include "server/log.hpp"
#include "server/router.hpp"
#include "server/unauthenticated.hpp"
#include "system/os_error.hpp"

namespace vemlar::server {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Codes of the system category get their text from `os_error_text`; others, such as resolver
// errors, bring their own message.
std::string error_text(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category()) return system::os_error_text(error.value());
    return error.message();
}

struct Bound {
    tcp::acceptor acceptor;
    std::shared_ptr<const Router> router;
};

// Tries the resolved addresses in order and returns the first acceptor that gets through open,
// option, bind and listen, so only one address is served even if "localhost" resolves to both ::1
// and 127.0.0.1. An error in `attempt` skips the remaining steps for that address, and the failed
// acceptor closes at the end of its turn. If none works, the caller gets the error of the last one
// tried.
asio::awaitable<std::expected<tcp::acceptor, std::string>> bind_localhost(std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    boost::system::error_code failed;
    auto addresses = co_await resolver.async_resolve("localhost", std::to_string(port), tcp::resolver::flags(),
                                                     asio::redirect_error(asio::use_awaitable, failed));
    if (failed) co_return std::unexpected(error_text(failed));
    std::string last_error = "could not resolve to any address";
    for (const auto& entry : addresses) {
        tcp::acceptor acceptor(executor);
        boost::system::error_code attempt;
        acceptor.open(entry.endpoint().protocol(), attempt);
        if (!attempt) acceptor.set_option(tcp::acceptor::reuse_address(true), attempt);
        if (!attempt) acceptor.bind(entry.endpoint(), attempt);
        if (!attempt) acceptor.listen(asio::socket_base::max_listen_connections, attempt);
        if (!attempt) co_return acceptor;
        last_error = error_text(attempt);
    }
    co_return std::unexpected(last_error);
}

asio::awaitable<std::expected<Bound, std::string>> bind_server(ServerState state, std::uint16_t port) {
    auto router = build_router(std::move(state));
    auto acceptor = co_await bind_localhost(port);
    if (!acceptor) {
        log_line(stderr, fmt::format("Failed to bind to port {}: {}", port, acceptor.error()));
        co_return std::unexpected(acceptor.error());
    }
    log_line(stdout, fmt::format("Vemlar server listening on localhost:{}", port));
    co_return Bound{std::move(*acceptor), std::move(router)};
}

// Errors that concern one connection, or a shortage that passes; the listener goes on.
bool is_transient(const boost::system::error_code& error) {
    // Asio names the descriptor limit of the process (`no_descriptors`) but not the system-wide
    // one, so ENFILE is compared by its raw value.
    return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
           error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == asio::error::interrupted ||
           error == asio::error::try_again || error.value() == ENFILE;
}

// Each connection lives on one thread of the runtime's connection contexts; off
// a runtime (a plain io_context in a tool), on a strand of the listener's.
asio::any_io_executor connection_executor(const asio::any_io_executor& listener) {
    if (auto* runtime = desktop::Runtime::current()) return runtime->connection_executor();
    return asio::make_strand(listener);
}

// Takes `bound` by value so that the acceptor lives in the coroutine's own frame. A lasting accept
// error ends the loop and closes the listener; connections already spawned hold their own share of
// the router.
asio::awaitable<void> serve(Bound bound) {
    auto executor = bound.acceptor.get_executor();
    auto unauthenticated = std::make_shared<UnauthenticatedConnections>(UnauthenticatedConnections::default_cap());
    for (;;) {
        boost::system::error_code failed;
        tcp::socket socket = co_await bound.acceptor.async_accept(connection_executor(executor),
                                                                 asio::redirect_error(asio::use_awaitable, failed));
        if (failed && is_transient(failed)) {
            // Out of descriptors: make room by closing the oldest connection
            // without the token, else give running connections a moment to end.
            const bool out_of_descriptors = failed == asio::error::no_descriptors || failed.value() == ENFILE;
            // When `close_oldest` has closed something, the accept is retried at once. Otherwise
            // the pause is needed, because accept would fail again immediately and the loop would
            // spin.
            if (out_of_descriptors && !unauthenticated->close_oldest()) {
                asio::steady_timer pause(executor, std::chrono::seconds(1));
                co_await pause.async_wait(asio::use_awaitable);
            }
            continue;
        }
        if (failed) {
            log_line(stderr, fmt::format("Server error: {}", error_text(failed)));
            co_return;
        }
        // Turns off Nagle's algorithm so that small writes go out without delay. The result is not
        // looked at: a connection is served even if the option cannot be set.
        socket.set_option(tcp::no_delay(true), failed);
        // The executor and the native handle are read here because the socket is moved into
        // `serve_connection` below.
        auto connection_executor = socket.get_executor();
        auto entry = UnauthenticatedConnections::admit(unauthenticated, socket.native_handle());
        asio::co_spawn(connection_executor, serve_connection(std::move(socket), bound.router, std::move(entry)),
                       asio::detached);
    }
}

}  // namespace

asio::awaitable<void> start_server(desktop::AppHandle app_handle, std::string access_token, std::uint16_t port) {
    auto bound = co_await bind_server(make_server_state(std::move(app_handle), std::move(access_token)), port);
    if (bound) co_await serve(std::move(*bound));
}

asio::awaitable<std::expected<tcp::endpoint, std::string>> start_listening(ServerState state, std::uint16_t port) {
    auto bound = co_await bind_server(std::move(state), port);
    if (!bound) co_return std::unexpected(bound.error());
    // Read before `bound` is moved into the serving task. With port 0 this is how the caller
    // learns which port the system chose.
    const tcp::endpoint endpoint = bound->acceptor.local_endpoint();
    // The socket is already listening, so a client may connect as soon as the caller has the
    // endpoint, even before the first accept runs.
    asio::co_spawn(co_await asio::this_coro::executor, serve(std::move(*bound)), asio::detached);
    co_return endpoint;
}

}  // namespace vemlar::server
