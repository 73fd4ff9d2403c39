// POST "/session" and POST "/resize/{session_id}": extractors, typed bodies, handlers.
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server_fixture.hpp"

namespace vemlar::test_support {
namespace {

using json = nlohmann::json;

// Goes with status 422: the text was read as JSON but does not fit the struct. This prefix and the
// one below both begin with "Failed", which is how the loop in BodiesOfEveryShape picks the rows
// it hands to expect_reason.
const std::string deserialize = "Failed to deserialize the JSON body into the target type: ";
// Goes with status 400. An array that is too long counts as a parse failure: `[1, 2, 3]` for two
// fields gives "trailing characters", while the too short `[120]` is a 422 about its length.
const std::string parse = "Failed to parse the request body as JSON: ";

// A refusal carries the reader's words, then its position.
void expect_reason(const Response& response, const std::string& expected_start) {
    // substr clamps to the body's length, so a body shorter than the expected start shows up as a
    // mismatch and not as an exception. Rows that expect just the `parse` prefix leave the
    // reader's own words open.
    EXPECT_EQ(response.body().substr(0, expected_start.size()), expected_start) << response.body();
    EXPECT_TRUE(std::regex_search(response.body(), std::regex(" at line [0-9]+ column [0-9]+$"))) << response.body();
    EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
}

// regex_match has to cover the whole string, so stray characters around the id fail. Letters must
// be lower case, the third group must begin with the version digit 4, and the fourth with 8, 9, a
// or b, the variant bits of a version 4 UUID.
bool looks_like_uuid_v4(const std::string& id) {
    return std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

class SessionBodyTest : public OverBothProtocols {};
VEMLAR_OVER_BOTH_PROTOCOLS(SessionBodyTest);

// Sends each row to "/session" for one registered client. The rows show three stages in turn: text
// that cannot be read as JSON gets 400, JSON of the wrong shape gets 422, and a well-shaped body
// with an id that is not registered gets 400 with "Invalid connection id".
TEST_P(SessionBodyTest, BodiesOfEveryShape) {
    // main_socket has to stay open until the end of the test. A client's entry goes when its
    // connection ends, and the rows that expect 200 would then be refused as an invalid connection
    // id.
    auto [main_socket, client_id] = open_main_socket();
    std::string upper = client_id;
    // The inner cast is needed because std::toupper is undefined for negative values, which a
    // plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Row {
        const char* body;  // "{id}" stands for the registered client id
        http::status status;
        std::string expected;  // whole body, or the start of a reader's refusal
    };
    // An array is the positional form of the struct, so a fault in it is reported by index ("0:
    // ...") and a fault in an object by name ("clientId: ..."). Unknown fields are skipped however
    // deeply they nest, field names are matched by case, and a repeated field is refused even when
    // both values are equal. The id is compared exactly: upper case or one trailing blank makes it
    // unknown.
    const Row rows[] = {
        {R"({"clientId":"{id}"})", http::status::ok, ""},
        {R"(["{id}"])", http::status::ok, ""},
        {R"({"a":1,"clientId":"{id}","b":{"c":[1,{"d":null}]},"e":[[]]})", http::status::ok, ""},
        {" \n {\"clientId\" : \"{id}\"} \n", http::status::ok, ""},
        {R"({"ClientId":"{id}"})", http::status::unprocessable_entity, deserialize + "missing field `clientId`"},
        {R"({})", http::status::unprocessable_entity, deserialize + "missing field `clientId`"},
        {R"({"clientId":"{id}","clientId":"{id}"})", http::status::unprocessable_entity,
         deserialize + "duplicate field `clientId`"},
        {R"({"clientId":5})", http::status::unprocessable_entity,
         deserialize + "clientId: invalid type: integer `5`, expected a string"},
        {R"({"clientId":null})", http::status::unprocessable_entity,
         deserialize + "clientId: invalid type: null, expected a string"},
        {R"({"clientId":["{id}"]})", http::status::unprocessable_entity,
         deserialize + "clientId: invalid type: sequence, expected a string"},
        {R"([5])", http::status::unprocessable_entity, deserialize + "0: invalid type: integer `5`, expected a string"},
        {R"([])", http::status::unprocessable_entity,
         deserialize + "invalid length 0, expected struct CreateSessionBody with 1 element"},
        {R"(["{id}","{id}"])", http::status::bad_request, parse + "trailing characters"},
        {R"("{id}")", http::status::unprocessable_entity,
         deserialize + "invalid type: string \"{id}\", expected struct CreateSessionBody"},
        {R"(7)", http::status::unprocessable_entity,
         deserialize + "invalid type: integer `7`, expected struct CreateSessionBody"},
        {R"(true)", http::status::unprocessable_entity,
         deserialize + "invalid type: boolean `true`, expected struct CreateSessionBody"},
        {R"(null)", http::status::unprocessable_entity,
         deserialize + "invalid type: null, expected struct CreateSessionBody"},
        {R"({"clientId":)", http::status::bad_request, parse},
        {R"({"clientId":"{id}"} x)", http::status::bad_request, parse},
        {"", http::status::bad_request, parse},
        {R"({"clientId":"{upper}"})", http::status::bad_request, "Invalid connection id"},
        {R"({"clientId":"{id} "})", http::status::bad_request, "Invalid connection id"},
        {R"({"clientId":""})", http::status::bad_request, "Invalid connection id"},
    };
    for (const auto& row : rows) {
        // The id is known only once the socket is open, so the placeholders are filled in here.
        // The outer braces of the JSON stay untouched because just the exact text "{id}" is
        // replaced.
        const std::string body = replace_all(replace_all(row.body, "{id}", client_id), "{upper}", upper);
        SCOPED_TRACE(body);
        const Response response = post_json("/session", body);
        // Stops the test on a wrong status, since the branch for accepted rows would otherwise
        // parse a plain-text refusal as JSON and throw.
        ASSERT_EQ(response.result(), row.status) << response.body();
        if (row.status == http::status::ok) {
            EXPECT_EQ(response[http::field::content_type], "application/json");
            const auto answer = json::parse(response.body());
            ASSERT_EQ(answer.size(), 1u);
            const std::string session_id = answer.at("sessionId").get<std::string>();
            // Comparing the raw text as well pins the compact form, without blanks or a line
            // break, which the parsed value would hide.
            EXPECT_EQ(response.body(), R"({"sessionId":")" + session_id + R"("})");
            EXPECT_TRUE(looks_like_uuid_v4(session_id)) << session_id;
            // The lambda returns by value, so `stored` is a copy that can be read after the
            // callback has ended. at() throws if the id in the answer was not stored.
            const auto stored = state.sessions->with([&](auto& sessions) { return sessions.at(session_id); });
            EXPECT_EQ(stored.client_id, client_id);
            // A new session knows its client and nothing else: one config path or queue already
            // set is enough to fail this.
            EXPECT_FALSE(stored.config_path || stored.output_tx || stored.input_tx || stored.resize_tx);
        } else if (row.expected.starts_with("Failed")) {
            // The refusal of a bare string quotes that string back, so the expected text needs the
            // real id too.
            expect_reason(response, replace_all(row.expected, "{id}", client_id));
        } else {
            EXPECT_EQ(response.body(), row.expected);
            EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
        }
    }
}

// Shows the order of the checks: content type, then size, then the body itself. The last row
// breaks both of the first two rules, with the wrong type and a body over the limit, and the
// answer is about the type.
TEST_P(SessionBodyTest, ContentTypeAndSizeAreCheckedBeforeTheBody) {
    struct Row {
        // With nullopt the loop adds no content-type header, which is a different case from an
        // unsuitable value.
        std::optional<std::string> content_type;
        std::size_t padding;  // blanks in front of a valid body
        http::status status;
        std::string body;
    };
    const std::string refused_type = "Expected request with `Content-Type: application/json`";
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";
    // The limit, 2097152 bytes, is inclusive. `valid` has 21 characters, so 2097131 blanks make a
    // body of exactly the limit, which reaches the handler; one more blank gives 413.
    const std::size_t limit = 2 * 1024 * 1024;
    // Well formed, but it names a client that is not registered. "Invalid connection id" therefore
    // proves that the request passed the type and size checks and reached the handler, without any
    // socket being opened.
    const std::string valid = R"({"clientId":"nobody"})";
    const Row rows[] = {
        {std::nullopt, 0, http::status::unsupported_media_type, refused_type},
        {"text/plain", 0, http::status::unsupported_media_type, refused_type},
        {"application/jsonx", 0, http::status::unsupported_media_type, refused_type},
        {"application/+json", 0, http::status::unsupported_media_type, refused_type},
        {"application/json", 0, http::status::bad_request, "Invalid connection id"},
        {"application/json; charset=utf-8", 0, http::status::bad_request, "Invalid connection id"},
        {"Application/JSON", 0, http::status::bad_request, "Invalid connection id"},
        {"application/vnd.api+json", 0, http::status::bad_request, "Invalid connection id"},
        {"application/json", limit - valid.size(), http::status::bad_request, "Invalid connection id"},
        {"application/json", limit - valid.size() + 1, http::status::payload_too_large, too_large},
        {"text/plain", limit * 2, http::status::unsupported_media_type, refused_type},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.content_type.value_or("no content type") + " + " + std::to_string(row.padding));
        Headers headers = auth();
        if (row.content_type) headers.emplace_back("content-type", *row.content_type);
        // The padding goes in front because JSON allows blanks before a value, so a large body
        // remains valid and just its size decides.
        const Response response =
            send(make_request(http::verb::post, "/session", headers, std::string(row.padding, ' ') + valid));
        EXPECT_EQ(response.result(), row.status);
        EXPECT_EQ(response.body(), row.body);
    }
}

using SessionRouteTest = ServerTest;

// The first post comes before any socket is open, so its line must show an empty list. The second
// comes after the registration and must show the new id in quotes. The line is printed for a
// refused request too, as "nobody" shows.
TEST_F(SessionRouteTest, LogLineListsTheRegisteredClients) {
    // The server runs inside the test process, so its output lands in this capture. It has to
    // start before the first post and be taken after the last one.
    testing::internal::CaptureStdout();
    post_json("/session", R"({"clientId":"nobody"})");
    auto [main_socket, client_id] = open_main_socket();
    post_json("/session", json{{"clientId", client_id}}.dump());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[session] create_session: clientId='nobody', known_ids=[]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[session] create_session: clientId='" + client_id + "', known_ids=[\"" + client_id + "\"]\n"),
              std::string::npos)
        << out;
}

