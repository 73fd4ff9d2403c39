/*
 * Splits a UTC time into date, clock and sub-second parts and prints them as zero-padded fields
 * with a literal +00:00 offset.
 */
#include "server/timestamp.hpp"

#include <fmt/format.h>

namespace vemlar::server {

namespace {

// Picks the shortest width that loses nothing: 120'000'000 gives ".120", 1'500'000 gives
// ".001500", 1'500 gives ".000001500".
std::string fraction(long nanos) {
    if (nanos == 0) return {};
    if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
    if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
    return fmt::format(".{:09}", nanos);
}

}  // namespace

std::string format_rfc3339(UtcTime time) {
    using namespace std::chrono;
    // Rounding down, not towards zero, keeps the remainders non-negative for times before 1970.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<seconds>(time - day)};
    const auto nanos = (time - floor<seconds>(time)).count();
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       fraction(static_cast<long>(nanos)));
}

}  // namespace vemlar::server
