/*
 * Holds the stream's own lock, which is recursive, so the stdio calls inside can retake it.
 */
#include "server/log.hpp"

namespace vemlar::server {

void log_line(std::FILE* stream, std::string_view line) {
    ::flockfile(stream);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    ::funlockfile(stream);
}

}  // namespace vemlar::server
