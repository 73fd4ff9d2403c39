// What only HTTP/2 has: the preface on the shared listener, many streams on one
// connection, extended CONNECT for both sockets, flow control between streams.
#include <cctype>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/http2_connection.hpp"
#include "server_fixture.hpp"

namespace vemlar::test_support {
namespace {

using json = nlohmann::json;
using server::OutgoingMessage;

using Http2Test = ServerTest;

// Both protocols share `endpoint`, so the first bytes of each connection have to decide. The
// HTTP/2 client stays open while the HTTP/1.1 requests run on connections of their own.
TEST_F(Http2Test, ThePrefaceChoosesHttp2OnTheSameListenerAndExtendedConnectIsOffered) {
    H2Connection h2(endpoint);
    EXPECT_TRUE(h2.connect_protocol_enabled());
    // The path has no route, so 404 rather than 401 shows that the request was read and its token
    // accepted. Later tests use the same request as a sign of life.
    EXPECT_EQ(h2.send(make_request(http::verb::get, "/nowhere", auth())).result(), http::status::not_found);
    // HTTP/1.1 on the same port is untouched, also a request that starts like the preface.
    EXPECT_EQ(send_request(endpoint, make_request(http::verb::get, "/nowhere", auth())).result(),
              http::status::not_found);
    // This shares the four bytes "PRI " with the preface and differs at the fifth, '/' instead of
    // '*', so a server that decided on the method alone would take it for HTTP/2. It carries no
    // token, hence 401 as an HTTP/1.1 answer.
    EXPECT_EQ(HttpConnection(endpoint).send_raw("PRI /nowhere HTTP/1.1\r\nHost: x\r\n\r\n").result(),
              http::status::unauthorized);
}

// All 60 requests are started before the first answer is read, so the streams are open side by
// side. Good and bad ones are mixed, so that an answer given to the wrong stream would show up as
// a wrong status or body.
TEST_F(Http2Test, ManyStreamsOnOneConnectionAreAnsweredEachByItsOwn) {
    auto [main_socket, client_id] = open_main_socket();
    H2Connection h2(endpoint);
    std::vector<std::pair<std::int32_t, http::status>> started;
    for (int i = 0; i < 60; ++i) {
        // False for i = 0, 3, ..., 57, which is 20 of the 60 requests; the other 40 name the
        // client whose main socket is open.
        const bool known = i % 3 != 0;
        const Request request = make_request(http::verb::post, "/session", json_auth(),
                                             json{{"clientId", known ? client_id : "nobody"}}.dump());
        started.emplace_back(h2.start(request), known ? http::status::ok : http::status::bad_request);
    }
    std::set<std::string> session_ids;
    for (const auto& [stream, status] : started) {
        // Answers are collected in the order the streams were started, whatever order they arrive
        // in: the client keeps what has come for each stream under its id.
        const Response response = h2.answer(stream);
        ASSERT_EQ(response.result(), status) << response.body();
        if (status == http::status::ok) session_ids.insert(json::parse(response.body()).at("sessionId"));
        else EXPECT_EQ(response.body(), "Invalid connection id");
    }
    // The set drops duplicates, so 40 means that each of the 40 accepted requests got a session id
    // of its own.
    EXPECT_EQ(session_ids.size(), 40u);
}

// The body of 3 MiB is far larger than the protocol's default window of 65535 bytes, so it can't
// all be sent unless the server goes on reading. send() returns once the answer is complete, which
// needn't wait for the whole body.
TEST_F(Http2Test, AnUnreadBodyIsStoppedAfterTheAnswerAndTheConnectionGoesOn) {
    H2Connection h2(endpoint);
    // No token: the answer comes before the body is read, and the stream is let go.
    const Response refused = h2.send(make_request(http::verb::post, "/session", {{"content-type", "application/json"}},
                                                  std::string(3 * 1024 * 1024, ' ')));
    EXPECT_EQ(refused.result(), http::status::unauthorized);
    // The second request must still get through on the same connection, after a stream that was
    // given up with most of its body possibly unsent.
    EXPECT_EQ(h2.send(make_request(http::verb::get, "/nowhere", auth())).result(), http::status::not_found);
}

TEST_F(Http2Test, AStreamWithoutTheTokenIsAnsweredFromItsHeadersThoughItsBodyNeverEnds) {
    H2Connection h2(endpoint);
    // The fields promise 100 bytes, but no body is given and `tunnel` keeps the sending side open,
    // so neither data nor an end of stream follows. A server that waited for the body before
    // checking the token would never answer.
    const std::int32_t stalled = h2.start_headers({{":method", "POST"}, {":scheme", "http"}, {":authority", "localhost"},
                                                  {":path", "/session"}, {"origin", "http://localhost:3000"},
                                                  {"content-type", "application/json"}, {"content-length", "100"}},
                                                 std::nullopt, true);
    const Response refused = h2.answer(stalled);
    EXPECT_EQ(refused.result(), http::status::unauthorized);
    // The refusal has to carry the cross-origin header as well, since a browser hides an answer
    // without it from the page.
    EXPECT_EQ(refused[http::field::access_control_allow_origin], "http://localhost:3000");
    EXPECT_EQ(h2.send(make_request(http::verb::get, "/nowhere", auth())).result(), http::status::not_found);
}

// Error codes a RST_STREAM frame carries. The tests tell them apart: refused_stream for a stream
// over the count, internal_error for a header list over its limit, cancel for an answer held back
// too long.
constexpr std::uint32_t refused_stream = 0x7, internal_error = 0x2, cancel = 0x8;

// What a connection that has not shown the token may hold: a few streams, a small
// header list, and an answer its window holds back only for a while.
class Http2WithoutTheTokenTest : public ServerTest {
protected:
    // An extended CONNECT to the main socket without the token.
    std::int32_t stranger_connect(H2Connection& h2) {
        // HTTP/2 wants the pseudo-headers before all ordinary fields, so "sec-websocket-version"
        // comes last. The stream stays open on the client's side, as a socket's would, and the
        // only thing wrong with the request is that it has no token.
        return h2.start_headers({{":method", "CONNECT"}, {":protocol", "websocket"}, {":scheme", "http"},
                                 {":authority", "localhost"}, {":path", "/ws"}, {"sec-websocket-version", "13"}},
                                std::nullopt, true);
    }
    // Returns only once the 404 is in, so what the caller starts next meets a connection whose
    // token has been checked. It also works with a window of 0, because this 404 has no body for
    // the window to hold back. A failed ASSERT leaves only this helper; the test goes on.
    void show_the_token(H2Connection& h2) {
        ASSERT_EQ(h2.send(make_request(http::verb::get, "/nowhere", auth())).result(), http::status::not_found);
    }
};

// Requests whose header lists are made to measure, and what came of them.
class Http2HeaderListTest : public Http2WithoutTheTokenTest {
protected:
    // The kind decides where the token is looked for: in `authorization` for the two plain
    // requests, in `sec-websocket-protocol` for the two sockets.
    enum class Ask { unknown_path, new_session, main_socket, unknown_session };