// Sessions are independent of each other and of the connection that made them: two posts by one
// client give two ids, and both entries remain after the client has gone.
TEST_F(SessionRouteTest, EachPostMakesANewSessionThatOutlivesItsClient) {
    auto [main_socket, client_id] = open_main_socket();
    const std::string first = create_session(client_id);
    const std::string second = create_session(client_id);
    EXPECT_NE(first, second);
    main_socket->close();
    // The client's entry goes when its connection task ends, just after the close.
    Response after_close;
    // Bounds the wait for the client's removal. A post that still succeeds in the loop creates a
    // further session, which does no harm, because the checks below look up `first` and `second`
    // by id.
    const auto deadline = std::chrono::steady_clock::now() + client_bound;
    do {
        after_close = post_json("/session", json{{"clientId", client_id}}.dump());
    } while (after_close.result() == http::status::ok && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(after_close.result(), http::status::bad_request);
    EXPECT_EQ(after_close.body(), "Invalid connection id");
    state.sessions->with([&](auto& sessions) {
        EXPECT_EQ(sessions.at(first).client_id, client_id);
        EXPECT_EQ(sessions.at(second).client_id, client_id);
    });
}

class ResizeRouteTest : public OverBothProtocols {};
VEMLAR_OVER_BOTH_PROTOCOLS(ResizeRouteTest);

// The test stands in for the terminal: it puts the sending end of a queue into the session and
// keeps the receiving end. An accepted row must deliver its pair at once, and a refused one must
// deliver nothing.
TEST_P(ResizeRouteTest, BodiesOfEveryShapeReachTheResizeQueueOrNot) {
    auto [main_socket, client_id] = open_main_socket();
    const std::string session_id = create_session(client_id);
    auto [resize_tx, resize_rx] = server::unbounded_queue<server::TerminalSize>();
    state.sessions->with([&](auto& sessions) { sessions.at(session_id).resize_tx = std::move(resize_tx); });

    struct Row {
        const char* body;
        http::status status;
        // Empty for a refused row, and it also selects the branch in the loop below.
        std::optional<server::TerminalSize> queued;
        std::string expected;
    };
    // The array form is cols, then rows; an object may give them in either order. Both numbers are
    // 16-bit: 0 and 65535 pass, while -1, 65536 and 70000 are invalid values. A number written
    // with a point or an exponent is the wrong type, so `1e1` is refused although it equals 10.
    // With both fields missing, `cols` is the one named.
    const Row rows[] = {
        {R"({"cols": 120, "rows": 40})", http::status::no_content, server::TerminalSize{120, 40}, ""},
        {R"({"rows": 40, "cols": 121, "extra": true})", http::status::no_content, server::TerminalSize{121, 40}, ""},
        {R"([122, 41])", http::status::no_content, server::TerminalSize{122, 41}, ""},
        {R"({"cols": 0, "rows": 0})", http::status::no_content, server::TerminalSize{0, 0}, ""},
        {R"({"cols": 65535, "rows": 1, "x": {"cols": "no"}})", http::status::no_content,
         server::TerminalSize{65535, 1}, ""},
        {R"([120])", http::status::unprocessable_entity, std::nullopt,
         deserialize + "invalid length 1, expected struct ResizeBody with 2 elements"},
        {R"([])", http::status::unprocessable_entity, std::nullopt,
         deserialize + "invalid length 0, expected struct ResizeBody with 2 elements"},
        {R"([1, 2, 3])", http::status::bad_request, std::nullopt, parse + "trailing characters"},
        {R"({"cols": 70000, "rows": 40})", http::status::unprocessable_entity, std::nullopt,
         deserialize + "cols: invalid value: integer `70000`, expected u16"},
        {R"({"cols": -1, "rows": 40})", http::status::unprocessable_entity, std::nullopt,
         deserialize + "cols: invalid value: integer `-1`, expected u16"},
        {R"({"cols": 80.5, "rows": 24})", http::status::unprocessable_entity, std::nullopt,
         deserialize + "cols: invalid type: floating point `80.5`, expected u16"},
        {R"({"cols": 80, "rows": 1e1})", http::status::unprocessable_entity, std::nullopt,
         deserialize + "rows: invalid type: floating point `1e1`, expected u16"},
        {R"({"cols": "80", "rows": 24})", http::status::unprocessable_entity, std::nullopt,
         deserialize + "cols: invalid type: string \"80\", expected u16"},
        {R"([80, 65536])", http::status::unprocessable_entity, std::nullopt,
         deserialize + "1: invalid value: integer `65536`, expected u16"},
        {R"({"rows": 40})", http::status::unprocessable_entity, std::nullopt, deserialize + "missing field `cols`"},
        {R"({})", http::status::unprocessable_entity, std::nullopt, deserialize + "missing field `cols`"},
        {R"({"cols": 1})", http::status::unprocessable_entity, std::nullopt, deserialize + "missing field `rows`"},
        {R"({"cols": 1, "rows": 2, "rows": 3})", http::status::unprocessable_entity, std::nullopt,
         deserialize + "duplicate field `rows`"},
        {R"("80x24")", http::status::unprocessable_entity, std::nullopt,
         deserialize + "invalid type: string \"80x24\", expected struct ResizeBody"},
        {R"({"cols": 1, "rows": 2)", http::status::bad_request, std::nullopt, parse},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        const Response response = post_json("/resize/" + session_id, row.body);
        // Has to stop the test: if an accepted row were refused, nothing would be queued and
        // receive_blocking would wait without end, as the session still holds a sender.
        ASSERT_EQ(response.result(), row.status) << response.body();
        if (row.queued) {
            EXPECT_EQ(response.body(), "");
            // Reading an absent header gives an empty string, so this checks that a 204 carries no
            // content type.
            EXPECT_EQ(response[http::field::content_type], "");
            EXPECT_EQ(resize_rx.receive_blocking(), row.queued);
        } else {
            expect_reason(response, row.expected);
        }
    }
    // Nothing beyond the accepted pairs was queued.
    state.sessions->with([&](auto& sessions) { sessions.at(session_id).resize_tx.reset(); });
    // With the session's sender gone the queue reports its end. A pair queued by a refused row
    // would still have been waiting and would come out here instead.
    EXPECT_EQ(resize_rx.receive_blocking(), std::nullopt);
}

// A session that nobody has given a resize queue still answers 204; 404 is kept for ids that are
// not stored.
TEST_P(ResizeRouteTest, SessionsWithoutARunAndUnknownSessions) {
    auto [main_socket, client_id] = open_main_socket();
    const std::string session_id = create_session(client_id);
    const std::string body = R"({"cols": 100, "rows": 30})";
    struct Row {
        std::string target;
        http::status status;
        const char* answer;
    };
    std::string encoded = session_id;
    // Replaces the first character by its percent form, for example "a" by "%61" or "3" by "%33".
    // The same session must be found, so the path is decoded before the lookup.
    encoded.replace(0, 1, "%" + fmt::format("{:02X}", static_cast<int>(session_id[0])));
    // An id without its first character shows that a partial match does not count. The bytes FF FE
    // are not UTF-8, so that path is refused with 400 before any lookup.
    const Row rows[] = {
        {"/resize/" + session_id, http::status::no_content, ""},
        {"/resize/" + encoded, http::status::no_content, ""},
        {"/resize/no-such-session", http::status::not_found, "Session not found"},
        {"/resize/" + session_id.substr(1), http::status::not_found, "Session not found"},
        {"/resize/%FF%FE", http::status::bad_request, "Invalid URL: Invalid UTF-8 in `session_id`"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        const Response response = post_json(row.target, body);
        EXPECT_EQ(response.result(), row.status);
        EXPECT_EQ(response.body(), row.answer);
    }
    // A closed resize queue (its pump ended) still answers 204.
    auto [closed_tx, closed_rx] = server::unbounded_queue<server::TerminalSize>();
    // Closed before the sender goes into the session, so the handler finds a queue that can no
    // longer deliver.
    closed_rx.close();
    state.sessions->with([&](auto& sessions) { sessions.at(session_id).resize_tx = std::move(closed_tx); });
    EXPECT_EQ(post_json("/resize/" + session_id, body).result(), http::status::no_content);
}

}  // namespace
}  // namespace vemlar::test_support
