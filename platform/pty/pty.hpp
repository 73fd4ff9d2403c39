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

// Ends the waits of one terminal's reader and writer from any thread. The
// kernel alone cannot be trusted to end a wait on a terminal whose program has
// gone (a writer that finds the terminal full then sleeps for good), so the one
// who owns a run ends them itself.
class PtyInterrupt {
public:
    explicit PtyInterrupt(std::shared_ptr<const Fd> wake) : wake_(std::move(wake)) {}
    // Every read or write of the terminal that waits, now or later, fails at once.
    void interrupt() const;

private:
    std::shared_ptr<const Fd> wake_;
};

// The terminal's output as the program sees it.
class PtyReader {
public:
    PtyReader(Fd fd, std::shared_ptr<const Fd> wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
    // Bytes read (at most buffer.size()); 0 once the output has ended, which on
    // Linux the master reports as EIO after the last slave descriptor closed.
    // Fails once the terminal is interrupted and nothing is ready.
    std::expected<std::size_t, std::string> read(std::span<std::byte> buffer);

private:
    Fd fd_;
    std::shared_ptr<const Fd> wake_;
    bool drained_ = false;
};

// The terminal's input. Letting go of it only closes this copy of the master
// descriptor: the command keeps running and simply receives nothing more.
class PtyWriter {
public:
    PtyWriter(Fd fd, std::shared_ptr<const Fd> wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
    // Writes every byte as the terminal takes them, continuing partial writes and
    // retrying interrupted ones. Fails, with the rest unwritten, once nobody holds
    // the terminal's other side any more (nothing could ever read the bytes) or
    // once the terminal is interrupted.
    std::expected<void, std::string> write_all(std::span<const std::byte> bytes);

private:
    Fd fd_;
    std::shared_ptr<const Fd> wake_;
};

class MasterPty {
public:
    MasterPty(Fd fd, std::shared_ptr<const Fd> wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
    std::expected<void, std::string> resize(PtySize size);
    std::expected<PtySize, std::string> size() const;
    // The writer can be taken once; a second call fails.
    std::expected<std::unique_ptr<PtyWriter>, std::string> take_writer();
    std::expected<std::unique_ptr<PtyReader>, std::string> try_clone_reader() const;
    // Ends the waits of every reader and writer of this terminal.
    PtyInterrupt interrupter() const { return PtyInterrupt(wake_); }

private:
    Fd fd_;
    std::shared_ptr<const Fd> wake_;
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