    static constexpr std::size_t kib = 1024;

    // A request of kind `ask` whose header list is `size` bytes as the limit counts
    // it: the request's own fields, padding, then `token` (fields that may or may not
    // show the token) ending `token_ends` bytes into the list (0: right after the
    // request's own fields), then padding again.
    std::int32_t start(H2Connection& h2, Ask ask, const Headers& token, std::size_t token_ends, std::size_t size) {
        // The fields are added strictly in order, because the position of the token in the list is
        // what the callers measure. Only the last padding is sized from what is already there, so
        // the total comes out at `size` whatever went before.
        Headers headers = own_fields(ask);
        const std::size_t own = list_size(headers);
        // The subtraction is unsigned, so a `token_ends` other than 0 must be at least the size of
        // the own fields and the token together. For unknown_path the own fields count 181; with a
        // token field of n bytes and an end at 16384, the padding before it is 16384 - 181 - n.
        const std::size_t before = token_ends == 0 ? 0 : token_ends - own - list_size(token);
        for (auto& field : padding(before, 'a')) headers.push_back(std::move(field));
        for (const auto& field : token) headers.push_back(field);
        // The size is worked out once, before the loop adds anything. The gap must be 0 or at
        // least 39 bytes, the smallest field padding() can make, or it throws.
        for (auto& field : padding(size - list_size(headers), 'z')) headers.push_back(std::move(field));
        std::optional<std::string> body;
        // The session is asked for in the name of `client_id`, so a test that uses new_session has
        // to open the main socket first.
        if (ask == Ask::new_session) body = json{{"clientId", client_id}}.dump();
        return h2.start_headers(std::move(headers), std::move(body), is_socket(ask));
    }

    // The status the request was answered with, or nothing when the stream was reset
    // for its header list. A socket that opened must say "opened", a session that
    // was made must be registered.
    std::optional<http::status> outcome(H2Connection& h2, Ask ask, std::int32_t stream) {
        Response response;
        try {
            // The stream of an accepted socket doesn't end after its head, so answer() would wait
            // in vain for the whole body. For plain requests the body is needed, as the session id
            // is read from it below.
            response = is_socket(ask) ? h2.head(stream) : h2.answer(stream);
        } catch (const StreamReset& reset) {
            // The code is checked here, so that a stream refused for another reason, such as too
            // many streams, isn't counted as a header list that was too long.
            EXPECT_EQ(reset.code, internal_error);
            return std::nullopt;
        }
        if (response.result() == http::status::ok && ask == Ask::main_socket) {
            // The stream was opened with hand-made fields and not by connect_websocket(), so the
            // socket is put on top of it afterwards. It has no destructor that sends a Close, so
            // the stream stays open when this goes out of scope.
            H2WebSocket socket(h2, stream);
            EXPECT_EQ(json::parse(socket.read().payload).at("key"), "opened");
        }
        if (response.result() == http::status::ok && ask == Ask::new_session) {
            const std::string id = json::parse(response.body()).at("sessionId");
            // Looks in the server's own state, since a 200 with an id in it would not prove that
            // the session exists.
            EXPECT_TRUE(state.sessions->with([&](auto& sessions) { return sessions.contains(id); }));
        }
        return response.result();
    }

