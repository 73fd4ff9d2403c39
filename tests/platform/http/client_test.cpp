// The HTTP client against a scripted server on loopback: what reaches the
// handlers, in what order, and where each kind of failure is reported.
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"

namespace vemlar::http {
namespace {

using test_support::HttpServer;
using test_support::Reply;

// What the handlers saw of one transfer.
struct Seen {
    // How the body is cut into pieces is up to the client and the network, so tests compare body()
    // and look at the entries only to see that there are none.
    std::vector<std::string> chunks;
    // Stays empty until the head handler runs, which lets a test tell a head that never arrived
    // from one with default fields.
    std::optional<ResponseHead> head;
    std::string body() const {
        std::string all;
        for (const auto& chunk : chunks) all += chunk;
        return all;
    }
};

// Leaves every other field at its default; callers then set check_url or cancelled on the result.
Request to(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

// Takes the request by value because its URL is overwritten with `url`. Both handlers accept
// everything, so a Stage::handler failure out of here must come from something else in the
// request, such as check_url.
std::expected<ResponseHead, Failure> get(const std::string& url, Seen& seen, Request request = {}) {
    request.url = url;
    return send(
        request,
        [&](const ResponseHead& head) -> std::expected<void, std::string> {
            // Because of this check a Seen serves one transfer only: chunks left from an earlier
            // one would fail it.
            EXPECT_TRUE(seen.chunks.empty()) << "the head comes before the body";
            seen.head = head;
            return {};
        },
        [&](std::string_view chunk) -> std::expected<void, std::string> {
            // Copies the bytes, as the view need not stay valid once the handler has returned.
            seen.chunks.emplace_back(chunk);
            return {};
        });
}

TEST(HttpClient, StreamsTheBodyAfterTheHeadWithItsStatedLength) {
    HttpServer server;
    // The two pieces hold 6 and 5 bytes, which add up to the stated 11.
    server.on("/a.tar.gz", Reply{"200 OK", {"Content-Length: 11", "X-Kind: archive"}, {"hello ", "world"}});
    Seen seen;
    auto head = get(server.origin() + "/a.tar.gz", seen);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->content_length, 11u);
    // Asked for in lower case although the server sent "X-Kind", so the lookup must ignore case.
    // The assertion guards the dereference below.
    ASSERT_NE(head->header("x-kind"), nullptr);
    EXPECT_EQ(*head->header("x-kind"), "archive");
    EXPECT_EQ(seen.body(), "hello world");
    ASSERT_TRUE(seen.head);
    // The handler and the caller of send must be given the same head.
    EXPECT_EQ(seen.head->content_length, 11u);
}

TEST(HttpClient, AChunkedAnswerHasNoStatedLength) {
    HttpServer server;
    // Two chunks of 5 and 3 bytes, then the zero-size chunk that ends the body. The second piece
    // carries both a chunk and the end, and none of the size lines may show up in the body.
    server.on("/c", Reply{"200 OK", {"Transfer-Encoding: chunked"}, {"5\r\nabcde\r\n", "3\r\nfgh\r\n0\r\n\r\n"}});
    Seen seen;
    auto head = get(server.origin() + "/c", seen);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->content_length, std::nullopt);
    EXPECT_EQ(seen.body(), "abcdefgh");
}

TEST(HttpClient, SendsTheRequestsHeadersUserAgentAndMethod) {
    HttpServer server;
    server.on("/doc", Reply{"204 No Content", {}});
    Seen seen;
    Request request;
    request.headers = {{"Accept", "application/json"}};
    request.user_agent = "vemlar-test/1.0";
    auto head = get(server.origin() + "/doc", seen, request);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 204u);
    ASSERT_TRUE(seen.head) << "a response without a body still hands its head over";
    // Asserted, not just expected, because the next line indexes the first request.
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string sent = server.requests()[0];
    EXPECT_TRUE(sent.starts_with("GET /doc HTTP/1.1\r\n")) << sent;
    // The line break in front ties the match to the start of a header line, and the one behind it
    // to the end of the value, so a longer name or value would not pass.
    EXPECT_NE(sent.find("\r\nAccept: application/json\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\r\nUser-Agent: vemlar-test/1.0\r\n"), std::string::npos) << sent;
}

