#include "app/port_choice.hpp"

#include <memory>
#include <set>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

using namespace vemlar::app;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Real listeners on every address of "localhost", held until destroyed.
struct Occupied {
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::acceptor>> listeners;

    void hold(std::uint16_t port) {
        for (const auto& entry : tcp::resolver(io).resolve("localhost", std::to_string(port))) {
            auto listener = std::make_unique<tcp::acceptor>(io);
            boost::system::error_code ec;
            listener->open(entry.endpoint().protocol(), ec);
            listener->bind(entry.endpoint(), ec);
            if (!ec) listener->listen(8, ec);
            // Taken by someone else already: occupied all the same.
            if (!ec) listeners.push_back(std::move(listener));
        }
    }
};

// Five ports that were free a moment ago.
std::vector<std::uint16_t> free_ports() {
    asio::io_context io;
    std::vector<tcp::acceptor> held;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 5; ++i) {
        held.emplace_back(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        ports.push_back(held.back().local_endpoint().port());
    }
    return ports;
}

}  // namespace

TEST(PortChoice, TheCandidatesAreTheFiveDesktopPortsInOrder) {
    EXPECT_EQ(DESKTOP_PORT_CANDIDATES, (std::array<std::uint16_t, 5>{51050, 51051, 51052, 51053, 51054}));
}

TEST(PortChoice, AllFreeGivesACandidateThatVariesBetweenStarts) {
    auto ports = free_ports();
    std::set<std::uint16_t> chosen;
    for (int i = 0; i < 60; ++i) {
        auto port = choose_port(ports);
        ASSERT_TRUE(port) << port.error();
        ASSERT_NE(std::find(ports.begin(), ports.end(), *port), ports.end());
        chosen.insert(*port);
    }
    EXPECT_GT(chosen.size(), 1u);
    // The probe does not hold the port it chose.
    EXPECT_TRUE(port_binds("localhost", *chosen.begin()));
}

TEST(PortChoice, OneFreeIsChosenEveryTime) {
    auto ports = free_ports();
    for (std::size_t free = 0; free < ports.size(); ++free) {
        Occupied others;
        for (std::size_t i = 0; i < ports.size(); ++i)
            if (i != free) others.hold(ports[i]);
        for (int i = 0; i < 15; ++i) {
            auto port = choose_port(ports);
            ASSERT_TRUE(port) << port.error();
            EXPECT_EQ(*port, ports[free]);
        }
    }
}

TEST(PortChoice, NoneFreeIsTheFatalSentence) {
    auto ports = free_ports();
    Occupied all;
    for (auto port : ports) all.hold(port);
    auto port = choose_port(ports);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error(), "no free port available in desktop candidate set");
}

// The five desktop ports themselves, all taken, are the program test's case
// (startup_window_test.cpp), so that no two tests hold them at once.
