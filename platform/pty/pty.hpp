#pragma once
// Pseudo-terminals: a master side kept by the program and a slave side on which
// a command runs. Every failure is a value carrying the system's own text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "pty/child.hpp"
#include "pty/command.hpp"
#include "system/fd.hpp"
#include "system/os_error.hpp"

namespace vemlar::pty {

// Field order follows the kernel's window-size record.
struct PtySize {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
    std::uint16_t pixel_width = 0;
    std::uint16_t pixel_height = 0;
};

// An owned file descriptor, closed once when its last owner lets go.
using system::Fd;

// The terminal's output as the program sees it.
class PtyReader {
public:
    explicit PtyReader(Fd fd) : fd_(std::move(fd)) {}
    // Bytes read (at most buffer.size()); 0 once the output has ended, which on
    // Linux the master reports as EIO after the last slave descriptor closed.
    std::expected<std::size_t, std::string> read(std::span<std::byte> buffer);

private:
    Fd fd_;
};

// The terminal's input. Letting go of it only closes this copy of the master
// descriptor: the command keeps running and simply receives nothing more.
class PtyWriter {
public:
    explicit PtyWriter(Fd fd) : fd_(std::move(fd)) {}
    // Writes every byte, continuing partial writes and retrying interrupted ones.
    std::expected<void, std::string> write_all(std::span<const std::byte> bytes);

private:
    Fd fd_;
};

class MasterPty {
public:
    explicit MasterPty(Fd fd) : fd_(std::move(fd)) {}
    std::expected<void, std::string> resize(PtySize size);
    std::expected<PtySize, std::string> size() const;
    // The writer can be taken once; a second call fails.
    std::expected<std::unique_ptr<PtyWriter>, std::string> take_writer();
    std::expected<std::unique_ptr<PtyReader>, std::string> try_clone_reader() const;

private:
    Fd fd_;
    bool writer_taken_ = false;
};

class SlavePty {
public:
    explicit SlavePty(Fd fd) : fd_(std::move(fd)) {}
    // Starts the command as a session leader whose controlling terminal is this
    // slave. The caller should let go of the slave soon after: the master's
    // output only ends once every slave descriptor is closed.
    std::expected<Child, std::string> spawn_command(const CommandBuilder& command) const;

private:
    Fd fd_;
};

struct PtyPair {
    MasterPty master;
    SlavePty slave;
};

std::expected<PtyPair, std::string> open_pty(PtySize size);

using system::os_error_text;

}  // namespace vemlar::pty
