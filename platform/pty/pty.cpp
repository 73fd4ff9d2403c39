#include "pty/pty.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "system/files.hpp"

namespace vemlar::pty {
namespace {

std::string last_error() { return system::last_os_error(); }

// Every descriptor is opened close-on-exec: a terminal leaked into another
// command would keep this terminal's output open until that command ends.
std::expected<Fd, std::string> duplicate(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(last_error());
    return Fd(copy);
}

std::expected<void, std::string> set_size(int fd, PtySize size) {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    ws.ws_xpixel = size.pixel_width;
    ws.ws_ypixel = size.pixel_height;
    if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return std::unexpected(last_error());
    return {};
}

// Waits until the terminal is ready for `events` or reports that its other side
// has gone; the events it reported, or a failure once the terminal is interrupted.
std::expected<short, std::string> wait_ready(int fd, short events, const Fd& wake) {
    std::array<pollfd, 2> waits{{{fd, events, 0}, {wake.get(), POLLIN, 0}}};
    while (::poll(waits.data(), waits.size(), -1) < 0)
        if (errno != EINTR) return std::unexpected(last_error());
    if (waits[1].revents != 0) return std::unexpected(std::string("the terminal was interrupted"));
    return waits[0].revents;
}

}  // namespace

void PtyInterrupt::interrupt() const {
    // The count only grows, so the wake descriptor stays readable for good.
    const std::uint64_t one = 1;
    while (::write(wake_->get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

std::expected<PtyPair, std::string> open_pty(PtySize size) {
    // Non-blocking, so that every wait on the terminal is a poll that can also be
    // interrupted (the flag is shared by the reader and writer, copies of it).
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!master) return std::unexpected(last_error());
    auto wake = std::make_shared<const Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!*wake) return std::unexpected(last_error());
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::unexpected(last_error());
    char name[128];
    if (const int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return std::unexpected(os_error_text(rc));
    Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return std::unexpected(last_error());
    if (auto sized = set_size(master.get(), size); !sized) return std::unexpected(sized.error());
    return PtyPair{MasterPty(std::move(master), std::move(wake)), SlavePty(std::move(slave))};
}

std::expected<void, std::string> MasterPty::resize(PtySize size) { return set_size(fd_.get(), size); }

std::expected<PtySize, std::string> MasterPty::size() const {
    winsize ws{};
    if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) != 0) return std::unexpected(last_error());
    return PtySize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

std::expected<std::unique_ptr<PtyWriter>, std::string> MasterPty::take_writer() {
    if (writer_taken_) return std::unexpected(std::string("cannot take writer more than once"));
    auto fd = duplicate(fd_.get());
    if (!fd) return std::unexpected(fd.error());
    writer_taken_ = true;
    return std::make_unique<PtyWriter>(std::move(*fd), wake_);
}

std::expected<std::unique_ptr<PtyReader>, std::string> MasterPty::try_clone_reader() const {
    auto fd = duplicate(fd_.get());
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<PtyReader>(std::move(*fd), wake_);
}

std::expected<std::size_t, std::string> PtyReader::read(std::span<std::byte> buffer) {
    for (;;) {
        // After a read that took less than it could, the terminal is most likely
        // empty: waiting first saves the read that would only say so.
        if (drained_) {
            // Ready data, or the end of the output, which the read reports.
            if (auto ready = wait_ready(fd_.get(), POLLIN, *wake_); !ready) return std::unexpected(ready.error());
        }
        const auto n = ::read(fd_.get(), buffer.data(), buffer.size());
        drained_ = n < static_cast<ssize_t>(buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EIO) return 0;
        if (errno != EAGAIN) return std::unexpected(last_error());
    }
}

std::expected<void, std::string> PtyWriter::write_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        // Nothing written and no error: asking again would spin forever.
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return std::unexpected(last_error());
        auto ready = wait_ready(fd_.get(), POLLOUT, *wake_);
        if (!ready) return std::unexpected(ready.error());
        // A full terminal whose other side nobody holds never takes another byte:
        // Linux keeps the bytes already written and reports only the hang-up.
        if (!(*ready & POLLOUT)) return std::unexpected(std::string("the terminal's program has gone"));
    }
    return {};
}

}  // namespace vemlar::pty
