/*
 * Pins the exact text and the accept-or-refuse results of small server helpers: timestamps, two
 * socket messages, JSON body readers and UUIDs. The tests call free functions directly, share no
 * state and may run in any order. Text is compared byte for byte, so a change of key order,
 * spacing or offset form fails here even where the JSON would mean the same.
 */
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "server/main_socket.hpp"
#include "server/timestamp.hpp"
#include "server/typed_body.hpp"
#include "server/update_config.hpp"
#include "server/uuid.hpp"

namespace vemlar::server {
namespace {

using namespace std::chrono;

UtcTime at(sys_days day, nanoseconds since_midnight) { return UtcTime(day) + since_midnight; }

TEST(StartTimestamp, FractionOnlyWhenNeededInGroupsOfThree) {
    constexpr auto day = sys_days(2026y / December / 17);
    const auto base = hours(5) + minutes(4) + seconds(3);
    struct Row {
        nanoseconds offset;
        const char* expected;
    };
    // The fraction grows by whole groups: 120 ms fits one group, 100 us needs two (.000100), and
    // 120000010 ns needs three because its last group is 010. Zeros inside a group stay.
    const Row rows[] = {
        {nanoseconds(0), "2026-12-17T05:04:03+00:00"},
        {milliseconds(120), "2026-12-17T05:04:03.120+00:00"},
        {milliseconds(5), "2026-12-17T05:04:03.005+00:00"},
        {microseconds(123456), "2026-12-17T05:04:03.123456+00:00"},
        {microseconds(100), "2026-12-17T05:04:03.000100+00:00"},
        {nanoseconds(123456789), "2026-12-17T05:04:03.123456789+00:00"},
        {nanoseconds(1), "2026-12-17T05:04:03.000000001+00:00"},
        {nanoseconds(120000010), "2026-12-17T05:04:03.120000010+00:00"},
    };
    for (const auto& row : rows) EXPECT_EQ(format_rfc3339(at(day, base + row.offset)), row.expected);
    EXPECT_EQ(format_rfc3339(at(sys_days(1999y / January / 1), nanoseconds(0))), "1999-01-01T00:00:00+00:00");
    EXPECT_EQ(format_rfc3339(at(sys_days(2024y / February / 29), hours(23) + minutes(59) + seconds(59))),
              "2024-02-29T23:59:59+00:00");
}

TEST(SocketMessages, OpenedAndUpdateConfigResponseByteForByte) {
    const auto time = at(sys_days(2026y / December / 17), seconds(1) + milliseconds(120));
    EXPECT_EQ(opened_message("0f8c0a39-1d2e-4c3b-9a8f-7e6d5c4b3a21", time),
              R"({"data":{"clientId":"0f8c0a39-1d2e-4c3b-9a8f-7e6d5c4b3a21","startTimestamp":"2026-12-17T00:00:01.120+00:00"},"key":"opened"})");
    // An empty error text is what makes success true; the next call passes a text and gets false,
    // with the quotes escaped in both fields.
    EXPECT_EQ(update_config_response("", "s-1"),
              R"({"error":"","key":"update-config-response","sessionId":"s-1","success":true})");
    EXPECT_EQ(update_config_response("session not found: \"x\"", "\"x\""),
              R"({"error":"session not found: \"x\"","key":"update-config-response","sessionId":"\"x\"","success":false})");
}

// Found by fuzz/typed_body: a number beyond a double's range escaped the body
// readers as an exception, and the command route answered 500 instead of 400.
TEST(JsonBodies, ANumberOutOfRangeIsASyntaxFaultOfTheBody) {
    // A double ends near 1.8e308. The number stands alone, in an object with the resize fields,
    // and in an array, so nesting must not change the outcome.
    for (const char* text : {"1e999", "{\"cols\":-9229E933013,\"rows\":1}", "[1e400, 2]"}) {
        SCOPED_TRACE(text);
        const auto value = read_json_value(text);
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error().kind, JsonBodyError::Kind::Syntax);
        EXPECT_FALSE(read_resize_body(text).has_value());
        EXPECT_FALSE(read_create_session_body(text).has_value());
    }
}

TEST(Ids, RandomVersionFourInLowerCase) {
    // The fixed 4 is the version digit and [89ab] holds the variant bits. regex_match must cover
    // the whole string, so extra characters fail too.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_uuid_v4();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a full count means that no id was repeated.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace vemlar::server