TEST(HttpClient, FollowsRedirectsAndReportsTheFinalResponsesFields) {
    HttpServer server;
    // The redirect has a body and a header of its own, so a leak would show: body() would read
    // "oldnew" and X-Hop would be found.
    server.on("/old", Reply{"302 Found", {"Location: /new", "X-Hop: first", "Content-Length: 3"}, {"old"}});
    server.on("/new", Reply{"200 OK", {"Content-Length: 3"}, {"new"}});
    Seen seen;
    auto head = get(server.origin() + "/old", seen);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->header("X-Hop"), nullptr);
    EXPECT_EQ(seen.body(), "new");
}

TEST(HttpClient, EveryRequestsUrlIsCheckedBeforeItGoesOut) {
    // Two servers give two origins, so the redirect leads away from the one first asked.
    HttpServer server, elsewhere;
    server.on("/old", Reply{"302 Found", {"Location: " + elsewhere.origin() + "/new", "Content-Length: 0"}});
    elsewhere.on("/new", Reply{"200 OK", {"Content-Length: 3"}, {"new"}});
    std::vector<std::string> asked;
    Request request = to(server.origin() + "/old");
    // Records each URL before judging it, so the list also holds the refused one.
    request.check_url = [&](std::string_view url) -> std::expected<void, std::string> {
        asked.emplace_back(url);
        if (url.starts_with(elsewhere.origin())) return std::unexpected("not there");
        return {};
    };
    Seen seen;
    auto head = get(request.url, seen, request);
    ASSERT_FALSE(head);
    // A refusal by check_url counts as a handler's, although it comes before the second request is
    // made.
    EXPECT_EQ(head.error().stage, Stage::handler);
    EXPECT_EQ(head.error().message, "not there");
    EXPECT_EQ(asked, (std::vector<std::string>{server.origin() + "/old", elsewhere.origin() + "/new"}));
    // Shows that the check ran ahead of the request: the second server never received one. The 302
    // head was not handed over either.
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_FALSE(seen.head);
}

TEST(HttpClient, ACancelledTransferStopsWhileTheServerIsSilent) {
    HttpServer server;
    // A shared future can be copied into the server's callback and waited on more than once, which
    // a plain future does not allow.
    std::promise<void> client_done;
    auto done = client_done.get_future().share();
    // The second piece waits until the client has given up.
    Reply stalls{"200 OK", {"Content-Length: 8"}, {"1234", "5678"}};
    stalls.before_piece = [done](std::size_t) { done.wait(); };
    server.on("/stalls", stalls);
    // The request keeps only the address, so the flag has to outlive the call to send.
    std::atomic<bool> cancelled{false};
    Request request = to(server.origin() + "/stalls");
    request.cancelled = &cancelled;
    // Sets the flag but still returns success, so the transfer can end only through the flag and
    // not through a refusal by this handler.
    auto head = send(request, nullptr, [&](std::string_view) -> std::expected<void, std::string> {
        cancelled = true;
        return {};
    });
    // Comes before the assertions, so that a failing one cannot leave the test with the server's
    // callback still waiting.
    client_done.set_value();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().stage, Stage::handler);
    EXPECT_EQ(head.error().message, "cancelled");
}

TEST(HttpClient, EachFailureNamesWhereTheTransferEnded) {
    HttpServer server;
    // States 1000 bytes but has only 11 to send, so the body ends 989 short.
    Reply cut_short{"200 OK", {"Content-Length: 1000"}, {"only a part"}};
    cut_short.cut = true;
    server.on("/cut", cut_short);
    Reply no_body_at_all{"200 OK", {"Content-Length: 1000"}};
    no_body_at_all.cut = true;
    server.on("/missing-body", no_body_at_all);

    Seen cut;
    auto short_body = get(server.origin() + "/cut", cut);
    ASSERT_FALSE(short_body);
    EXPECT_EQ(short_body.error().stage, Stage::body);
    // Bytes that came before the failure have already reached the handler. A caller must not take
    // received chunks as proof of a complete body.
    EXPECT_EQ(cut.body(), "only a part");

    Seen none;
    auto no_body = get(server.origin() + "/missing-body", none);
    ASSERT_FALSE(no_body);
    // Once the head is in, the stage is body, even if not one body byte followed.
    EXPECT_EQ(no_body.error().stage, Stage::body);
    EXPECT_TRUE(none.head) << "the head had arrived";

    // A port nobody listens on: the listener is gone once the server is.
    std::string closed;
    { HttpServer gone; closed = gone.origin(); }
    Seen refused;
    auto no_answer = get(closed + "/x", refused);
    ASSERT_FALSE(no_answer);
    // Without any answer the failure belongs to the request stage. The text is only checked for
    // being there, since its wording is not fixed here.
    EXPECT_EQ(no_answer.error().stage, Stage::request);
    EXPECT_FALSE(no_answer.error().message.empty());
    EXPECT_FALSE(refused.head);
}