    // Held open so that `client_id` stays known: the server forgets a client when its main socket
    // closes. Tests that make no session leave both empty.
    std::unique_ptr<WsClient> main_socket;
    std::string client_id;

private:
    static bool is_socket(Ask ask) { return ask == Ask::main_socket || ask == Ask::unknown_session; }

    static Headers own_fields(Ask ask) {
        const auto head = [](const char* method, const char* path) {
            return Headers{{":method", method}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path}};
        };
        // head() gives only pseudo-headers, so `:protocol` can be appended directly after them and
        // still stand before the first ordinary field.
        const auto socket = [&](const char* path) {
            Headers headers = head("CONNECT", path);
            headers.emplace_back(":protocol", "websocket");
            headers.emplace_back("sec-websocket-version", "13");
            return headers;
        };
        switch (ask) {
        case Ask::unknown_path: return head("GET", "/nowhere");
        case Ask::new_session: {
            Headers headers = head("POST", "/session");
            headers.emplace_back("content-type", "application/json");
            return headers;
        }
        case Ask::main_socket: return socket("/ws");
        case Ask::unknown_session: return socket("/ws/session/nope");
        }
        // Each kind returns from the switch; this only gives the function a value on the path past
        // it.
        return {};
    }

    // HTTP/2 counts a field of a header list as its name, its value and 32 bytes more, before any
    // compression. ":method" with "GET" is 7 + 3 + 32 = 42, and the four fields of unknown_path
    // make 42 + 43 + 51 + 45 = 181.
    static std::size_t list_size(const Headers& headers) {
        std::size_t size = 0;
        for (const auto& [name, value] : headers) size += name.size() + value.size() + 32;
        return size;
    }

