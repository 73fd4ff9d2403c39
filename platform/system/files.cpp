#include "system/files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "system/os_error.hpp"

namespace vemlar::system {

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        // Nothing written and no error: asking again would spin forever.
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& file, std::string_view content) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_os_error());
    auto written = write_all(fd, content);
    if (::close(fd) != 0 && written) written = std::unexpected(last_os_error());
    return written;
}

}  // namespace vemlar::system
