#include "server/connection.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "server/http2_connection.hpp"
#include "server/memory_return.hpp"
#include "server/websocket.hpp"

namespace vemlar::server {

namespace {

// What is left to read of a connection whose client has ended its side: every read
// gives that end. The socket itself is not read again: asio counts a read that met the
// end as one that emptied the socket, and tries the next only when the system next
// reports the socket ready; a client that has ended sends nothing more, so that
// report never comes.
struct EndedInput {
    boost::system::error_code end;

    template <typename Buffers>
    std::size_t read_some(const Buffers&, boost::system::error_code& failed) {
        failed = end;
        return 0;
    }
    template <typename Buffers>
    std::size_t read_some(const Buffers&) {
        throw boost::system::system_error(end);
    }
};

// Reads the body the parser's header announced, within the size limit.
asio::awaitable<std::expected<std::string, Response>> read_body(asio::ip::tcp::socket& socket,
                                                               boost::beast::flat_buffer& buffer,
                                                               http::request_parser<http::string_body>& parser,
                                                               boost::system::error_code ended) {
    if (parser.content_length() && *parser.content_length() > request_body_limit)
        co_return std::unexpected(body_rejection(http::status::payload_too_large, "length limit exceeded"));
    parser.body_limit(request_body_limit);
    if (!parser.is_done()) {
        boost::system::error_code failed;
        if (ended) {
            EndedInput rest{ended};
            http::read(rest, buffer, parser, failed);
        } else {
            co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, failed));
        }
        if (failed == http::error::body_limit)
            co_return std::unexpected(body_rejection(http::status::payload_too_large, "length limit exceeded"));
        if (failed) co_return std::unexpected(body_rejection(http::status::bad_request, failed.message()));
    }
    co_return std::move(parser.get().body());
}

// The parsed message drops the blanks at the end of a header value; this parser
// also keeps the first value of each token header as sent.
class RequestParser : public http::request_parser<http::string_body> {
public:
    explicit RequestParser(const boost::beast::flat_buffer& input) : input_(input) {}

    std::optional<std::string> authorization, sec_websocket_protocol;

private:
    void on_field_impl(http::field name, boost::beast::string_view name_string, boost::beast::string_view value,
                       boost::system::error_code&) override {
        if (name == http::field::authorization && !authorization)
            authorization = std::string(with_trailing_blanks(value));
        if (name == http::field::sec_websocket_protocol && !sec_websocket_protocol)
            sec_websocket_protocol = std::string(with_trailing_blanks(value));
        get().insert(name, name_string, value);
    }

    // A value on one line points into the bytes being parsed, where its line end
    // follows; a folded value is a copy and stays as the parser made it.
    boost::beast::string_view with_trailing_blanks(boost::beast::string_view value) const {
        const auto* first = static_cast<const char*>(input_.data().data());
        const char* last = first + input_.size();
        const std::less<const char*> before;
        if (before(value.data(), first) || before(last, value.data())) return value;
        const char* end = value.data() + value.size();
        while (end < last && (*end == ' ' || *end == '\t')) ++end;
        return {value.data(), static_cast<std::size_t>(end - value.data())};
    }

    const boost::beast::flat_buffer& input_;
};

asio::awaitable<void> accept_websocket(asio::ip::tcp::socket socket, HttpRequest request, Upgrade upgrade) {
    auto ws = open_websocket(std::move(socket));
    ws->set_option(websocket::stream_base::decorator(
        [protocol = upgrade.subprotocol, extra = upgrade.extra_headers](websocket::response_type& response) {
            response.erase(http::field::server);
            response.set(http::field::sec_websocket_protocol, protocol);
            for (const auto& [name, value] : extra) response.set(name, value);
        }));
    boost::system::error_code failed;
    co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, failed));
    if (failed) co_return;
    co_await upgrade.connection_task(std::move(ws));
}

asio::awaitable<void> read_head(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                RequestParser& parser, boost::system::error_code ended,
                                boost::system::error_code& failed) {
    if (ended) {
        EndedInput rest{ended};
        http::read_header(rest, buffer, parser, failed);
    } else {
        co_await http::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, failed));
    }
}

asio::awaitable<void> write_answer(asio::ip::tcp::socket& socket, http::response_serializer<http::string_body>& serializer,
                                  bool header_only, boost::system::error_code& failed) {
    if (header_only)
        co_await http::async_write_header(socket, serializer, asio::redirect_error(asio::use_awaitable, failed));
    else
        co_await http::async_write(socket, serializer, asio::redirect_error(asio::use_awaitable, failed));
}

// True once the first bytes are the HTTP/2 preface; false as soon as they cannot be,
// or when the client ends its side first (`ended` then says how).
asio::awaitable<bool> opens_with_preface(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                         boost::system::error_code& ended) {
    for (;;) {
        const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
        const std::size_t compared = std::min(seen.size(), http2_preface.size());
        if (seen.substr(0, compared) != http2_preface.substr(0, compared)) co_return false;
        if (compared == http2_preface.size()) co_return true;
        boost::system::error_code failed;
        const std::size_t got = co_await socket.async_read_some(buffer.prepare(http2_preface.size() - compared),
                                                                asio::redirect_error(asio::use_awaitable, failed));
        if (failed) {
            ended = failed;
            co_return false;
        }
        buffer.commit(got);
    }
}

