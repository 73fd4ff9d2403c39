/*
 * Runs its own io_context on one background thread: the constructor binds a port picked by the
 * system, spawns the accept loop and starts the thread. Each accepted connection becomes a
 * coroutine on that thread, so the page map is read there without a lock and must not change after
 * construction. The destructor stops the loop and joins the thread.
 */
#pragma once
// A tiny HTTP/1.1 server on loopback serving fixed pages, for web views in
// tests: one request per connection, a 404 for unknown paths.
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>

namespace vemlar::test_support {

class PageServer {
public:
    // `pages`: path (e.g. "/", "/frame.html") to HTML body.
    explicit PageServer(std::map<std::string, std::string> pages)
        : pages_(std::move(pages)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        boost::asio::co_spawn(io_, accept(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~PageServer() {
        // Stop must come before join: the accept loop has no end of its own, so run() would not
        // return. The join then ends the thread before the members it uses are destroyed.
        io_.stop();
        thread_.join();
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}"
    std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

private:
    boost::asio::awaitable<void> accept() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
            boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
        std::string request;
        co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(request), "\r\n\r\n",
                                               boost::asio::use_awaitable);
        // For "GET /frame.html?x=1 HTTP/1.1" start is 4, the next space cuts out /frame.html?x=1,
        // and dropping the query leaves /frame.html as the key.
        auto start = request.find(' ') + 1;
        std::string path = request.substr(start, request.find(' ', start) - start);
        path = path.substr(0, path.find('?'));
        auto page = pages_.find(path);
        std::string response =
            page == pages_.end()
                ? std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                : fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                              "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
                              page->second.size(), page->second);
        co_await boost::asio::async_write(socket, boost::asio::buffer(response), boost::asio::use_awaitable);
        boost::system::error_code ignored;
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }

    std::map<std::string, std::string> pages_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    // Read from the acceptor once it is bound to port 0, so it must stay declared below acceptor_.
    std::uint16_t port_ = acceptor_.local_endpoint().port();
    std::thread thread_;
};

}  // namespace vemlar::test_support
