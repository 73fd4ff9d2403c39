/*
 * Forks a child that runs the local server and hands its port back to the parent through a pipe.
 * The constructor blocks until that port arrives, so a constructed object has an endpoint that is
 * already listening. The parent then reads the child's figures from /proc by its pid, while the
 * child sleeps until the destructor kills it. Construct it before starting threads, since a fork
 * copies only the calling one.
 */
#pragma once
// The local server in a child process of its own, so that the memory, threads
// and descriptors a benchmark reads are the server's alone. Killed when this ends.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "desktop/runtime.hpp"
#include "server/server.hpp"
#include "support/recording_app.hpp"

namespace vemlar::bench {

class ServerProcess {
public:
    // Serves with `token` on a free loopback port; a `descriptor_limit` other
    // than 0 is the child's own limit of open descriptors.
    explicit ServerProcess(std::string token, rlim_t descriptor_limit = 0) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            serve(fds[1], token, descriptor_limit);
        }
        ::close(fds[1]);
        std::uint16_t port = 0;
        // The parent has closed its own write end by now, so a child that exits without reporting
        // makes this read return 0 instead of blocking for ever.
        const bool reported = ::read(fds[0], &port, sizeof port) == sizeof port;
        ::close(fds[0]);
        if (!reported) throw std::runtime_error("server did not start");
        endpoint_ = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    }
    ~ServerProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would kill and reap the same pid a second time.
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
    std::uint16_t port() const { return endpoint_.port(); }

    // A number field of /proc/<pid>/status ("VmRSS:" etc.); -1 when missing.
    long status_field(const std::string& name) const {
        std::ifstream in(fmt::format("/proc/{}/status", pid_));
        // The name includes its colon and must start the line; atol then skips the blanks and
        // stops at the unit, so "VmRSS:   20480 kB" gives 20480.
        for (std::string line; std::getline(in, line);)
            if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
        return -1;
    }
    long rss_kib() const { return status_field("VmRSS:"); }
    long rss_mib() const { return rss_kib() / 1024; }
    long threads() const { return status_field("Threads:"); }
    long descriptors() const {
        std::error_code ec;
        // With the error code given, a folder that can't be opened yields the end iterator, so the
        // count is 0.
        return std::distance(std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid_), ec),
                             std::filesystem::directory_iterator());
    }

private:
    [[noreturn]] static void serve(int report, const std::string& token, rlim_t descriptor_limit) {
        if (descriptor_limit) {
            rlimit limit{descriptor_limit, descriptor_limit};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Keeps the server's output out of the benchmark's printed figures.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        // Created after the fork, so that its threads belong to the child.
        desktop::Runtime runtime;
        auto state = server::make_server_state(test_support::recording_handle(), token);
        auto bound = runtime.block_on(server::start_listening(state, 0));
        // Leaves without running destructors or flushing the stdio buffers copied from the parent.
        if (!bound) std::_Exit(2);
        const std::uint16_t port = bound->port();
        if (::write(report, &port, sizeof port) != sizeof port) std::_Exit(3);
        // pause returns after a handled signal, hence the loop; staying in this frame also keeps
        // runtime and state alive.
        for (;;) ::pause();
    }

    pid_t pid_ = -1;
    boost::asio::ip::tcp::endpoint endpoint_;
};

}  // namespace vemlar::bench
