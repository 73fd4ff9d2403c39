#include "pty/pty.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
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

}  // namespace

std::expected<PtyPair, std::string> open_pty(PtySize size) {
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return std::unexpected(last_error());
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::unexpected(last_error());
    char name[128];
    if (const int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return std::unexpected(os_error_text(rc));
    Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return std::unexpected(last_error());
    if (auto sized = set_size(master.get(), size); !sized) return std::unexpected(sized.error());
    return PtyPair{MasterPty(std::move(master)), SlavePty(std::move(slave))};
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
    return std::make_unique<PtyWriter>(std::move(*fd));
}

std::expected<std::unique_ptr<PtyReader>, std::string> MasterPty::try_clone_reader() const {
    auto fd = duplicate(fd_.get());
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<PtyReader>(std::move(*fd));
}

std::expected<std::size_t, std::string> PtyReader::read(std::span<std::byte> buffer) {
    for (;;) {
        const auto n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EIO) return 0;
        return std::unexpected(last_error());
    }
}

std::expected<void, std::string> PtyWriter::write_all(std::span<const std::byte> bytes) {
    return system::write_all(fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace vemlar::pty