    // Fields of at most 4 KiB that count exactly `size` bytes in all.
    static Headers padding(std::size_t size, char tag) {
        // Filling 16203 bytes, what is left of 16 KiB after 181, gives three fields with values of
        // 4096, each counting 4134, and a last one with a value of 3763: 3 * 4134 + 38 + 3763 =
        // 16203.
        Headers fields;
        for (int i = 0; size > 0; ++i) {
            // The index is padded to three digits, so each name is 6 bytes long and each field
            // costs 38 bytes besides its value. The step that leaves room for one more field
            // relies on the next name being no longer than this one.
            const std::string name = fmt::format("x-{}{:03}", tag, i);
            const std::size_t overhead = name.size() + 32;
            // An empty value is turned down too, so the smallest size that can be filled is 39. A
            // caller that asks for less gets an exception instead of a list of the wrong size.
            if (size <= overhead) throw std::logic_error("no field is that small");
            std::size_t value = size - overhead;
            // Leave enough for one more field.
            if (value > 4 * kib) value = std::min(4 * kib, value - overhead - 1);
            fields.emplace_back(name, std::string(value, 'p'));
            size -= overhead + value;
        }
        return fields;
    }
};

TEST_F(Http2WithoutTheTokenTest, EightStreamsAtOnceAreServedTheRestRefusedUntilOneShowsTheToken) {
    // A window of 0: every answer's body is held back, so every answered stream stays open.
    for (const bool token_first : {false, true}) {
        SCOPED_TRACE(token_first ? "after the token" : "without it");
        H2Connection h2(endpoint, 0);
        if (token_first) show_the_token(h2);
        std::vector<std::int32_t> streams;
        // All 128 are started before any head is read. The answers that come are held back by the
        // window, so none of them makes room for a later stream.
        for (int i = 0; i < 128; ++i) streams.push_back(stranger_connect(h2));
        int answered = 0, refused = 0;
        for (const std::int32_t stream : streams) {
            try {
                // Only the head can be waited for: the 401 has a body, and with a window of 0 it
                // can't arrive.
                EXPECT_EQ(h2.head(stream).result(), http::status::unauthorized);
                ++answered;
            } catch (const StreamReset& reset) {
                EXPECT_EQ(reset.code, refused_stream);
                ++refused;
            }
        }
        // The two counts are checked apart, but together they must make 128: each stream was
        // either answered or reset.
        EXPECT_EQ(answered, token_first ? 128 : 8);
        EXPECT_EQ(refused, token_first ? 0 : 120);
    }
}

// A header list may take the 64 KiB the SETTINGS announce once the connection has
// shown the token, or when the list itself shows it, where the check of its route
// reads it, within its first 16 KiB; otherwise 16 KiB.
TEST_F(Http2HeaderListTest, SixteenKibUntilTheConnectionOrTheListItselfShowsTheTokenThenSixtyFour) {
    std::tie(main_socket, client_id) = open_main_socket();
    using enum Ask;
    const std::string token = test_token;
    std::string other_case = token;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values.
    // The ASSERT below makes sure that the first character did change; otherwise the rows for a
    // wrong token would be sending the right one.
    other_case[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(other_case[0])));
    ASSERT_NE(other_case, token);
    const Headers authorization = {{"authorization", token}}, subprotocol = {{"sec-websocket-protocol", token}};
    // `reset` is left empty on purpose: it equals the empty optional that outcome() returns for a
    // stream that was reset.
    const std::optional<http::status> reset, unauthorized = http::status::unauthorized,
                                             not_found = http::status::not_found, ok = http::status::ok;
    struct Row {
        const char* label;
        bool connection_showed_it;
        Ask ask;
        Headers token;
        // Where the token's last byte lies in the list, counted as the limit counts; 0 puts the
        // token right after the request's own fields.
        std::size_t token_ends;
        std::size_t size;
        std::optional<http::status> answer;
        // The most bytes a write carries while the request is sent. With 1 the server may get the
        // list a byte at a time, and the verdict must be the same as for the list in one go.
        std::size_t piece = 0;
    };
    // A list within its limit gets the normal answer of its route, even if that is 401; only a
    // list beyond it is reset. Both limits are inclusive, hence the pairs with one byte more. The
    // rows for a token in the wrong place are 20 KiB long, so that they pass only if the token
    // counts and are reset if it doesn't.
    const Row rows[] = {
        {"no token, 16 KiB", false, unknown_path, {}, 0, 16 * kib, unauthorized},
        {"no token, 16 KiB and a byte", false, unknown_path, {}, 0, 16 * kib + 1, reset},
        {"no token, socket, 20 KiB", false, main_socket, {}, 0, 20 * kib, reset},

        {"token, 12 KiB", false, unknown_path, authorization, 0, 12 * kib, not_found},
        {"token, 20 KiB", false, unknown_path, authorization, 0, 20 * kib, not_found},
        {"token, 40 KiB", false, unknown_path, authorization, 0, 40 * kib, not_found},
        {"token, 63 KiB", false, unknown_path, authorization, 0, 63 * kib, not_found},
        {"token, 64 KiB", false, unknown_path, authorization, 0, 64 * kib, not_found},
        {"token, 64 KiB and a byte", false, unknown_path, authorization, 0, 64 * kib + 1, reset},
        {"token, new session, 20 KiB", false, new_session, authorization, 0, 20 * kib, ok},
        {"token, new session, 63 KiB", false, new_session, authorization, 0, 63 * kib, ok},
        {"no token, new session, 16 KiB", false, new_session, {}, 0, 16 * kib, unauthorized},
        {"no token, new session, 20 KiB", false, new_session, {}, 0, 20 * kib, reset},
        {"subprotocol token, main socket, 20 KiB", false, main_socket, subprotocol, 0, 20 * kib, ok},
        {"subprotocol token, main socket, 63 KiB", false, main_socket, subprotocol, 0, 63 * kib, ok},
        {"subprotocol token, unknown session, 40 KiB", false, unknown_session, subprotocol, 0, 40 * kib, not_found},

        {"token ends at 16 KiB", false, unknown_path, authorization, 16 * kib, 20 * kib, not_found},
        {"token ends a byte past 16 KiB", false, unknown_path, authorization, 16 * kib + 1, 20 * kib, reset},
        {"token ends at 16 KiB, a byte a write", false, unknown_path, authorization, 16 * kib, 20 * kib, not_found, 1},
        {"token ends a byte past 16 KiB, a byte a write", false, unknown_path, authorization, 16 * kib + 1, 20 * kib,
         reset, 1},
        {"subprotocol token after 16 KiB", false, main_socket, subprotocol, 17 * kib, 20 * kib, reset},

        {"token in another case", false, unknown_path, {{"authorization", other_case}}, 0, 20 * kib, reset},
        {"Bearer and the token", false, unknown_path, {{"authorization", "Bearer " + token}}, 0, 20 * kib, reset},
        {"token in the second authorization", false, unknown_path, {{"authorization", "x"}, {"authorization", token}}, 0,
         20 * kib, reset},
        {"token as the subprotocol of a plain request", false, unknown_path, subprotocol, 0, 20 * kib, reset},
        {"token in authorization of a socket request", false, main_socket, authorization, 0, 20 * kib, reset},
        {"token among subprotocols", false, main_socket, {{"sec-websocket-protocol", token + ", chat"}}, 0, 20 * kib,
         reset},
        {"wrong subprotocol, token in authorization", false, main_socket,
         {{"sec-websocket-protocol", other_case}, {"authorization", token}}, 0, 20 * kib, reset},

        {"connection showed it, no token, 63 KiB", true, main_socket, {}, 0, 63 * kib, unauthorized},
        {"connection showed it, no token, 64 KiB and a byte", true, main_socket, {}, 0, 64 * kib + 1, reset},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row needs a new connection: once a request has passed the check, the higher limit
        // holds for whatever follows on it.
        H2Connection h2(endpoint);
        if (row.connection_showed_it) show_the_token(h2);
        // Set only now, so that the request that shows the token goes out whole and just the
        // measured one is split.
        h2.write_in_pieces(row.piece);
        EXPECT_EQ(outcome(h2, row.ask, start(h2, row.ask, row.token, row.token_ends, row.size)), row.answer);
        // Lifts the bound again for the closing request. That request also shows that a reset list
        // did no harm to the header compression, whose state all streams of a connection share.
        h2.write_in_pieces(0);
        // The connection goes on either way.
        show_the_token(h2);
    }
}

