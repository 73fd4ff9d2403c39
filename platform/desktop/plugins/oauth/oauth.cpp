/*
 * Listens on an IPv4 loopback port and emits the target of the first well-formed HTTP request to
 * the application as a URL. The start command binds a port, records a Listener in a map by port
 * and spawns its coroutine, where run races serve against the time limit. The cancel command takes
 * the listener out of the map and closes its sockets on its own executor. The map is shared
 * between threads under listeners_lock; once started, a listener's own state is changed on that
 * executor.
 */
#include "desktop/plugins/oauth/oauth.hpp"

#include <future>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "desktop/runtime.hpp"

namespace vemlar::desktop::oauth {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Awaited calls return their error code in a tuple instead of throwing, so a closed socket is an
// ordinary result here.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view CLOSE_PAGE =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vemlar</title></head>"
    "<body><p>Signed in. You can close this window and return to Vemlar.</p></body></html>";

class Listener;

// The running listeners by port; a listener leaves when it ends.
std::mutex listeners_lock;
// Hold listeners_lock while using the returned reference.
std::map<std::uint16_t, std::shared_ptr<Listener>>& listeners() {
    static std::map<std::uint16_t, std::shared_ptr<Listener>> all;
    return all;
}

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(tcp::acceptor acceptor, AppHandle app) : acceptor_(std::move(acceptor)), app_(std::move(app)) {}

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    void start() {
        // run takes the shared pointer by value, so the coroutine keeps the listener alive even
        // after the map has dropped it.
        asio::co_spawn(acceptor_.get_executor(), run(shared_from_this()), asio::detached);
    }
    // Any thread but the listener's own; returns once the port is closed, so
    // no connection is taken after it.
    void cancel() {
        // The posted handler refers to this local promise, so the wait below also keeps it valid.
        // Waiting on the listener's own thread could block the very handler it waits for.
        std::promise<void> closed;
        asio::post(acceptor_.get_executor(), [self = shared_from_this(), &closed] {
            // Set before the closes, so serve finds the flag when its accept or read wakes, and
            // drops a target that was already read.
            self->cancelled_ = true;
            boost::system::error_code ignored;
            self->acceptor_.close(ignored);
            if (self->connection_) self->connection_->close(ignored);
            closed.set_value();
        });
        closed.get_future().wait();
    }

private:
    static asio::awaitable<void> run(std::shared_ptr<Listener> self) {
        // Read while the acceptor is still open: serve may close it, and local_endpoint would then
        // throw.
        const auto port = self->port();
        asio::steady_timer limit(self->acceptor_.get_executor(), LISTEN_LIMIT);
        // Whichever side finishes first cancels the other.
        co_await (self->serve() || limit.async_wait(asio::use_awaitable));
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
        std::lock_guard g(listeners_lock);
        auto it = listeners().find(port);
        // After a cancel, a new listener may already hold this port in the map, so only an entry
        // that is still this listener is erased.
        if (it != listeners().end() && it->second == self) listeners().erase(it);
    }

    // Connections one at a time, until one brings a request head: a browser's
    // idle speculative connection only costs its head time limit.
    asio::awaitable<void> serve() {
        while (!cancelled_) {
            auto [error, socket] = co_await acceptor_.async_accept(use_nothrow);
            if (error) co_return;
            // Lets cancel cut short a pending head read. It points to a local of this coroutine,
            // so it is cleared before the loop moves on and the socket is destroyed.
            connection_ = &socket;
            auto target = co_await read_target(socket);
            connection_ = nullptr;
            // A bad or late request does not end the listener; it goes back to accepting.
            if (!target || cancelled_) continue;
            // One request only: nothing more is accepted.
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            app_.emit(URL_EVENT, fmt::format("http://localhost:{}{}", port_of(socket), *target));
            co_await answer(socket, "200 OK", CLOSE_PAGE);
            co_return;
        }
    }

    static std::uint16_t port_of(tcp::socket& socket) {
        boost::system::error_code error;
        auto local = socket.local_endpoint(error);
        return error ? 0 : local.port();
    }

    // The request target of a well-formed head that arrived in time, else nothing.
    asio::awaitable<std::optional<std::string>> read_target(tcp::socket& socket) {
        // The read fails once the buffer is full without a blank line, which bounds the memory one
        // connection can use.
        asio::streambuf head(HEAD_SIZE_LIMIT);
        asio::steady_timer limit(socket.get_executor(), HEAD_TIME_LIMIT);
        auto read = co_await (asio::async_read_until(socket, head, "\r\n\r\n", use_nothrow) ||
                              limit.async_wait(asio::use_awaitable));
        // Index 0 means the read finished before the timer; the inner get is its error code. On a
        // timeout or error no reply is sent.
        if (read.index() != 0 || std::get<0>(std::get<0>(read))) co_return std::nullopt;
        std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        auto line = std::string_view(text).substr(0, text.find("\r\n"));
        // For "GET /cb?x=1 HTTP/1.1" the spaces are at 3 and 11, so the target is the 7 characters
        // from 4. The test below turns away a line with a single space or an empty target; the
        // method is not looked at.
        auto first = line.find(' '), last = line.rfind(' ');
        if (first == std::string_view::npos || last <= first + 1 || !line.substr(last + 1).starts_with("HTTP/1.")) {
            co_await answer(socket, "400 Bad Request", "");
            co_return std::nullopt;
        }
        auto target = line.substr(first + 1, last - first - 1);
        if (!target.starts_with('/')) {
            co_await answer(socket, "400 Bad Request", "");
            co_return std::nullopt;
        }
        co_return std::string(target);
    }