TEST(HttpClient, AHandlerThatRefusesStopsTheTransferWithItsOwnText) {
    HttpServer server;
    server.on("/404", Reply{"404 Not Found", {"Content-Length: 9"}, {"not here!"}});
    server.on("/big", Reply{"200 OK", {"Content-Length: 8"}, {"1234", "5678"}});
    std::vector<std::string> chunks;

    // A 404 is no failure to the client itself: the head handler sees the status and decides, and
    // its text becomes the error message unchanged.
    auto refused_head = send(to(server.origin() + "/404"),
                             [](const ResponseHead& head) -> std::expected<void, std::string> {
                                 return std::unexpected("status " + std::to_string(head.status));
                             },
                             [&](std::string_view chunk) -> std::expected<void, std::string> {
                                 chunks.emplace_back(chunk);
                                 return {};
                             });
    ASSERT_FALSE(refused_head);
    EXPECT_EQ(refused_head.error().stage, Stage::handler);
    EXPECT_EQ(refused_head.error().message, "status 404");
    EXPECT_TRUE(chunks.empty()) << "no body after a refused head";

    // With a null head handler the head is accepted unseen and the body handler is the first that
    // can refuse.
    auto refused_chunk = send(to(server.origin() + "/big"), nullptr,
                              [](std::string_view) -> std::expected<void, std::string> {
                                  return std::unexpected(std::string("disk full"));
                              });
    ASSERT_FALSE(refused_chunk);
    EXPECT_EQ(refused_chunk.error().stage, Stage::handler);
    EXPECT_EQ(refused_chunk.error().message, "disk full");
}

TEST(HttpClient, HttpsTrustsTheCertificateStoreNamedBySslCertFile) {
    const auto folder = test_support::make_temp_dir("vemlar-http-tls-");
    auto identity = test_support::TlsIdentity::make(folder);
    HttpServer server(identity);
    server.on("/secure", Reply{"200 OK", {"Content-Length: 6"}, {"sealed"}});

    {
        // The system store does not know a certificate made a moment ago.
        Seen untrusted;
        auto refused = get(server.origin() + "/secure", untrusted);
        ASSERT_FALSE(refused);
        // The refused certificate is reported like a refused connection, as no head could arrive.
        EXPECT_EQ(refused.error().stage, Stage::request);
    }
    {
        // The failed transfer above ran in the same process, so this one succeeds only if the
        // client looks at the variable again instead of keeping the store it loaded first.
        test_support::ScopedVariable store("SSL_CERT_FILE", identity.certificate.string());
        Seen trusted;
        auto head = get(server.origin() + "/secure", trusted);
        ASSERT_TRUE(head) << head.error().message;
        EXPECT_EQ(trusted.body(), "sealed");
    }
    test_support::remove_tree(folder);
}

TEST(HttpStatus, TextsCarryTheStandardPhraseOrTheUnknownMarker) {
    // 299 and 599 lie in valid classes but have no standard phrase, so they get the marker behind
    // the number.
    const std::vector<std::pair<unsigned, std::string>> cases{
        {200, "200 OK"}, {404, "404 Not Found"}, {418, "418 I'm a teapot"},
        {503, "503 Service Unavailable"}, {299, "299 <unknown status code>"}, {599, "599 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text) << status;
}

}  // namespace
}  // namespace vemlar::http