// The token in a stream's fields lifts that stream's header limit alone: the
// connection's limits still end only when the check passes one of its requests.
TEST_F(Http2HeaderListTest, TheTokenInAStreamsFieldsLiftsTheConnectionOnlyOnceTheCheckPassesTheRequest) {
    using enum Ask;
    const Headers authorization = {{"authorization", test_token}};
    const Headers subprotocol = {{"sec-websocket-protocol", test_token}};
    // `lifted` says whether the connection as a whole has the higher limit once the row's request
    // is over.
    struct Row {
        const char* label;
        Ask ask;
        Headers token;
        std::size_t size;
        std::optional<http::status> answer;
        bool lifted;
    };
    // In the first row the token raises the stream's limit to 64 KiB, but the list is a byte
    // longer, so the request is reset before it can pass the check. The others fit and pass, each
    // with the token where its route reads it.
    const Row rows[] = {
        {"token, then a list past 64 KiB", unknown_path, authorization, 64 * kib + 1, std::nullopt, false},
        {"token, unknown path", unknown_path, authorization, 20 * kib, http::status::not_found, true},
        {"subprotocol token, main socket", main_socket, subprotocol, 20 * kib, http::status::ok, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        H2Connection h2(endpoint);
        EXPECT_EQ(outcome(h2, row.ask, start(h2, row.ask, row.token, 0, row.size)), row.answer);
        // The probe is 20 KiB without a token, between the two limits: it gets 401 if the
        // connection was lifted and is reset if not. It starts only after outcome() has seen the
        // first request through, so the order is certain.
        const std::int32_t stranger = start(h2, main_socket, {}, 0, 20 * kib);
        EXPECT_EQ(outcome(h2, main_socket, stranger),
                  row.lifted ? std::optional(http::status::unauthorized) : std::nullopt);
    }
}

TEST_F(Http2WithoutTheTokenTest, AnAnswerTheWindowHoldsBackIsDroppedOnlyWithoutTheToken) {
    H2Connection page(endpoint, 0);
    show_the_token(page);
    // The client id is unknown, so the answer is a 400 with a short text as its body, and the
    // window of 0 keeps that text on the server.
    const std::int32_t held = page.start(make_request(http::verb::post, "/session", json_auth(), R"({"clientId":"none"})"));
    EXPECT_EQ(page.head(held).result(), http::status::bad_request);
    H2Connection stranger(endpoint, 0);
    const std::int32_t dropped = stranger_connect(stranger);
    EXPECT_EQ(stranger.head(dropped).result(), http::status::unauthorized);
    // end() waits until the server gives up on the body it can't send. The code must be cancel,
    // not the one for a stream that was never taken on.
    EXPECT_EQ(stranger.end(dropped), std::optional<std::uint32_t>(cancel));
    // Answered before the stranger's, the page's answer is still waiting for its window.
    EXPECT_FALSE(page.ended_by_now(held));
}

// Every byte of a connection that starts with the preface and then sends no frames.
std::string read_all(tcp::socket& socket) {
    std::string received;
    boost::system::error_code failed;
    // Runs until the first error, which includes the end of the stream, so it returns only when
    // the connection is over. The failing read gives 0 bytes, and appending them changes nothing.
    for (char chunk[4096]; !failed;) {
        const std::size_t got = socket.read_some(asio::buffer(chunk), failed);
        received.append(chunk, got);
    }
    return received;
}

// The frame types, in order, of a server's byte stream.
std::vector<int> frame_types(const std::string& bytes) {
    std::vector<int> types;
    // A frame starts with 9 bytes: three for the payload's length, one each for type and flags,
    // four for the stream. Fewer than 9 bytes at the end are not counted as a frame.
    for (std::size_t at = 0; at + 9 <= bytes.size();) {
        // char may be signed; without the cast a byte from 0x80 up would turn negative and spoil
        // the length.
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
        // The length is big-endian and leaves out the 9 bytes of the header: 00 00 06 means 6, and
        // the next frame starts 15 bytes on.
        const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
        types.push_back(byte(3));
        at += 9 + length;
    }
    return types;
}

TEST_F(Http2Test, GarbageAfterThePrefaceEndsThatConnectionWithGoawayAndTheOthersGoOn) {
    // Opened before the garbage is sent and used again after it, so it would notice if the failure
    // of one connection reached another.
    H2Connection other(endpoint);
    EXPECT_TRUE(other.connect_protocol_enabled());
    // Read as a frame header, "GET" is a length of 0x474554, or 4670804 bytes, and three 0xff
    // bytes are 16777215. Both are far above the 16384 a frame may have by default.
    for (const std::string& garbage : {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), std::string(64, '\xff')}) {
        SCOPED_TRACE(garbage.substr(0, 8));
        tcp::socket socket(client_io());
        socket.connect(endpoint);
        asio::write(socket, asio::buffer(std::string(server::http2_preface) + garbage));
        const auto types = frame_types(read_all(socket));
        // An ASSERT, because front() and back() below are undefined on an empty vector.
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), 0x4) << "the server's SETTINGS first";
        EXPECT_EQ(types.back(), 0x7) << "GOAWAY last, then the connection closed";
    }
    EXPECT_EQ(other.send(make_request(http::verb::get, "/nowhere", auth())).result(), http::status::not_found);
    EXPECT_EQ(send_request(endpoint, make_request(http::verb::get, "/nowhere", auth())).result(),
              http::status::not_found);
}