    static asio::awaitable<void> answer(tcp::socket& socket, std::string_view status, std::string_view body) {
        // The reply stays in the coroutine's frame because async_write only refers to its bytes. A
        // failed write is ignored and the socket closed all the same.
        auto reply = fmt::format(
            "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\n\r\n{}",
            status, body.size(), body);
        co_await asio::async_write(socket, asio::buffer(reply), use_nothrow);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    tcp::acceptor acceptor_;
    AppHandle app_;
    bool cancelled_ = false;
    // Null except while a request head is being read.
    tcp::socket* connection_ = nullptr;
};

// The ports the page asks for, in its order; none: any free port.
std::expected<std::vector<std::uint16_t>, std::string> requested_ports(const Invocation& call) {
    // "ports" inside "config" takes precedence over a top-level "ports".
    const nlohmann::json* ports = nullptr;
    if (auto config = call.args.find("config"); config != call.args.end() && config->is_object() &&
                                                  config->contains("ports"))
        ports = &(*config)["ports"];
    else if (auto it = call.args.find("ports"); it != call.args.end())
        ports = &*it;
    // Port 0 makes the system pick a free port; the page cannot ask for 0 itself, since the check
    // below starts at 1.
    if (!ports || ports->is_null()) return std::vector<std::uint16_t>{0};
    // One bad entry refuses the whole list. A value that is not an array leaves the list empty and
    // is refused after the loop.
    std::vector<std::uint16_t> list;
    if (ports->is_array())
        for (const auto& port : *ports)
            if (port.is_number_unsigned() && port.get<std::uint64_t>() >= 1 && port.get<std::uint64_t>() <= 65535)
                list.push_back(port.get<std::uint16_t>());
            else
                return std::unexpected(argument_error(call.command, "ports", "expected ports from 1 to 65535"));
    if (list.empty()) return std::unexpected(argument_error(call.command, "ports", "expected a non-empty list of ports"));
    return list;
}

std::expected<tcp::acceptor, std::string> bind_first(const std::vector<std::uint16_t>& ports) {
    std::string last_error;
    // Each port gets a fresh acceptor, and a failed step skips the later ones. With 8080 taken and
    // 8081 free, the bind to 8080 fails and the acceptor on 8081 is returned; if all fail, the
    // error is that of the last port.
    for (auto port : ports) {
        tcp::acceptor acceptor(Runtime::shared().connection_executor());
        boost::system::error_code error;
        acceptor.open(tcp::v4(), error);
        if (!error) acceptor.bind({asio::ip::address_v4::loopback(), port}, error);
        if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (!error) return acceptor;
        last_error = error.message();
    }
    return std::unexpected(fmt::format("failed to listen on a loopback port: {}", last_error));
}

}  // namespace

void add_commands(PageCommandTable& table) {
    table.emplace("plugin:oauth|start", [](PageCall& c) {
        auto ports = requested_ports(c.call);
        if (!ports) return c.call.responder.reject(ports.error());
        auto acceptor = bind_first(*ports);
        if (!acceptor) return c.call.responder.reject(acceptor.error());
        auto listener = std::make_shared<Listener>(std::move(*acceptor), c.call.app);
        // The port really bound, which matters when 0 was asked for. It is read before start,
        // after which the coroutine may close the acceptor.
        const auto port = listener->port();
        {
            // Recorded before start, so that a listener that ends at once finds its entry to
            // erase.
            std::lock_guard g(listeners_lock);
            listeners()[port] = listener;
        }
        listener->start();
        c.call.responder.resolve(port);
    });
    table.emplace("plugin:oauth|cancel", [](PageCall& c) {
        auto port = page_argument<std::uint16_t>(c.call, "port");
        if (!port) return c.call.responder.reject(port.error());
        std::shared_ptr<Listener> listener;
        {
            // The lock covers only the lookup and removal. Holding it through cancel could
            // deadlock: run takes the same lock on the executor that cancel waits for.
            std::lock_guard g(listeners_lock);
            auto it = listeners().find(*port);
            if (it != listeners().end()) {
                listener = it->second;
                listeners().erase(it);
            }
        }
        if (!listener) return c.call.responder.reject(fmt::format("no OAuth listener on port {}", *port));
        listener->cancel();
        c.call.responder.resolve(nullptr);
    });
}

}  // namespace vemlar::desktop::oauth