// The preface check as a task of its own, so that it runs under the head limit.
asio::awaitable<void> detect_preface(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, bool& http2,
                                     boost::system::error_code& ended) {
    http2 = co_await opens_with_preface(socket, buffer, ended);
}

}  // namespace

asio::awaitable<bool> within(std::chrono::steady_clock::time_point deadline, asio::awaitable<void> task) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    const auto first = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
}

asio::awaitable<bool> within(std::chrono::steady_clock::duration limit, asio::awaitable<void> task) {
    co_return co_await within(std::chrono::steady_clock::now() + limit, std::move(task));
}

asio::awaitable<void> close_gracefully(asio::ip::tcp::socket& socket) {
    constexpr std::size_t drain_limit = 64 * 1024 * 1024;
    boost::system::error_code failed;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, failed);
    std::array<char, 16 * 1024> sink;
    for (std::size_t drained = 0; !failed && drained < drain_limit;)
        drained += co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, failed));
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                                       UnauthenticatedEntry unauthenticated) {
    // The client chooses by its first bytes: the HTTP/2 connection preface, or HTTP/1.1.
    // Both count against one head limit from the accept.
    const auto head_deadline = std::chrono::steady_clock::now() + request_head_limit;
    boost::beast::flat_buffer buffer;
    bool http2 = false;
    boost::system::error_code ended;
    if (!co_await within(head_deadline, detect_preface(socket, buffer, http2, ended))) co_return;
    if (http2) {
        co_await serve_http2(std::move(socket), std::move(buffer), std::move(router), std::move(unauthenticated));
    } else {
        co_await serve_http1(std::move(socket), std::move(buffer), std::move(router), std::move(unauthenticated),
                             head_deadline, ended);
    }
    return_freed_memory(co_await asio::this_coro::executor);
}

asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                                  std::shared_ptr<const Router> router, UnauthenticatedEntry unauthenticated,
                                  std::chrono::steady_clock::time_point head_deadline,
                                  boost::system::error_code ended) {
    // A local ends before the parameters: the entry leaves its list before the socket closes.
    UnauthenticatedEntry entry = std::move(unauthenticated);
    const auto token_shown = [&entry] {
        if (entry) entry->authenticated();
        entry.reset();
    };
    for (;;) {
        RequestParser parser(buffer);
        // The size limit binds only once a handler reads the body, after the token check.
        parser.body_limit(boost::none);
        boost::system::error_code failed;
        if (!co_await within(head_deadline, read_head(socket, buffer, parser, ended, failed))) co_return;
        if (failed == http::error::end_of_stream) co_return;
        if (failed) {
            if (failed != asio::error::eof && failed != asio::error::connection_reset) {
                Response refusal = empty_response(http::status::bad_request);
                refusal.keep_alive(false);
                co_await http::async_write(socket, refusal, asio::redirect_error(asio::use_awaitable, failed));
            }
            co_return;
        }

        Request request{parser.get(), [&]() { return read_body(socket, buffer, parser, ended); }, {},
                        std::move(parser.authorization), std::move(parser.sec_websocket_protocol)};
        request.on_token_shown = token_shown;
        Reply reply = co_await router->handle(request);
        // Only an upgrade that passed the token check is ever granted.
        if (std::holds_alternative<Upgrade>(reply)) token_shown();
        if (auto* upgrade = std::get_if<Upgrade>(&reply)) {
            HttpRequest upgrade_request = parser.release();
            // The connection lives on as a WebSocket: the HTTP read buffer is not needed again.
            buffer.clear();
            buffer.shrink_to_fit();
            co_await accept_websocket(std::move(socket), std::move(upgrade_request), std::move(*upgrade));
            co_return;
        }
        auto& response = std::get<Response>(reply);
        // A body nobody read is still on the wire: this connection cannot carry another
        // request. Nor does one refused for want of the token: it was answered from its
        // head alone, and whatever else it sends is drained within the limit.
        const bool refused = !request.authenticated && response.result() == http::status::unauthorized;
        const bool keep_alive = parser.get().keep_alive() && parser.is_done() && !refused;
        response.keep_alive(keep_alive);
        http::response_serializer<http::string_body> serializer(response);
        auto write = write_answer(socket, serializer, parser.get().method() == http::verb::head, failed);
        // Without the token, the answer too must leave within the limit: a client that
        // sends requests and reads nothing would otherwise hold the connection for good.
        if (entry) {
            if (!co_await within(request_head_limit, std::move(write))) {
                // Reset, so that the system does not go on holding what it will never read.
                socket.set_option(asio::ip::tcp::socket::linger(true, 0), failed);
                co_return;
            }
        } else {
            co_await std::move(write);
        }
        if (failed) co_return;
        if (!keep_alive) {
            // A client that has ended its side has nothing left to drain.
            if (!ended) co_await within(request_head_limit, close_gracefully(socket));
            co_return;
        }
        head_deadline = std::chrono::steady_clock::now() + request_head_limit;
    }
}

}  // namespace vemlar::server
