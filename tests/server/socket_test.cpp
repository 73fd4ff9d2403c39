// The main socket and the session sockets over real WebSocket connections.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "server/timestamp.hpp"
#include "server_fixture.hpp"
#include "support/scoped_home.hpp"

namespace vemlar::test_support {
namespace {

using json = nlohmann::json;
using server::OutgoingMessage;

// A complete and valid set of upgrade headers with the token as the protocol. The tests start from
// it and spoil one or two entries, so a refusal can be traced to those. nullopt leaves the
// protocol header out altogether.
Headers upgrade_headers(std::optional<std::string> protocol = std::string(test_token)) {
    // The key is fixed so that the server's accept value, which is computed from it, can be
    // compared with a constant in AcceptedUpgradesEchoTheTokenAsTheProtocol. Change one and the
    // other must follow.
    Headers headers = {{"connection", "Upgrade"},
                       {"upgrade", "websocket"},
                       {"sec-websocket-version", "13"},
                       {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (protocol) headers.emplace_back("sec-websocket-protocol", *protocol);
    return headers;
}

// Works on its own copy, so the caller's headers stay as they were. Names are compared exactly and
// must be given in lower case, as upgrade_headers writes them.
Headers without(Headers headers, const std::string& name) {
    std::erase_if(headers, [&](auto& h) { return h.first == name; });
    return headers;
}

// Replaces and does not add: the old entry is removed first, so the request carries the header
// once, with the new value.
Headers with(Headers headers, const std::string& name, const std::string& value) {
    headers = without(std::move(headers), name);
    headers.emplace_back(name, value);
    return headers;
}

// `fields` has to be an object. The key is set last and so overrides one that the fields may
// already hold.
std::string update_config(const json& fields) {
    json message = fields;
    message["key"] = "update-config";
    return message.dump();
}

using UpgradeTest = ServerTest;

// Fixes which refusal wins when a request has several faults: the method, the Connection header,
// the Upgrade header, the key, the version, then the token, and last whether the session exists. A
// session id that cannot be decoded is reported even before a missing Connection header.
TEST_F(UpgradeTest, RefusalsInTheirOrderThenTheTokenThenTheSession) {
    const auto [main_socket, client_id, session_id] = open_session();
    const std::string token = test_token;
    struct Row {
        const char* label;
        http::verb method;
        std::string target;
        Headers headers;
        http::status status;
        std::string body;
        // Has a default so that rows may leave it out. The row with a blank after the token uses
        // it to hand that value to wire_text separately from the headers.
        std::string exact = {};  // the value sent for "{exact}"
    };
    // Rows with two faults are the ones that prove the order. Without a key and with version 8,
    // the key is named; with a wrong token and an unknown session, the answer is 401 and so does
    // not reveal whether the session exists.
    const std::vector<Row> rows = {
        {"HEAD", http::verb::head, "/ws", upgrade_headers(), http::status::method_not_allowed, ""},
        {"no connection header", http::verb::get, "/ws", without(upgrade_headers(), "connection"),
         http::status::bad_request, "Connection header did not include 'upgrade'"},
        {"connection keep-alive", http::verb::get, "/ws", with(upgrade_headers(), "connection", "keep-alive"),
         http::status::bad_request, "Connection header did not include 'upgrade'"},
        {"upgrade other, with token", http::verb::get, "/ws",
         with(with(upgrade_headers(), "upgrade", "h2c"), "authorization", token), http::status::bad_request,
         "`Upgrade` header did not include 'websocket'"},
        {"no key and old version", http::verb::get, "/ws",
         with(without(upgrade_headers(), "sec-websocket-key"), "sec-websocket-version", "8"),
         http::status::bad_request, "`Sec-WebSocket-Key` header missing"},
        {"old version", http::verb::get, "/ws", with(upgrade_headers(), "sec-websocket-version", "8"),
         http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'"},
        {"refusal before token", http::verb::get, "/ws/session/nope",
         without(upgrade_headers(std::nullopt), "connection"), http::status::bad_request,
         "Connection header did not include 'upgrade'"},
        {"no protocol", http::verb::get, "/ws", upgrade_headers(std::nullopt), http::status::unauthorized,
         "Unauthorized"},
        {"token among others", http::verb::get, "/ws", upgrade_headers(token + ", other"),
         http::status::unauthorized, "Unauthorized"},
        {"token then a blank", http::verb::get, "/ws", upgrade_headers("{exact}"), http::status::unauthorized,
         "Unauthorized", token + " "},
        {"token in other case", http::verb::get, "/ws",
         upgrade_headers(std::string(token.rbegin(), token.rend())), http::status::unauthorized, "Unauthorized"},
        {"authorization is no help", http::verb::get, "/ws",
         with(upgrade_headers("wrong"), "authorization", token), http::status::unauthorized, "Unauthorized"},
        {"wrong token, unknown session", http::verb::get, "/ws/session/nope", upgrade_headers("wrong"),
         http::status::unauthorized, "Unauthorized"},
        {"right token, unknown session", http::verb::get, "/ws/session/nope", upgrade_headers(),
         http::status::not_found, "Session not found"},
        {"right token, session id in upper case", http::verb::get, "/ws/session/" + json(session_id).get<std::string>().replace(0, 8, "ABCDEF01"),
         upgrade_headers(), http::status::not_found, "Session not found"},
        {"undecodable session id", http::verb::get, "/ws/session/%C3%28", without(upgrade_headers(), "connection"),
         http::status::bad_request, "Invalid URL: Invalid UTF-8 in `session_id`"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Request request = make_request(row.method, row.target, row.headers);
        // Each row gets a connection of its own, so nothing carries over from a refusal. The last
        // argument is set for HEAD, whose answer has no body even when its Content-Length is not
        // zero; a reader unaware of that would wait for bytes that do not come.
        const Response response =
            HttpConnection(endpoint).send_raw(wire_text(request, row.exact), row.method == http::verb::head);
        expect_refusal(response, row.status, row.body);
        if (row.method == http::verb::head) {
            // The answer to HEAD still states the length of the text it leaves out, here 28 bytes.
            EXPECT_EQ(response[http::field::content_length], std::to_string(std::string("Request method must be `GET`").size()));
        }
    }
}

// The main socket and a session socket must give the same handshake answer, including the
// cross-origin headers on the 101 response.
TEST_F(UpgradeTest, AcceptedUpgradesEchoTheTokenAsTheProtocol) {
    const auto [main_socket, client_id, session_id] = open_session();
    // The first element is spelled out as a std::string because both elements of the braced list
    // must have one type, and the second is a std::string already.
    for (const std::string& target : {std::string("/ws"), "/ws/session/" + session_id}) {
        SCOPED_TRACE(target);
        HttpConnection connection(endpoint);
        const Response response = connection.send(make_request(
            http::verb::get, target, with(upgrade_headers(), "origin", "http://localhost:3000")));
        EXPECT_EQ(response.result(), http::status::switching_protocols);
        EXPECT_EQ(response[http::field::sec_websocket_protocol], test_token);
        // The value that RFC 6455 derives from the key in upgrade_headers. A WebSocket client
        // drops the connection if it does not match.
        EXPECT_EQ(response[http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        EXPECT_EQ(response[http::field::access_control_allow_origin], "http://localhost:3000");
        EXPECT_EQ(response[http::field::access_control_expose_headers], "access-control-allow-private-network");
    }
}

using MainSocketTest = ServerTest;

// Opens two main sockets to tell what belongs to a connection from what belongs to the server: the
// client ids must differ, while both messages carry the same start time.
TEST_F(MainSocketTest, OpenedComesFirstAfterTheRegistrationLineAndFiftyMilliseconds) {
    testing::internal::CaptureStdout();
    // Taken before connecting, so the measured time includes the handshake. Just a lower limit is
    // checked, and a slow machine cannot break it.
    const auto before = std::chrono::steady_clock::now();
    WsClient first(endpoint, "/ws", std::string(test_token));
    const Frame opened = first.read();
    const auto waited = std::chrono::steady_clock::now() - before;
    WsClient second(endpoint, "/ws", std::string(test_token));
    const Frame opened_again = second.read();
    // Taken after both "opened" messages have been read. The registration line is printed before
    // that message goes out, so it must be in the capture by now.
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(first.handshake_response()[http::field::sec_websocket_protocol], test_token);
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
    // string, hence the `re` delimiter. It covers the whole message and therefore also fixes the
    // order of the keys and the absence of blanks.
    const std::regex form(R"re(\{"data":\{"clientId":"([0-9a-f-]{36})","startTimestamp":"([^"]+)"\},"key":"opened"\})re");
    std::smatch one, two;
    ASSERT_TRUE(opened.text);
    // The match results point into the payloads, so `opened` and `opened_again` must live as long
    // as `one` and `two` are used.
    ASSERT_TRUE(std::regex_match(opened.payload, one, form)) << opened.payload;
    ASSERT_TRUE(std::regex_match(opened_again.payload, two, form)) << opened_again.payload;
    EXPECT_NE(one[1], two[1]);
    EXPECT_EQ(one[2], server::format_rfc3339(state.start_time));
    EXPECT_EQ(two[2], one[2]);
    EXPECT_NE(out.find("[ws] main connection registered: clientId=" + one[1].str() + "\n"), std::string::npos) << out;
    // Both sockets are still in scope here, so both entries must still be present.
    state.clients->with([&](auto& clients) {
        EXPECT_TRUE(clients.contains(one[1]));
        EXPECT_TRUE(clients.contains(two[1]));
    });
}

// Sends one update-config message per row over a single socket and compares the whole answer, then
// the file. The rows share one file, so their order matters: each begins with what the one before
// left behind.
TEST_F(MainSocketTest, UpdateConfigAnswers) {
    ScopedHome home;
    auto [socket, client_id] = open_main_socket();
    const auto live = home.root() / "live";
    const auto gone = home.root() / "gone";
    // `gone` is deliberately not created. Writing to a file in it must fail with the system's
    // error text, and the last check makes sure that the server did not create the directory to
    // make the write succeed.
    std::filesystem::create_directories(live);
    const auto live_file = live / "vemlar.jsonc";
    // The temporary stream is closed at the end of this statement, so the old content is in the
    // file before the server touches it.
    std::ofstream(live_file) << "old content";
    const std::string with_file = create_session(client_id), shell = create_session(client_id),
                      ended = create_session(client_id);
    // Puts the three sessions in different states by hand: `with_file` has a path that can be
    // written, `ended` has one whose directory does not exist, and `shell` keeps no path at all.
    state.sessions->with([&](auto& sessions) {
        sessions.at(with_file).config_path = live_file;
        sessions.at(ended).config_path = gone / "vemlar.jsonc";
    });
    struct Row {
        const char* label;
        json fields;
        // Empty means success; the expected "success" value is worked out from it, so the two
        // cannot disagree in a row.
        std::string error;
        std::string answered_id;
        std::optional<std::string> file_after;
    };
    // Each truncating row follows a row that wrote text, so an empty file must come from the
    // truncation. A config that is missing or not text writes an empty file, and a session id that
    // is missing or not text is treated as an empty id, which the answer then repeats.
    const Row rows[] = {
        {"writes the text", {{"sessionId", with_file}, {"config", "[{\"a\": 1}]\n"}}, "", with_file, "[{\"a\": 1}]\n"},
        {"missing config truncates", {{"sessionId", with_file}}, "", with_file, ""},
        {"writes again", {{"sessionId", with_file}, {"config", "ü"}}, "", with_file, "ü"},
        {"config not text truncates", {{"sessionId", with_file}, {"config", {{"a", 1}}}}, "", with_file, ""},
        {"unknown session", {{"sessionId", "nope"}, {"config", "x"}}, "session not found: nope", "nope", std::nullopt},
        {"no session id", {{"config", "x"}}, "session not found: ", "", std::nullopt},
        {"session id not text", {{"sessionId", 7}, {"config", "x"}}, "session not found: ", "", std::nullopt},
        {"no run yet", {{"sessionId", shell}, {"config", "x"}}, "no config file path for session", shell, std::nullopt},
        {"run ended", {{"sessionId", ended}, {"config", "x"}}, "No such file or directory (os error 2)", ended,
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        socket->send_text(update_config(row.fields));
        const Frame answer = socket->read();
        EXPECT_TRUE(answer.text);
        // nlohmann::json keeps object keys sorted, so dump() gives one fixed text whatever order
        // the fields are listed in here.
        EXPECT_EQ(answer.payload, json({{"error", row.error},
                                        {"key", "update-config-response"},
                                        {"sessionId", row.answered_id},
                                        {"success", row.error.empty()}})
                                      .dump());
        if (row.file_after) {
            // Read after the answer has arrived, so this also requires the server to finish
            // writing before it answers. Binary mode keeps the bytes as they are.
            std::ifstream in(live_file, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *row.file_after);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(gone));
}

// Sends messages that must be ignored, then one that must be answered. That avoids waiting for
// some time to show that nothing came.
TEST_F(MainSocketTest, MalformedAndForeignMessagesGetNoAnswer) {
    auto [socket, client_id] = open_main_socket();
    // Valid messages, but in Binary frames: on the main socket these are not read as commands, so
    // this one must not end the app.
    socket->send_binary(R"({"key":"terminate"})");
    socket->send_binary(update_config({{"sessionId", "binary"}}));
    // Covers text that is no JSON, JSON that is no object, a key that is missing, not text or in
    // the wrong case, and "opened", which the server sends but does not accept.
    for (const char* text : {"not json", "[1,2]", R"({"key":5})", R"({"nokey":"terminate"})", R"({"key":"Terminate"})",
                             R"({"key":"opened"})", R"("terminate")", ""}) {
        socket->send_text(text);
    }
    socket->ping();
    socket->send_text(update_config({{"sessionId", "last"}}));
    // Answers come back in the order of the messages, so one to an earlier message would be read
    // here first. The session "last" does not exist, but the error names it all the same.
    EXPECT_EQ(json::parse(socket->read().payload).at("sessionId"), "last")
        << "the first answer is the one to the last message";
    // The app records exit requests and does not end the process, so a wrongly accepted
    // "terminate" would leave a code here.
    EXPECT_TRUE(app->exit_codes().empty());
}

// Extra data in the message does no harm. The second message would draw an error answer if it were
// read, so reaching the end of the socket without one shows that the reader stopped at
// "terminate".
TEST_F(MainSocketTest, TerminateExitsWithZeroAndReadsNothingMore) {
    auto [socket, client_id] = open_main_socket();
    socket->send_text(R"({"key":"terminate","data":{"ignored":true}})");
    socket->send_text(update_config({{"sessionId", "after"}}));
    socket->read_end();  // no answer: the reader has stopped, and the socket closes
    // The comparison with a list of one code also rules out a second exit request.
    EXPECT_EQ(app->exit_codes(), std::vector<int>{0});
    // The client's entry is removed by the server's connection task, which may finish a little
    // after the page sees the close, so the check is repeated.
    EXPECT_TRUE(eventually([&] {
        return state.clients->with([&](auto& clients) { return !clients.contains(client_id); });
    }));
}

TEST_F(MainSocketTest, QueuedMessagesGoOutInOrderWithTheirKinds) {
    auto [socket, client_id] = open_main_socket();
    // The lambda returns a copy of the sender, which can be used after the callback has ended.
    auto sender = state.clients->with([&](auto& clients) { return clients.at(client_id).sender; });
    std::vector<OutgoingMessage> sent;
    // Every third message is Binary: 0, 3 and so on up to 48, 17 of the 50. The length 2 is given
    // because a plain literal would end at its leading zero byte. The number at the end makes a
    // swapped or lost message visible.
    for (int i = 0; i < 50; ++i)
        sent.push_back(i % 3 == 0 ? OutgoingMessage::binary(std::string("\x00\xff", 2) + std::to_string(i))
                                  : OutgoingMessage::text("finish " + std::to_string(i)));
    // Everything is sent before the first read, so the queue has to keep the order across a real
    // backlog with both kinds mixed.
    for (const auto& message : sent) ASSERT_TRUE(sender.send(message));
    for (const auto& message : sent) {
        const Frame frame = socket->read();
        EXPECT_EQ(frame.text, message.kind == OutgoingMessage::Kind::Text);
        EXPECT_EQ(frame.payload, message.payload);
    }
}

class CloseCodeTest : public OverBothProtocols {};
VEMLAR_OVER_BOTH_PROTOCOLS(CloseCodeTest);

// Among the codes tried, 1000, 1001, 1003, 1007, 1011 and those from 3000 to 4999 come back
// unchanged. The others are answered with 1002, the protocol error.
TEST_P(CloseCodeTest, AnAllowedCloseCodeIsEchoedAnyOtherIsAProtocolError) {
    struct Row {
        const char* label;
        std::string payload;
        std::uint16_t answer;
    };
    // An empty payload is legal and is answered with 1000, while a single byte cannot hold a code
    // and is an error. The pairs 2999 and 3000, and 4999 and 5000, stand on either side of the
    // edges of the upper range.
    const Row rows[] = {
        {"no code", "", 1000},
        {"1000", close_payload(1000, "bye"), 1000},
        {"1001", close_payload(1001), 1001},
        {"1003", close_payload(1003), 1003},
        {"1007", close_payload(1007), 1007},
        {"1011", close_payload(1011), 1011},
        {"3000", close_payload(3000), 3000},
        {"4999", close_payload(4999, "app"), 4999},
        {"999", close_payload(999), 1002},
        {"1004", close_payload(1004), 1002},
        {"1005", close_payload(1005), 1002},
        {"1006", close_payload(1006), 1002},
        {"1012", close_payload(1012), 1002},
        {"1015", close_payload(1015), 1002},
        {"2999", close_payload(2999), 1002},
        {"5000", close_payload(5000), 1002},
        {"65535", close_payload(65535), 1002},
        {"half a code", std::string(1, '\x03'), 1002},
    };
    // Filled just for HTTP/2, and then used as the switch in the loop. All rows share this one
    // connection with a new WebSocket for each, so a protocol error on one must not end the
    // others.
    std::optional<H2Connection> h2;
    if (protocol == Protocol::http2) h2.emplace(endpoint);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        if (h2) {
            EXPECT_EQ(accepted(h2->connect_websocket("/ws", test_token))->close_with(row.payload), row.answer);
        } else {
            EXPECT_EQ(WsClient(endpoint, "/ws", std::string(test_token)).close_with(row.payload), row.answer);
        }
    }
}

// A Binary frame of `binary` bytes and then a Close frame with `close` as its
// payload, from the page in one burst: in one write (`cut` 0), or cut at every
// multiple of `cut` bytes from the Close frame's first byte on, what comes before
// in one write. The layer then reads the Binary frame and the Close frame's first
// byte in one go, so `binary` moves the code through every place of its buffer.
struct Burst {
    std::size_t binary;
    std::size_t cut;
    std::string close;
    std::uint16_t answer;
    // Else on a session socket, which hands the Binary frame to the terminal.
    bool main_socket = false;
};

// Byte i is i * 7 + size, cut to 8 bits: size 3 gives 3, 10, 17. As 7 is odd, the values repeat
// only after 256 bytes, so lost, moved or overwritten bytes are easily noticed.
std::string numbered_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + size);
    return bytes;
}

// Example with a payload of 10 and a cut of 7: the masked Binary frame has 2 + 4 + 10 = 16 bytes
// and a Close frame with just a code has 8. The first write ends at (16 / 7 + 1) * 7 = 21, so it
// holds the Binary frame and 5 bytes of the Close frame; the last 3 bytes follow in a second
// write.
std::vector<std::string> burst_writes(const Burst& burst) {
    const std::string binary = client_frame(0x2, numbered_bytes(burst.binary));
    const std::string stream = binary + client_frame(0x8, burst.close);
    if (burst.cut == 0) return {stream};
    // The next multiple of `cut` strictly above the Binary frame's size, even when that size is a
    // multiple itself, so that at least one byte of the Close frame travels with it. min keeps the
    // position within the stream.
    std::size_t at = std::min(stream.size(), (binary.size() / burst.cut + 1) * burst.cut);
    std::vector<std::string> writes = {stream.substr(0, at)};
    // The last piece may be shorter than `cut`, as substr stops at the end.
    for (; at < stream.size(); at += burst.cut) writes.push_back(stream.substr(at, burst.cut));
    return writes;
}

// Sends the burst and gives the code of the server's Close frame. Back to back the
// cut pieces would often reach the server together, as the whole bursts do: a
// pause between them lets the server read each on its own.
template <typename Socket>
std::uint16_t send_burst(Socket& socket, const Burst& burst) {
    // Works for both kinds of client socket, as it needs just send_raw and close_answer from them.
    const auto writes = burst_writes(burst);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        // The pause comes before each piece but the first, so an uncut burst is not delayed, and
        // neither is the wait for the answer after the last piece.
        if (i > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        socket.send_raw(writes[i]);
    }
    return socket.close_answer();
}

// Builds the list of bursts, spreads it over worker threads, and compares the results on the main
// thread. The list has 1560 * 4 = 6240 bursts for session sockets and 5 * 4 * 5 = 100 for the main
// socket.
TEST_P(CloseCodeTest, TheCloseIsAnsweredWhereverItsCodeFallsInTheLayersBufferAndHoweverItArrives) {
    std::vector<Burst> bursts;
    // Growing the Binary frame byte by byte moves the Close frame behind it through the buffer,
    // one place at a time.
    for (std::size_t binary = 0; binary < 1560; ++binary) {
        for (std::size_t cut : {0, 1, 2, 7}) bursts.push_back({binary, cut, close_payload(1000), 1000});
    }
    // Where a 1521-byte frame puts the code's first byte last in the buffer, and
    // around it, every rule on the main socket too.
    for (std::size_t binary = 1519; binary <= 1523; ++binary) {
        for (std::size_t cut : {0, 1, 2, 7}) {
            // Two codes that are echoed and three payloads that must give 1002, some with a reason
            // after the code, so that accepting and refusing are both tried at these places.
            for (const auto& [close, answer] : std::vector<std::pair<std::string, std::uint16_t>>{
                     {close_payload(1000), 1000},
                     {close_payload(4999, "app"), 4999},
                     {close_payload(5000), 1002},
                     {close_payload(2999, "why"), 1002},
                     {std::string(1, '\x03'), 1002}}) {
                bursts.push_back({binary, cut, close, answer, true});
            }
        }
    }
    // The socket is not used directly, but it must stay open: the workers create their sessions
    // for this client while the test runs.
    const auto [main_socket, client_id] = open_main_socket();
    // The page's side of many sockets at once needs more than the one client thread.
    asio::thread_pool client_threads(4);
    // Each burst on a socket of its own: what the page got, and whether the terminal
    // got the Binary frame's bytes unchanged.
    const auto outcome = [&](std::optional<H2Connection>& h2, const std::string& session_id, const Burst& burst) {
        // A new queue for each burst, so bytes from an earlier one cannot be taken for this one's.
        // For a main socket burst the sender stays here, unused.
        auto [input_tx, input_rx] = server::unbounded_queue<server::ByteBuffer>();
        std::string target = "/ws";
        if (!burst.main_socket) {
            target = "/ws/session/" + session_id;
            state.sessions->with([&](auto& sessions) { sessions.at(session_id).input_tx = std::move(input_tx); });
        }
        std::uint16_t answer = 0;
        if (h2) {
            answer = send_burst(*accepted(h2->connect_websocket(target, test_token)), burst);
        } else {
            WsClient socket(endpoint, target, std::string(test_token), std::nullopt, client_threads.get_executor());
            answer = send_burst(socket, burst);
        }
        // The result is a text, so that the thread comparing it needs nothing but the expected
        // code. An altered Binary frame adds to the text and so fails the same comparison.
        const std::string closed = "Close " + std::to_string(answer);
        if (burst.main_socket) return closed;
        // The reader has ended: with its queue's only sender gone, nothing more can come.
        state.sessions->with([&](auto& sessions) { sessions.at(session_id).input_tx.reset(); });
        const auto input = input_rx.receive_blocking();
        // An empty Binary frame must still arrive, as an empty buffer; no buffer at all counts as
        // a failure. The second receive runs just when the first buffer was right, and makes sure
        // that nothing follows it.
        const bool whole = input && std::string(input->begin(), input->end()) == numbered_bytes(burst.binary) &&
                           !input_rx.receive_blocking();
        return closed + (whole ? "" : ", but the Binary frame's bytes changed");
    };
    constexpr std::size_t workers = 16;
    // Sized in advance so that each worker writes to its own elements and no lock is needed.
    // Appending from several threads would be a data race.
    std::vector<std::string> outcomes(bursts.size());
    std::vector<std::thread> threads;
    for (std::size_t worker = 0; worker < workers; ++worker) {
        // `worker` is captured by value because the loop changes it while the thread may still be
        // starting. The objects captured by reference outlive the threads, which are joined below.
        threads.emplace_back([&, worker] {
            std::optional<H2Connection> h2;
            std::string session_id;
            // Steps by the number of workers: worker 3 takes bursts 3, 19, 35 and so on, so no two
            // workers share a burst.
            for (std::size_t i = worker; i < bursts.size(); i += workers) {
                // An exception that leaves a thread's function ends the whole process. Caught
                // here, it becomes the result of this burst and the worker goes on with its next
                // one.
                try {
                    // The session and the connection are made when first needed and then reused.
                    // After a failure clears them, the next burst makes new ones here.
                    if (session_id.empty()) session_id = create_session(client_id);
                    if (protocol == Protocol::http2 && !h2) h2.emplace(endpoint);
                    outcomes[i] = outcome(h2, session_id, bursts[i]);
                } catch (const std::exception& error) {
                    // For a system error the bare message of its code is kept; what() is used for
                    // the other exceptions.
                    const auto* failed = dynamic_cast<const boost::system::system_error*>(&error);
                    outcomes[i] = failed ? failed->code().message() : error.what();
                    // Whatever the failure left behind stays with the old session and connection.
                    session_id.clear();
                    h2.reset();
                }
            }
        });
    }
    // Must come before the results are read, and before the objects that the threads use by
    // reference go away.
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < bursts.size(); ++i) {
        const Burst& burst = bursts[i];
        // A wrong code, changed bytes and the text of an exception all differ from the plain
        // "Close" text, so this one comparison covers them, and the message names the shape of the
        // burst.
        EXPECT_EQ(outcomes[i], "Close " + std::to_string(burst.answer))
            << (burst.main_socket ? "main" : "session") << " socket: a Binary frame of " << burst.binary
            << " bytes, then a Close frame of " << burst.close.size() << " bytes, "
            << (burst.cut ? "cut every " + std::to_string(burst.cut) + " bytes" : "in one write");
    }
}

// The client's entry and its queue have separate lives: the entry goes with the connection, while
// a copied sender keeps working for a while. The last wait repeats its send, so several messages
// may be queued before one is refused.
TEST_F(MainSocketTest, ClosingRemovesTheClientWhileAHeldSenderOutlivesIt) {
    auto [socket, client_id] = open_main_socket();
    auto held = state.clients->with([&](auto& clients) { return clients.at(client_id).sender; });
    socket->close();
    EXPECT_TRUE(eventually([&] {
        return state.clients->with([&](auto& clients) { return !clients.contains(client_id); });
    }));
    // The writer goes on for the held sender until a write fails; then sends fail.
    EXPECT_TRUE(eventually([&] { return !held.send(OutgoingMessage::text("finish")); }));
}

using SessionSocketTest = ServerTest;

struct Attached {
    std::unique_ptr<WsClient> socket;
    // The id of the queue that the session held for this socket, which tells it apart from the
    // queue of a later socket. 0 stands for no queue, here and as the default in attach.
    server::QueueId queue = 0;
};

// Gives each test one client with one session. attach opens a session socket and returns once the
// server has connected it to the session, and output shows which queue the session holds at that
// moment.
class SessionSocketFixture : public ServerTest {
protected:
    SessionSocketFixture() {
        // std::tie assigns to the existing members; a structured binding would declare new local
        // variables and leave the members empty.
        std::tie(main_socket, client_id) = open_main_socket();
        session_id = create_session(client_id);
    }

    // Returns a copy of the sender, or nothing while no socket is attached. The copy can be used
    // after the callback, whatever the session holds by then.
    std::optional<server::Sender<OutgoingMessage>> output() {
        return state.sessions->with([&](auto& sessions) { return sessions.at(session_id).output_tx; });
    }

    // Opens a session socket and waits until the session holds a queue other than `previous`.
    Attached attach(server::QueueId previous = 0) {
        // The handshake may finish on the client's side before the session has its new queue.
        // Output sent in between would be lost to the test, hence the wait that follows.
        Attached attached{std::make_unique<WsClient>(endpoint, "/ws/session/" + session_id, std::string(test_token))};
        // EXPECT and not ASSERT, because a fatal assertion can be used only in functions that
        // return void.
        EXPECT_TRUE(eventually([&] {
            auto tx = output();
            attached.queue = tx ? tx->id() : 0;
            return tx && tx->id() != previous;
        }));
        return attached;
    }

    // Held for the length of the test, so that the client stays registered.
    std::unique_ptr<WsClient> main_socket;
    std::string client_id, session_id;
};

// Text and Binary frames reach the terminal's queue as plain bytes, in the order they were sent.
// Empty frames are passed on too, and nothing is changed in line ends, zero bytes or UTF-8 text.
TEST_F(SessionSocketFixture, FramesReachTheInputQueueExactly) {
    Attached attached = attach();
    auto [input_tx, input_rx] = server::unbounded_queue<server::ByteBuffer>();
    state.sessions->with([&](auto& sessions) { sessions.at(session_id).input_tx = std::move(input_tx); });
    struct Row {
        bool text;
        std::string payload;
    };
    const Row rows[] = {
        {true, "ls\r"}, {false, std::string("\x03", 1)}, {true, ""}, {false, std::string("\x00\xff\r\n", 4)},
        {true, "ünïcode\n"}, {false, ""},
    };
    for (const auto& row : rows) {
        if (row.text) attached.socket->send_text(row.payload);
        else attached.socket->send_binary(row.payload);
        // A ping after each frame: if pings were forwarded, the buffers read below would no longer
        // line up with the rows.
        attached.socket->ping();
    }
    for (const auto& row : rows) {
        auto buffer = input_rx.receive_blocking();
        ASSERT_TRUE(buffer);
        EXPECT_EQ(std::string(buffer->begin(), buffer->end()), row.payload);
    }
    // Nothing else (no pings) was forwarded.
    state.sessions->with([&](auto& sessions) { sessions.at(session_id).input_tx.reset(); });
    // With the session's sender reset and the socket closed, nothing is left to feed the queue, so
    // the receive below can end.
    attached.socket->close();
    EXPECT_EQ(input_rx.receive_blocking(), std::nullopt);
}

// Both limits are inclusive: 16777216 bytes for a frame and 67108864 for a message. One byte more
// ends the reader, and no part of the message reaches the queue.
TEST_F(SessionSocketFixture, FramesAndMessagesBeyondTheLimitsEndTheReader) {
    constexpr std::size_t mib = 1024 * 1024;
    struct Row {
        const char* label;
        std::size_t message;
        std::size_t frame;  // 0: the whole message in one frame
        bool forwarded;
    };
    const Row rows[] = {
        {"frame of 16 MiB", 16 * mib, 0, true},
        {"message of 64 MiB in 16 MiB frames", 64 * mib, 16 * mib, true},
        {"frame one byte over 16 MiB", 16 * mib + 1, 0, false},
        {"message one byte over 64 MiB", 64 * mib + 1, 16 * mib, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // attach accepts any queue here, so it relies on the row before having waited until its
        // own socket was detached.
        Attached attached = attach();
        auto [input_tx, input_rx] = server::unbounded_queue<server::ByteBuffer>();
        state.sessions->with([&](auto& sessions) { sessions.at(session_id).input_tx = std::move(input_tx); });
        attached.socket->frame_size(row.frame);
        try {
            attached.socket->send_binary(std::string(row.message, 'x'));
        } catch (const boost::system::system_error&) {
            // The server may stop reading, and close, before the whole message is out.
        }
        if (row.forwarded) {
            // One receive must yield the full size: the frames of a split message are joined
            // before they are passed on.
            EXPECT_EQ(input_rx.receive_blocking()->size(), row.message);
            attached.socket->close();
        } else {
            // Waits until the server has ended the socket, so the checks below do not run while
            // the message is still being read.
            attached.socket->read_end();
        }
        EXPECT_TRUE(eventually([&] { return !output().has_value(); })) << "the socket detached";
        state.sessions->with([&](auto& sessions) { sessions.at(session_id).input_tx.reset(); });
        EXPECT_EQ(input_rx.receive_blocking(), std::nullopt) << "nothing (more) was forwarded";
    }
}

// Messages of both kinds and then a close go into the session's output queue. The close takes its
// place behind them, so the page still gets both before the socket ends.
TEST_F(SessionSocketFixture, OutputReachesTheAttachedSocketAndCloseEndsIt) {
    Attached attached = attach();
    auto tx = *output();
    ASSERT_TRUE(tx.send(OutgoingMessage::binary("out\x01")));
    ASSERT_TRUE(tx.send(OutgoingMessage::text("\x1b[33mSession ended exit code 0\x1b[0m\r\n")));
    ASSERT_TRUE(tx.send(OutgoingMessage::close()));
    const Frame out = attached.socket->read();
    EXPECT_FALSE(out.text);
    EXPECT_EQ(out.payload, "out\x01");
    const Frame line = attached.socket->read();
    EXPECT_TRUE(line.text);
    EXPECT_EQ(line.payload, "\x1b[33mSession ended exit code 0\x1b[0m\r\n");
    // The code `closed` stands for a proper closing handshake; a connection that was merely cut
    // would give a different error.
    EXPECT_EQ(attached.socket->read_end(), websocket::error::closed);
    // The test's own copy `tx` still exists here, so the session must drop its sender without
    // waiting for other copies to go.
    EXPECT_TRUE(eventually([&] { return !output().has_value(); })) << "detaching clears output_tx";
}

// Output is not stored for a page that comes back later: between two sockets the session has no
// output queue at all.
TEST_F(SessionSocketFixture, ANewSocketReceivesOnlyWhatComesAfterIt) {
    Attached first = attach();
    first.socket->close();
    EXPECT_TRUE(eventually([&] { return !output().has_value(); }));
    state.sessions->with([&](auto& sessions) {
        EXPECT_FALSE(sessions.at(session_id).output_tx);  // output now is dropped
    });
    // Can use the default argument because the wait above made sure that the first socket's queue
    // has gone.
    Attached second = attach();
    ASSERT_TRUE(output()->send(OutgoingMessage::binary("later")));
    EXPECT_EQ(second.socket->read().payload, "later");
}

// Two sockets on one session: the newer queue replaces the older one. When the older socket ends,
// its cleanup must not clear a queue that is not its own.
TEST_F(SessionSocketFixture, AnOlderSocketsDetachLeavesTheNewerQueueInPlace) {
    Attached older = attach();
    // Passing the older id makes attach wait for the replacement. Without it, the older queue
    // would satisfy the wait at once.
    Attached newer = attach(older.queue);
    // The older socket's writer has ended; its page closes it, which ends its reader too.
    older.socket->close();
    auto tx = output();
    ASSERT_TRUE(tx);
    // Comparing ids shows that this is the very queue the newer socket brought, and the message
    // below shows that it still delivers.
    EXPECT_EQ(tx->id(), newer.queue);
    ASSERT_TRUE(tx->send(OutgoingMessage::binary("to the newer socket")));
    EXPECT_EQ(newer.socket->read().payload, "to the newer socket");
}

}  // namespace
}  // namespace vemlar::test_support
