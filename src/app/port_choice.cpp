/*
 * Finds a usable port by trial: choose_port shuffles a copy of the candidates and passes them to
 * port_binds until one opens a real listener.
 */
#include "app/port_choice.hpp"

#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <sodium.h>

namespace vemlar::app {

namespace asio = boost::asio;
using asio::ip::tcp;

bool port_binds(std::string_view host, std::uint16_t port) {
    asio::io_context io;
    boost::system::error_code ec;
    auto endpoints = tcp::resolver(io).resolve(host, std::to_string(port), ec);
    if (ec) return false;
    for (const auto& entry : endpoints) {
        tcp::acceptor listener(io);
        listener.open(entry.endpoint().protocol(), ec);
        // A name such as localhost can resolve to both IPv6 and IPv4; an address whose family
        // cannot be opened is passed over in favour of the next.
        if (ec) continue;
        listener.set_option(tcp::acceptor::reuse_address(true), ec);
        listener.bind(entry.endpoint(), ec);
        if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return true;  // the listener closes as it goes out of scope
    }
    return false;
}

std::expected<std::uint16_t, std::string> choose_port(std::span<const std::uint16_t> candidates,
                                                      std::string_view host) {
    if (::sodium_init() < 0) std::abort();
    std::vector<std::uint16_t> order(candidates.begin(), candidates.end());
    // Fisher-Yates from the end: with i = 3 an index from 0 to 2 is drawn and swapped into slot 2.
    // Empty or single-entry lists skip the loop.
    for (std::size_t i = order.size(); i > 1; --i)
        std::swap(order[i - 1], order[::randombytes_uniform(static_cast<std::uint32_t>(i))]);
    for (auto port : order)
        if (port_binds(host, port)) return port;
    return std::unexpected(std::string(NO_FREE_PORT));
}

}  // namespace vemlar::app
