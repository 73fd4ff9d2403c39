// A terminal run whose page speaks HTTP/2 only: both sockets by extended CONNECT
// and every route on the same connection.
#include <gtest/gtest.h>

#include "command_support.hpp"

namespace vemlar::test_support {
namespace {

using nlohmann::json;

TEST_F(CommandRunTest, ATerminalRunOverOneHttp2Connection) {
    H2Connection h2(endpoint);
    auto main = accepted(h2.connect_websocket("/ws", test_token));
    const std::string client_id = json::parse(main->read().payload).at("data").at("clientId");
    const Response made =
        h2.send(make_request(http::verb::post, "/session", json_auth(), json{{"clientId", client_id}}.dump()));
    ASSERT_EQ(made.result(), http::status::ok) << made.body();
    const std::string session_id = json::parse(made.body()).at("sessionId");
    auto terminal = accepted(h2.connect_websocket("/ws/session/" + session_id, test_token));
    // The handshake may be answered before the server has put this socket's queue into the
    // session, so the test polls until output_tx is set. Starting the run earlier could lose its
    // first output.
    ASSERT_TRUE(eventually([&] {
        return state.sessions->with([&](auto& sessions) { return sessions.at(session_id).output_tx.has_value(); });
    }));

    const Response started =
        h2.send(make_request(http::verb::post, "/terminal/" + session_id + "/start", json_auth(), "{}"));
    ASSERT_EQ(started.result(), http::status::no_content) << started.body();
    const Response resized = h2.send(make_request(http::verb::post, "/resize/" + session_id, json_auth(),
                                                  json{{"cols", 100}, {"rows", 30}}.dump()));
    ASSERT_EQ(resized.result(), http::status::no_content);
    // The resize answer does not prove that the terminal already has the new size, so the shell
    // itself loops until it does. stty prints rows before columns, hence '30 100' for cols 100 and
    // rows 30. The terminal echoes typed keys, but the echo holds one-$((1+1)), so "one-2" can
    // come only from the shell's own output.
    terminal->send_binary("while [ \"$(stty size)\" != '30 100' ]; do :; done; echo one-$((1+1)) $(stty size)\n");
    terminal->send_text("exit 3\n");

    std::string output;
    std::vector<std::string> texts;
    boost::system::error_code end;
    for (;;) {
        try {
            const Frame frame = terminal->read();
            if (frame.text) texts.push_back(frame.payload);
            else output += frame.payload;
        } catch (const boost::system::system_error& error) {
            // The loop ends when a read throws. The code is kept because a proper close must be
            // told apart from a broken stream.
            end = error.code();
            break;
        }
    }
    EXPECT_NE(output.find("one-2 30 100\r\n"), std::string::npos) << output;
    EXPECT_EQ(texts, std::vector<std::string>{end_line_1});
    EXPECT_EQ(end, websocket::error::closed);
    // Exit code 3 gives success false, and a terminal run reports no file, so data is empty.
    EXPECT_EQ(main->read().payload,
              R"({"data":{},"key":"finish:)" + session_id + R"(","success":false})");
    EXPECT_TRUE(eventually([&] { return tmp.run_dirs().empty(); }));
}

}  // namespace
}  // namespace vemlar::test_support