using Http2SocketTest = ServerTest;

TEST_F(Http2SocketTest, RefusalsOfExtendedConnectInTheirOrderThenTheTokenThenTheSession) {
    const auto [main_socket, client_id, session_id] = open_session();
    const std::string token = test_token;
    struct Row {
        const char* label;
        // The order matters, since the fields are sent exactly as listed and HTTP/2 wants
        // pseudo-headers first.
        Headers headers;  // pseudo-headers first
        http::status status;
        std::string body;
    };
    // `:protocol` is added before the version for that reason, and `more` goes last. A null
    // `protocol` leaves the pseudo-header out.
    const auto connect = [](const std::string& path, const char* protocol, Headers more = {},
                            const char* version = "13") {
        Headers headers = {{":method", "CONNECT"}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path}};
        if (protocol) headers.emplace_back(":protocol", protocol);
        headers.emplace_back("sec-websocket-version", version);
        for (auto& header : more) headers.push_back(std::move(header));
        return headers;
    };
    const auto get = [](const std::string& path, Headers more) {
        Headers headers = {{":method", "GET"}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path}};
        for (auto& header : more) headers.push_back(std::move(header));
        return headers;
    };
    // The body tells which check refused. Only a CONNECT for "websocket" on a socket path has its
    // token read from the subprotocol, and its 401 says "Unauthorized"; the other requests are
    // judged by `authorization`, and their 401 is empty. So each wrong method or protocol appears
    // with the token in either place. In the undecodable id, %C3 opens a two-byte UTF-8 character
    // and %28 is no continuation byte.
    const std::vector<Row> rows = {
        {"GET without a token", get("/ws", {{"sec-websocket-protocol", token}}), http::status::unauthorized, ""},
        {"GET with the token", get("/ws", {{"authorization", token}}), http::status::method_not_allowed,
         "Request method must be `CONNECT`"},
        {"GET on the session socket", get("/ws/session/" + session_id, {{"authorization", token}}),
         http::status::method_not_allowed, "Request method must be `CONNECT`"},
        {"other protocol without a token", connect("/ws", "websockets", {{"sec-websocket-protocol", token}}),
         http::status::unauthorized, ""},
        {"other protocol with the token", connect("/ws", "webtransport", {{"authorization", token}}),
         http::status::bad_request, "`:protocol` pseudo-header did not include 'websocket'"},
        {"old version", connect("/ws", "websocket", {{"sec-websocket-protocol", token}}, "8"), http::status::bad_request,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"no protocol offered", connect("/ws", "websocket"), http::status::unauthorized, "Unauthorized"},
        {"token among others", connect("/ws", "websocket", {{"sec-websocket-protocol", token + ", other"}}),
         http::status::unauthorized, "Unauthorized"},
        {"authorization is no help", connect("/ws", "websocket", {{"sec-websocket-protocol", "wrong"}, {"authorization", token}}),
         http::status::unauthorized, "Unauthorized"},
        {"wrong token, unknown session", connect("/ws/session/nope", "websocket", {{"sec-websocket-protocol", "wrong"}}),
         http::status::unauthorized, "Unauthorized"},
        {"right token, unknown session", connect("/ws/session/nope", "websocket", {{"sec-websocket-protocol", token}}),
         http::status::not_found, "Session not found"},
        {"undecodable session id", connect("/ws/session/%C3%28", "websocket", {{"sec-websocket-protocol", token}}),
         http::status::bad_request, "Invalid URL: Invalid UTF-8 in `session_id`"},
        {"CONNECT on a POST route, no token", connect("/session", "websocket", {{"sec-websocket-protocol", token}}),
         http::status::unauthorized, ""},
        {"CONNECT on a POST route, token", connect("/session", "websocket", {{"authorization", token}}),
         http::status::method_not_allowed, ""},
        {"CONNECT on no route", connect("/nowhere", "websocket", {{"authorization", token}}), http::status::not_found, ""},
    };
    H2Connection h2(endpoint);
    ASSERT_TRUE(h2.connect_protocol_enabled());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The sending side stays open for each row, GET included, so a refusal can't depend on the
        // request having ended. All rows share one connection, which has to survive them.
        expect_refusal(h2.answer(h2.start_headers(row.headers, std::nullopt, true)), row.status, row.body);
    }
}

