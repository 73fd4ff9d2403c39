/*
 * Cuts text into views of the caller's buffer without copying, so that buffer must outlive the
 * returned lines.
 */
#include "text/lines.hpp"

namespace vemlar::text {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        // Without a line feed the return stays: "a\r" is the line "a\r".
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
    }
    return lines;
}

}  // namespace vemlar::text
