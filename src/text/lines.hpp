#pragma once
// Splitting process output into lines.
#include <string_view>
#include <vector>

namespace vemlar::text {

// Lines of `text`: each ends at a line feed, removed together with a carriage
// return directly before it; text after the last line feed is a last line, and
// nothing follows a final line feed (so "" has no lines and "a\n" one).
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vemlar::text