TEST_F(Http2SocketTest, AcceptedConnectsEchoTheTokenAndCarryTheCrossOriginHeaders) {
    const auto [main_socket, client_id, session_id] = open_session();
    H2Connection h2(endpoint);
    for (const std::string& target : {std::string("/ws"), "/ws/session/" + session_id}) {
        SCOPED_TRACE(target);
        auto socket = accepted(h2.connect_websocket(target, test_token, {{"origin", "http://localhost:3000"}}));
        const Response& response = socket->handshake_response();
        EXPECT_EQ(response[http::field::sec_websocket_protocol], test_token);
        EXPECT_EQ(response[http::field::access_control_allow_origin], "http://localhost:3000");
        EXPECT_EQ(response[http::field::access_control_expose_headers], "access-control-allow-private-network");
        // The key and accept headers belong to the HTTP/1.1 upgrade; a WebSocket over HTTP/2 is
        // accepted by the 200 alone.
        EXPECT_EQ(response.find(http::field::sec_websocket_accept), response.end());
    }
}

TEST_F(Http2SocketTest, TheMainSocketSaysOpenedFirstAndAnswersLikeOverHttp1) {
    H2Connection h2(endpoint);
    auto socket = accepted(h2.connect_websocket("/ws", test_token));
    const json opened = json::parse(socket->read().payload);
    ASSERT_EQ(opened.at("key"), "opened");
    const std::string client_id = opened.at("data").at("clientId");
    EXPECT_TRUE(state.clients->with([&](auto& clients) { return clients.contains(client_id); }));
    // Junk gets no answer; the next answer is to the update that follows it.
    socket->send_binary(R"({"key":"terminate"})");
    socket->send_text("not json");
    socket->ping();
    socket->send_text(R"({"key":"update-config","sessionId":"nope","config":"x"})");
    const Frame answer = socket->read();
    EXPECT_TRUE(answer.text);
    // The whole text is compared, so the order of the keys counts; it is alphabetical, as
    // nlohmann::json writes objects by default.
    EXPECT_EQ(answer.payload,
              R"({"error":"session not found: nope","key":"update-config-response","sessionId":"nope","success":false})");
    // A session made over HTTP/2 for this client, on the same connection.
    const Response made = h2.send(make_request(http::verb::post, "/session", json_auth(), json{{"clientId", client_id}}.dump()));
    EXPECT_EQ(made.result(), http::status::ok);
    socket->close();
    // The server removes the client on its own threads, perhaps after its Close frame has arrived
    // here, so this is polled.
    EXPECT_TRUE(eventually([&] { return state.clients->with([&](auto& clients) { return !clients.contains(client_id); }); }));
    EXPECT_TRUE(app->exit_codes().empty());
}

class Http2SessionSocketTest : public ServerTest {
protected:
    Http2SessionSocketTest() {
        // The order is fixed: a session can only be made for a client id the server knows, and
        // that comes from the open main socket.
        std::tie(main_socket, client_id) = open_main_socket();
        session_id = create_session(client_id);
    }

    // Gives a copy of the session's sender, or nothing while no socket is attached. at() throws
    // for an id that isn't registered.
    std::optional<server::Sender<OutgoingMessage>> output(const std::string& id) {
        return state.sessions->with([&](auto& sessions) { return sessions.at(id).output_tx; });
    }

    // A session socket on `h2`, once the session holds its queue.
    std::unique_ptr<H2WebSocket> attach(H2Connection& h2, const std::string& id) {
        // Clears any queue the session already holds; otherwise the wait below could be satisfied
        // at once by an old one. The wait itself is needed because the 200 may arrive before the
        // session has been given the new queue.
        state.sessions->with([&](auto& sessions) { sessions.at(id).output_tx.reset(); });
        auto socket = accepted(h2.connect_websocket("/ws/session/" + id, test_token));
        EXPECT_TRUE(eventually([&] { return output(id).has_value(); }));
        return socket;
    }

    std::unique_ptr<WsClient> main_socket;
    std::string client_id, session_id;
};

TEST_F(Http2SessionSocketTest, FramesReachTheInputQueueAndOutputAndCloseReachThePage) {
    H2Connection h2(endpoint);
    auto socket = attach(h2, session_id);
    auto [input_tx, input_rx] = server::unbounded_queue<server::ByteBuffer>();
    // The test's own queue takes the place of the session's input, so it has to be in place before
    // the first frame is sent.
    state.sessions->with([&](auto& sessions) { sessions.at(session_id).input_tx = std::move(input_tx); });
    // The lengths are given because a string made from a literal alone would stop at the zero
    // byte. The empty text frame must arrive as an empty buffer and not be dropped.
    const std::vector<std::pair<bool, std::string>> frames = {
        {true, "ls\r"}, {false, std::string("\x03", 1)}, {true, ""}, {false, std::string("\x00\xff\r\n", 4)}};
    for (const auto& [text, payload] : frames) {
        if (text) socket->send_text(payload);
        else socket->send_binary(payload);
        socket->ping();
    }
    for (const auto& [text, payload] : frames) {
        auto buffer = input_rx.receive_blocking();
        ASSERT_TRUE(buffer);
        EXPECT_EQ(std::string(buffer->begin(), buffer->end()), payload);
    }
    auto tx = *output(session_id);
    ASSERT_TRUE(tx.send(OutgoingMessage::binary("out\x01")));
    ASSERT_TRUE(tx.send(OutgoingMessage::text("\x1b[34mSession ended exit code 0\x1b[0m")));
    ASSERT_TRUE(tx.send(OutgoingMessage::close()));
    EXPECT_EQ(socket->read().payload, "out\x01");
    const Frame line = socket->read();
    EXPECT_TRUE(line.text);
    EXPECT_EQ(line.payload, "\x1b[34mSession ended exit code 0\x1b[0m");
    EXPECT_EQ(socket->read_end(), websocket::error::closed);
    EXPECT_TRUE(eventually([&] { return !output(session_id).has_value(); })) << "detaching clears output_tx";
    // Nothing but the four frames was forwarded, no pings.
    state.sessions->with([&](auto& sessions) { sessions.at(session_id).input_tx.reset(); });
    // With the sender gone, the queue first gives what is still in it and then nothing. A
    // forwarded ping would come out here; with the sender in place the call would block.
    EXPECT_EQ(input_rx.receive_blocking(), std::nullopt);
}

