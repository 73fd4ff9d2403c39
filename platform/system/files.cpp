/*
 * Whole-file and folder operations built directly on POSIX calls. Reads and writes loop, since one
 * call may be interrupted or move fewer bytes than asked. `write_whole_file` hands its descriptor
 * to `write_all`, and `make_folders` calls itself on the parent folder.
 */
#include "system/files.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/fd.hpp"
#include "system/os_error.hpp"

namespace vemlar::system {

std::filesystem::path system_temp_dir() {
    // Unset and empty variables are both passed over: an empty TMPDIR with TMP=/x gives /x.
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return "/tmp";
}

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
    // The close runs whether or not the write failed, and its own error is kept only if nothing
    // failed earlier.
    if (::close(fd) != 0 && written) written = std::unexpected(last_os_error());
    return written;
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(last_os_error());
    std::string content;
    std::array<char, 4096> chunk;
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n == 0) return content;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_os_error());
        content.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

std::expected<void, std::string> sync_folder(const std::filesystem::path& dir) {
    // An empty path, which is what a bare file name has as its parent, stands for the current
    // folder.
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(last_os_error());
    // A file system that cannot sync a folder keeps nothing back to sync.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(last_os_error());
    return {};
}

std::expected<void, std::string> make_folders(const std::filesystem::path& dir) {
    if (dir.empty() || ::mkdir(dir.c_str(), 0777) == 0) return {};
    int error = errno;
    // The root is its own parent, so this test ends the recursion there. For a/b/c with just a
    // present, the call below makes a/b, then the second mkdir makes c.
    if (error == ENOENT && dir.parent_path() != dir) {
        if (auto parent = make_folders(dir.parent_path()); !parent) return parent;
        if (::mkdir(dir.c_str(), 0777) == 0) return {};
        error = errno;
    }
    std::error_code ec;
    // Succeeds for a folder that was there before or that another process made meanwhile;
    // otherwise mkdir's own error is returned.
    if (std::filesystem::is_directory(dir, ec)) return {};
    return std::unexpected(os_error_text(error));
}

}  // namespace vemlar::system
