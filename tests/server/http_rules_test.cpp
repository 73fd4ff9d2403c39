// Cross-origin layer, token check and routing, seen through real requests.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "context/deployment.hpp"
#include "server_fixture.hpp"

namespace vemlar::test_support {
namespace {


// The tests compare this as one whole string, so the order and the spacing of the three names
// count. It is expected whether or not the origin was allowed: the answer depends on the request's
// origin, and a cache must not hand one origin's answer to another.
constexpr const char* vary = "origin, access-control-request-method, access-control-request-headers";

// A missing field yields the marker "<absent>" instead of an empty string, so one EXPECT_EQ can
// tell a field that was not sent from one sent empty. If a field is repeated, only the first is
// looked at.
std::string header(const Response& response, http::field name) {
    auto found = response.find(name);
    return found == response.end() ? std::string("<absent>") : std::string(found->value());
}

// One origin to send and the verdict expected for it. No value in origin means that the header is
// left out. The tests dereference origin whenever allowed is true, so a row without an origin must
// have allowed false.
struct OriginCase {
    const char* label;
    std::optional<std::string> origin;
    bool allowed;
};

// The staging origin is a deployment setting too: a build may give it the value
// of an allowed origin, and then it is allowed under that name.
bool one_of_the_allowed(const std::string& origin) {
    return origin == PRODUCTION_DASHBOARD_URL || origin == "http://localhost:3000";
}

// Built at run time because two of the origins are deployment settings. The verdicts for staging
// and for port 3001 are computed, since a build may set the production address to either value.
// The row with a trailing slash shows that an origin is matched as a whole string, not by prefix.
std::vector<OriginCase> origin_cases() {
    const std::string staging(STAGING_DASHBOARD_URL);
    return {
        {"no origin", std::nullopt, false},
        {"production dashboard", std::string(PRODUCTION_DASHBOARD_URL), true},
        {"local development page", "http://localhost:3000", true},
        {"staging dashboard", staging, one_of_the_allowed(staging)},
        {"production with a path", std::string(PRODUCTION_DASHBOARD_URL) + "/", false},
        {"other port", "http://localhost:3001", one_of_the_allowed("http://localhost:3001")},
    };
}

class CorsTest : public OverBothProtocols {};
// GoogleTest runs no TEST_P body for a suite without an instantiation, so each suite derived from
// OverBothProtocols is followed by this line.
VEMLAR_OVER_BOTH_PROTOCOLS(CorsTest);

// No request here carries a token, and the targets include a path without a route. A 200 for all
// of them therefore shows that OPTIONS is answered ahead of both the token check and the routing,
// even when there is no origin.
TEST_P(CorsTest, EveryOptionsRequestIsAPreflightAnsweredBeforeTheToken) {
    for (const char* target : {"/session", "/ws", "/no/such/route", "/resize/x"}) {
        for (const auto& row : origin_cases()) {
            SCOPED_TRACE(std::string(target) + " / " + row.label);
            // POST is asked for on every target, including the socket path, which answers POST
            // with 405 elsewhere in these tests. The method list in the answer is the same fixed
            // one regardless of the route.
            Headers headers = {{"access-control-request-method", "POST"}};
            if (row.origin) headers.emplace_back("origin", *row.origin);
            const Response response = send(make_request(http::verb::options, target, headers));
            EXPECT_EQ(response.result(), http::status::ok);
            EXPECT_EQ(response.body(), "");
            // A refused origin still gets status 200. The refusal consists only of the missing
            // allow-origin field, on which the browser acts by blocking the page's request.
            EXPECT_EQ(header(response, http::field::access_control_allow_origin),
                      row.allowed ? *row.origin : "<absent>");
            EXPECT_EQ(header(response, http::field::vary), vary);
            EXPECT_EQ(header(response, http::field::access_control_allow_methods), "GET,POST,OPTIONS");
            EXPECT_EQ(header(response, http::field::access_control_allow_headers), "*");
            EXPECT_EQ(header(response, http::field::content_type), "<absent>");
            // Browsers read "*" as a wildcard only for requests without credentials, so the
            // wildcard above and the absence of this field belong together.
            EXPECT_EQ(header(response, http::field::access_control_allow_credentials), "<absent>");
            EXPECT_EQ(header(response, http::field::access_control_max_age), "<absent>");
        }
    }
}

// The probes are stopped at three successive depths: the token check, the routing and the body
// extractor. Finding the same cross-origin fields on all three shows that they are added outside
// these layers. Without them a page could not read even the status of a refusal.
TEST_P(CorsTest, EveryOtherAnswerIsMarkedEvenARefusal) {
    struct Probe {
        const char* label;
        http::verb method;
        const char* target;
        bool with_token;
        http::status status;
    };
    // The 415 arises because the request has a valid token and a real route but no content-type.
    // Adding a default content-type to the probes would move it on to a different answer.
    const Probe probes[] = {
        {"401 of the token check", http::verb::post, "/session", false, http::status::unauthorized},
        {"404 of the routing", http::verb::get, "/nowhere", true, http::status::not_found},
        {"415 of the extractor", http::verb::post, "/session", true, http::status::unsupported_media_type},
    };
    for (const auto& probe : probes) {
        for (const auto& row : origin_cases()) {
            SCOPED_TRACE(std::string(probe.label) + " / " + row.label);
            Headers headers;
            if (row.origin) headers.emplace_back("origin", *row.origin);
            if (probe.with_token) headers.emplace_back("authorization", test_token);
            const Response response = send(make_request(probe.method, probe.target, headers));
            EXPECT_EQ(response.result(), probe.status);
            EXPECT_EQ(header(response, http::field::access_control_allow_origin),
                      row.allowed ? *row.origin : "<absent>");
            EXPECT_EQ(header(response, http::field::vary), vary);
            // Unlike allow-origin, this field is expected for every row, including refused origins
            // and requests without one.
            EXPECT_EQ(header(response, http::field::access_control_expose_headers),
                      "access-control-allow-private-network");
        }
    }
}

class TokenTest : public OverBothProtocols {};
VEMLAR_OVER_BOTH_PROTOCOLS(TokenTest);

// A passing token is recognised by the refusal behind it: the client id "nobody" belongs to no
// connection, so the route answers 400 "Invalid connection id". The check itself answers 401 with
// an empty body, which keeps the two apart without setting up a session.
TEST_P(TokenTest, OnlyTheWholeTokenPassesOnTheHttpRoutes) {
    const std::string token = test_token;
    std::string other_case = token;
    // Flips the case of each letter, so "aB1" becomes "Ab1". The token must contain at least one
    // letter, otherwise the copy equals the token and its row expects a refusal of the right
    // value.
    for (char& c : other_case) c = std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c);
    struct Row {
        const char* label;
        std::optional<std::string> authorization;
        bool passes;
    };
    // No scheme prefix is accepted: the field must hold the bare token. The rows ending in a blank
    // or a tab expect 401 over HTTP/1.1, so trailing whitespace counts as part of the value there.
    // The short row drops the first character, not the last.
    const Row rows[] = {
        {"missing", std::nullopt, false},
        {"empty", "", false},
        {"Bearer scheme", "Bearer " + token, false},
        {"token then more text", token + " x", false},
        {"token then a blank", token + " ", false},
        {"token then a tab", token + "\t", false},
        {"other letter case", other_case, false},
        {"one character short", token.substr(1), false},
        {"exact token", token, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Headers headers = {{"content-type", "application/json"}};
        // The field holds only a placeholder; the value under test is handed to send separately,
        // as its second argument.
        if (row.authorization) headers.emplace_back("authorization", "{exact}");
        const Request request = make_request(http::verb::post, "/session", headers, R"({"clientId":"nobody"})");
        // The missing and the empty row both give an empty string here. They differ only in
        // whether the header was added above.
        const std::string sent = row.authorization.value_or("");
        // The test for emptiness must come before back(), which is undefined on an empty string.
        if (protocol == Protocol::http2 && !sent.empty() && (sent.back() == ' ' || sent.back() == '\t')) {
            // HTTP/2 forbids blanks around a field value: such a request never reaches a route.
            EXPECT_THROW(send(request, sent), StreamReset);
            continue;
        }
        const Response response = send(request, sent);
        if (row.passes) {
            EXPECT_EQ(response.result(), http::status::bad_request);
            EXPECT_EQ(response.body(), "Invalid connection id");
        } else {
            EXPECT_EQ(response.result(), http::status::unauthorized);
            EXPECT_EQ(response.body(), "");
            EXPECT_EQ(header(response, http::field::content_type), "<absent>");
        }
    }
}

// HTTP/2 has no "upgrade" header; its own exemption is tested with extended CONNECT.
using UpgradeExemptionTest = ServerTest;

// No row carries a token, so the answer tells how far the request came. The 400 about the
// Connection header comes from the socket handshake, past the token check, while 401 means no
// exemption. POST on /ws gets 405, so the exemption goes by path and upgrade value, not by method.
// The value is matched whole but in any letter case: "WebSocket" is exempt, "websockets" is not.
TEST_F(UpgradeExemptionTest, TheUpgradeExemptionHoldsOnlyOnTheSocketRoutes) {
    struct Row {
        const char* label;
        http::verb method;
        const char* target;
        // Null means that no upgrade header is sent. The loop tests for it before building a
        // string from the pointer.
        const char* upgrade;
        http::status status;
        const char* body;
    };
    const Row rows[] = {
        {"main socket", http::verb::get, "/ws", "websocket", http::status::bad_request,
         "Connection header did not include 'upgrade'"},
        {"main socket, other case", http::verb::get, "/ws", "WebSocket", http::status::bad_request,
         "Connection header did not include 'upgrade'"},
        {"session socket", http::verb::get, "/ws/session/abc", "websocket", http::status::bad_request,
         "Connection header did not include 'upgrade'"},
        {"main socket, no upgrade", http::verb::get, "/ws", nullptr, http::status::unauthorized, ""},
        {"main socket, other upgrade", http::verb::get, "/ws", "websockets", http::status::unauthorized, ""},
        {"POST on the socket path", http::verb::post, "/ws", "websocket", http::status::method_not_allowed, ""},
        {"session route", http::verb::post, "/session", "websocket", http::status::unauthorized, ""},
        {"resize route", http::verb::post, "/resize/abc", "websocket", http::status::unauthorized, ""},
        {"unknown path", http::verb::get, "/wss", "websocket", http::status::unauthorized, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Headers headers;
        if (row.upgrade) headers.emplace_back("upgrade", row.upgrade);
        const Response response = send_request(endpoint, make_request(row.method, row.target, headers));
        EXPECT_EQ(response.result(), row.status);
        EXPECT_EQ(response.body(), row.body);
    }
}

class RoutingTest : public OverBothProtocols {};
VEMLAR_OVER_BOTH_PROTOCOLS(RoutingTest);

// The token check precedes routing: without a token an unknown path gives 401, not 404, and so
// does not reveal which paths exist. With a token, an unknown path gives 404 and a known path with
// the wrong method 405. A trailing slash makes a different path, and /resize/ with nothing after
// it matches no route.
TEST_P(RoutingTest, UnknownPathsAndWrongMethods) {
    struct Row {
        http::verb method;
        const char* target;
        bool with_token;
        http::status status;
    };
    const Row rows[] = {
        {http::verb::get, "/nowhere", false, http::status::unauthorized},
        {http::verb::get, "/nowhere", true, http::status::not_found},
        {http::verb::get, "/", true, http::status::not_found},
        {http::verb::post, "/session/", true, http::status::not_found},
        {http::verb::post, "/resize/", true, http::status::not_found},
        {http::verb::post, "/ws", true, http::status::method_not_allowed},
        {http::verb::get, "/session", true, http::status::method_not_allowed},
        {http::verb::get, "/resize/abc", true, http::status::method_not_allowed},
        {http::verb::put, "/session", true, http::status::method_not_allowed},
        {http::verb::post, "/ws/session/abc", true, http::status::method_not_allowed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(http::to_string(row.method)) + " " + row.target);
        Headers headers;
        if (row.with_token) headers.emplace_back("authorization", test_token);
        const Response response = send(make_request(row.method, row.target, headers));
        EXPECT_EQ(response.result(), row.status);
        EXPECT_EQ(response.body(), "");
        EXPECT_EQ(header(response, http::field::content_type), "<absent>");
    }
}

using KeepAliveTest = ServerTest;

// A 404 with a valid token leaves the connection usable, in contrast to the 401 in the next tests.
// The status is checked each time, so a reply out of step with its request would show.
TEST_F(KeepAliveTest, KeepAliveCarriesSeveralRequests) {
    HttpConnection connection(endpoint);
    for (int i = 0; i < 3; ++i) {
        const Response response = connection.send(make_request(http::verb::get, "/nowhere", auth()));
        EXPECT_EQ(response.result(), http::status::not_found);
        EXPECT_TRUE(response.keep_alive());
    }
}

// The 401 is sent without reading the body. On a connection kept open, the unread bytes would be
// taken for the start of the next request, so the server has to close it.
TEST_F(KeepAliveTest, AnUnreadBodyEndsTheConnectionAfterTheAnswer) {
    HttpConnection connection(endpoint);
    const Response response = connection.send(
        make_request(http::verb::post, "/session", {{"content-type", "application/json"}}, R"({"clientId":"x"})"));
    EXPECT_EQ(response.result(), http::status::unauthorized);
    EXPECT_FALSE(response.keep_alive());
    EXPECT_TRUE(connection.closed_by_server());
}

// Requests are written as raw bytes so that one can stop in the middle of its body. The second row
// announces 100 bytes and sends 10; a server that waited for the other 90 before checking the
// token would never answer.
TEST_F(KeepAliveTest, ARefusalForWantOfTheTokenComesFromTheHeadAloneAndEndsTheConnection) {
    // An allowed origin, so each answer below, refusals included, must echo it in allow-origin.
    const std::string origin = "http://localhost:3000";
    const std::string host = "Host: localhost\r\nOrigin: " + origin + "\r\n";
    struct Row {
        const char* label;
        std::string bytes;
        http::status status;
        std::string body;
        bool kept;
    };
    // The socket row is exempt from the general token check because of its upgrade header, and is
    // then refused by the socket route for lack of a subprotocol. That refusal has the body
    // "Unauthorized", where the general one is empty. A 401 ends the connection even when the
    // request has no body, while the preflight, also without a token, keeps it.
    const Row rows[] = {
        {"no body", "GET /nowhere HTTP/1.1\r\n" + host + "\r\n", http::status::unauthorized, "", false},
        {"10 of 100 body bytes, the rest never sent",
         "POST /session HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"clientId",
         http::status::unauthorized, "", false},
        {"socket without the subprotocol",
         "GET /ws HTTP/1.1\r\n" + host +
             "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         http::status::unauthorized, "Unauthorized", false},
        {"preflight", "OPTIONS /session HTTP/1.1\r\n" + host + "\r\n", http::status::ok, "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        HttpConnection connection(endpoint);
        const Response response = connection.send_raw(row.bytes);
        EXPECT_EQ(response.result(), row.status);
        EXPECT_EQ(response.body(), row.body);
        EXPECT_EQ(header(response, http::field::access_control_allow_origin), origin);
        EXPECT_EQ(response.keep_alive(), row.kept);
        // The keep-alive flag is only what the answer claims. A second request, or waiting for the
        // close, checks what the server really does.
        if (row.kept)
            EXPECT_EQ(connection.send(make_request(http::verb::get, "/nowhere", auth())).result(), http::status::not_found);
        else
            EXPECT_TRUE(connection.closed_by_server());
    }
}

// An HTTP/1.1 head of 8 KiB is read, one of 20 KiB is not, whether it shows the
// token or not: the larger header lists HTTP/2 grants a stream that shows the
// token are not this protocol's. (In between, the parser's limit depends on how
// the bytes arrive.) A head beyond the limit is refused 400 and ends its connection.
using HeadSizeTest = ServerTest;

TEST_F(HeadSizeTest, HeadsOfEightKibAreReadAndOfTwentyRefusedWithTheTokenOrWithout) {
    constexpr std::size_t kib = 1024;
    const std::string token = test_token;
    // Only the first character changes, so the length stays the same and both tokens give heads of
    // equal size. The assertion guards against a token that already begins with "t", which would
    // make the wrong token the right one.
    const std::string other_case = "t" + token.substr(1);
    ASSERT_NE(other_case, token);
    // Ends at the name of the subprotocol field, because the row's token is appended directly as
    // its value.
    const std::string upgrade =
        "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: ";
    struct Row {
        const char* label;
        bool socket;  // an upgrade of the main socket with the token as subprotocol, else a plain request
        std::optional<std::string> token;
        std::size_t size;  // the whole head, request line to the empty line
        http::status status;
        // Not consulted for the row that switches protocols, since the loop moves on before
        // reading it.
        bool kept;
    };
    const Row rows[] = {
        {"token, 4 KiB", false, token, 4 * kib, http::status::not_found, true},
        {"token, 8 KiB", false, token, 8 * kib, http::status::not_found, true},
        {"token, 20 KiB", false, token, 20 * kib, http::status::bad_request, false},
        {"token, 63 KiB", false, token, 63 * kib, http::status::bad_request, false},
        {"no token, 8 KiB", false, std::nullopt, 8 * kib, http::status::unauthorized, false},
        {"no token, 20 KiB", false, std::nullopt, 20 * kib, http::status::bad_request, false},
        {"no token, 63 KiB", false, std::nullopt, 63 * kib, http::status::bad_request, false},
        {"wrong token, 8 KiB", false, other_case, 8 * kib, http::status::unauthorized, false},
        {"wrong token, 20 KiB", false, other_case, 20 * kib, http::status::bad_request, false},
        {"socket, token, 8 KiB", true, token, 8 * kib, http::status::switching_protocols, true},
        {"socket, token, 20 KiB", true, token, 20 * kib, http::status::bad_request, false},
        {"socket, wrong token, 8 KiB", true, other_case, 8 * kib, http::status::unauthorized, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::string head = std::string("GET ") + (row.socket ? "/ws" : "/nowhere") + " HTTP/1.1\r\nHost: localhost\r\n";
        if (row.token) head += (row.socket ? upgrade : "Authorization: ") + *row.token + "\r\n";
        // Padding lines of at most 4 KiB, then the empty line.
        for (int i = 0; head.size() + 2 < row.size; ++i) {
            const std::string name = fmt::format("X-Pad-{:03}: ", i);
            // The value length that would fill the head exactly, after the final empty line (2),
            // this line's name (11 for "X-Pad-000: ") and its line end (2). A head of 40 bytes
            // grown to 8192 has 8137 left, so the first line takes 4096 and brings it to 4149. The
            // second has 4028 left and takes them all, giving 8190, and the empty line makes 8192.
            const std::size_t left = row.size - 2 - head.size() - name.size() - 2;
            // Leave enough for one more line.
            const std::size_t value = left > 4 * kib ? std::min(4 * kib, left - name.size() - 3) : left;
            head += name + std::string(value, 'p') + "\r\n";
        }
        head += "\r\n";
        // The verdicts depend on the exact size, so a row whose padding does not come out even
        // stops the test here.
        ASSERT_EQ(head.size(), row.size);
        HttpConnection connection(endpoint);
        const Response response = connection.send_raw(head);
        EXPECT_EQ(response.result(), row.status);
        // After the switch the connection speaks WebSocket, so the checks on body and keep-alive
        // and the second HTTP request no longer apply.
        if (response.result() == http::status::switching_protocols) continue;
        // The body "Unauthorized" is expected only from the socket route's own refusal. A socket
        // request with too large a head gets 400 with an empty body, like a plain one.
        EXPECT_EQ(response.body(), row.status == http::status::unauthorized && row.socket ? "Unauthorized" : "");
        EXPECT_EQ(response.keep_alive(), row.kept);
        if (row.kept)
            EXPECT_EQ(connection.send(make_request(http::verb::get, "/nowhere", auth())).result(), http::status::not_found);
        else
            EXPECT_TRUE(connection.closed_by_server());
    }
}

}  // namespace
}  // namespace vemlar::test_support