TEST_F(Http2SessionSocketTest, FramesAndMessagesBeyondTheLimitsEndTheReader) {
    constexpr std::size_t mib = 1024 * 1024;
    struct Row {
        const char* label;
        std::size_t message;
        // The size of the frames the message is split into; 0 sends it as one frame.
        std::size_t frame;
        bool forwarded;
    };
    // Both limits are inclusive. The last message goes out as four full frames and one of a single
    // byte, so no frame is too long and only the total breaks a rule.
    const Row rows[] = {
        {"frame of 16 MiB", 16 * mib, 0, true},
        {"message of 64 MiB in 16 MiB frames", 64 * mib, 16 * mib, true},
        {"frame one byte over 16 MiB", 16 * mib + 1, 0, false},
        {"message one byte over 64 MiB", 64 * mib + 1, 16 * mib, false},
    };
    H2Connection h2(endpoint);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto socket = attach(h2, session_id);
        auto [input_tx, input_rx] = server::unbounded_queue<server::ByteBuffer>();
        state.sessions->with([&](auto& sessions) { sessions.at(session_id).input_tx = std::move(input_tx); });
        socket->frame_size(row.frame);
        try {
            socket->send_binary(std::string(row.message, 'x'));
        } catch (const boost::system::system_error&) {
            // The server may stop reading, and end the stream, before the whole message is out.
        }
        if (row.forwarded) {
            // One buffer of the full size: the four frames of the second row are joined before
            // they are forwarded.
            EXPECT_EQ(input_rx.receive_blocking()->size(), row.message);
            socket->close();
        } else {
            // How the server ends the stream is left open, so the result is not looked at; the
            // call only waits for the end.
            socket->read_end();
        }
        EXPECT_TRUE(eventually([&] { return !output(session_id).has_value(); })) << "the socket detached";
        // Taken away only after the socket has detached. Earlier, a message that the reader still
        // wanted to forward would find no queue, and the check below would pass for the wrong
        // reason.
        state.sessions->with([&](auto& sessions) { sessions.at(session_id).input_tx.reset(); });
        EXPECT_EQ(input_rx.receive_blocking(), std::nullopt) << "nothing (more) was forwarded";
    }
    // The connection outlives its sockets.
    EXPECT_EQ(h2.send(make_request(http::verb::get, "/nowhere", auth())).result(), http::status::not_found);
}

TEST_F(Http2SessionSocketTest, AStalledStreamHoldsBackOnlyItselfAndLosesNothing) {
    const std::string other_session = create_session(client_id);
    H2Connection h2(endpoint);
    auto stalled = attach(h2, session_id);
    auto flowing = attach(h2, other_session);
    // Far more than any window: the stalled stream's reader (the test) reads nothing yet.
    std::string sent;
    auto stalled_tx = *output(session_id);
    // 512 chunks of 16 KiB make 8 MiB. The queue has to accept them all while nobody reads, since
    // sending and reading happen on the same thread.
    for (int i = 0; i < 512; ++i) {
        std::string chunk(16 * 1024, static_cast<char>('a' + i % 26));
        // Overwrites the first characters without changing the length: chunk 27 is all 'b' but
        // starts with "27". A lost, doubled or swapped chunk therefore changes the total text,
        // although the letters repeat every 26 chunks.
        chunk.replace(0, std::to_string(i).size(), std::to_string(i));
        sent += chunk;
        ASSERT_TRUE(stalled_tx.send(OutgoingMessage::binary(std::move(chunk))));
    }
    auto flowing_tx = *output(other_session);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(flowing_tx.send(OutgoingMessage::binary("line " + std::to_string(i))));
        // Each line is read before the next is sent, so every round has to get past the stalled
        // stream.
        EXPECT_EQ(flowing->read().payload, "line " + std::to_string(i));
    }
    // The default window of 65535 bytes lies just under this bound; the rest of the 8 MiB has to
    // wait on the server.
    EXPECT_LE(h2.buffered(stalled->stream_id()), 64u * 1024) << "the client's window bounds what it was sent";
    // Reading opens the window again bit by bit, so the held chunks follow. Frame borders don't
    // matter, as only the joined bytes are compared.
    std::string received;
    while (received.size() < sent.size()) received += stalled->read().payload;
    EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace vemlar::test_support
