// The HTTP client plugin through the headless backend: the fetch scope the
// application ships, and fetches on loopback from the worker thread to the page.
#include <chrono>

#include <sodium.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/access_tables.hpp"
#include "context/deployment.hpp"
#include "context/ports.hpp"
#include "desktop/headless.hpp"
#include "desktop/plugins/http/http.hpp"
#include "support/http_server.hpp"

using namespace vemlar;
using namespace vemlar::desktop;
using nlohmann::json;
using test_support::HttpServer;
using test_support::Reply;

namespace {

const std::string DASHBOARD_PAGE = std::string(PRODUCTION_DASHBOARD_URL) + "/app";

std::string base64(std::string_view bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
}

std::string unbase64(const std::string& text) {
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                                nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes.resize(length);
    return bytes;
}

// The application with the access tables it ships, or with `tables` when given.
struct Fetching : ::testing::Test {
    AccessTables tables = *context::build_access_tables({PRODUCTION_DASHBOARD_URL, STAGING_DASHBOARD_URL});
    std::shared_ptr<HeadlessApp> app;

    void SetUp() override {
        AppConfig config;
        config.identifier = "com.example.http";
        config.access = &tables;
        app = HeadlessApp::build(Builder(), config);
    }
    void TearDown() override { app->shutdown(); }

    // Only this scope, for the fetch from the dashboard page.
    void scope_to(std::vector<std::string> allow) {
        auto& scope = tables.scopes_by_id.at(*tables.granted.at("plugin:http|fetch").front().scope_ref);
        scope.allow.clear();
        for (auto& url : allow) scope.allow.push_back({{"url", url}});
    }

    Settlement call(std::string command, json args, const std::string& page = DASHBOARD_PAGE) {
        auto settled = app->invoke("main", page, std::move(command), std::move(args));
        EXPECT_EQ(settled.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the call never settled";
        return settled.get();
    }
    Settlement fetch(const std::string& url, json extra = json::object()) {
        extra["url"] = url;
        return call("plugin:http|fetch", extra);
    }
    // fetch, then fetch_send: the response head, or the rejection.
    Settlement send(const std::string& url, json extra = json::object()) {
        auto made = fetch(url, std::move(extra));
        if (!made.ok) return made;
        return call("plugin:http|fetch_send", {{"rid", made.value}});
    }
    // Reads the body to its end; every chunk holds at most what the plugin buffers.
    std::string body(const json& head, std::size_t* chunks = nullptr) {
        std::string all;
        for (;;) {
            auto read = call("plugin:http|fetch_read_body", {{"rid", head["rid"]}});
            EXPECT_TRUE(read.ok) << read.value;
            if (!read.ok || read.value["end"] == true) return all;
            auto bytes = unbase64(read.value["chunk"]);
            EXPECT_LE(bytes.size(), http_plugin::BODY_BUFFER_LIMIT + 64 * 1024);
            if (chunks && !bytes.empty()) ++*chunks;
            all += bytes;
        }
    }
};

}  // namespace

TEST_F(Fetching, TheShippedScopeAllowsOnlyTheLocalServersCandidatePorts) {
    for (auto port : context::DESKTOP_PORT_CANDIDATES)
        for (std::string rest : {"", "/", "/session", "/a/b/c.json", "/x?y=1&z=2", "/#top", "/p?q=1#f", "?only=query"}) {
            const std::string url = fmt::format("http://localhost:{}{}", port, rest);
            auto made = fetch(url);
            EXPECT_TRUE(made.ok && made.value.is_number()) << url << ": " << made.value;
        }
    for (std::string url : {"http://localhost:51049/", "http://localhost:51055/session", "http://localhost/",
                            "http://localhost:8080/", "https://localhost:51050/", "http://127.0.0.1:51050/",
                            "http://[::1]:51050/", "http://localhost.:51050/", "ws://localhost:51050/",
                            "http://localhost:51050@elsewhere.invalid/", "http://elsewhere.invalid/?localhost:51050",
                            "not a url"}) {
        auto made = fetch(url);
        EXPECT_FALSE(made.ok) << url;
        EXPECT_EQ(made.value, "url not allowed on the configured scope: " + url);
    }
}

TEST_F(Fetching, OnlyTheGrantedHttpCommandsRun) {
    // The body commands carry no scope: a missing request is what they report.
    EXPECT_EQ(call("plugin:http|fetch_send", {{"rid", 999}}).value, "no fetch request with id 999");
    EXPECT_EQ(call("plugin:http|fetch_read_body", {{"rid", 999}}).value, "no fetch request with id 999");
    for (std::string key : {"plugin:http|fetch_cancel", "plugin:http|fetch_cancel_body"})
        EXPECT_EQ(call(key, {{"rid", 1}}).value, fmt::format("Command {} not allowed by ACL", key));
    // Another origin in the main window, or another window, gets nothing.
    EXPECT_EQ(call("plugin:http|fetch", {{"url", "http://localhost:51050/"}}, "https://elsewhere.invalid/").value,
              "Command plugin:http|fetch not allowed by ACL");
}

TEST_F(Fetching, ARefusedFetchSendsNothing) {
    HttpServer allowed, refused;
    allowed.on("/", Reply("200 OK", {"Content-Length: 2"}, {"ok"}));
    refused.on("/", Reply("200 OK", {"Content-Length: 2"}, {"no"}));
    scope_to({fmt::format("http://localhost:{}/**", allowed.port())});
    const std::string refused_url = fmt::format("http://localhost:{}/", refused.port());
    EXPECT_EQ(send(refused_url).value, "url not allowed on the configured scope: " + refused_url);
    // A redirect out of the scope is refused before its request goes out.
    allowed.on("/away", Reply("302 Found", {"Location: " + refused_url, "Content-Length: 0"}));
    EXPECT_EQ(send(fmt::format("http://localhost:{}/away", allowed.port())).value,
              "url not allowed on the configured scope: " + refused_url);
    // A fetch that is allowed goes through after them, so theirs would have come first.
    auto head = send(fmt::format("http://localhost:{}/", allowed.port()));
    ASSERT_TRUE(head.ok) << head.value;
    EXPECT_EQ(body(head.value), "ok");
    EXPECT_TRUE(refused.requests().empty());
    EXPECT_EQ(allowed.requests().size(), 2u);
}

TEST_F(Fetching, TheRequestGoesOutAsThePageMadeItAndTheResponseComesBack) {
    HttpServer server;
    server.on("/session?x=1", Reply("201 Created", {"Content-Type: application/json", "X-Twice: a", "X-Twice: b",
                                                "Content-Length: 17"},
                                {R"({"sessionId":"s"})"}));
    server.on("/empty", Reply("204 No Content", {}));
    scope_to({fmt::format("http://localhost:{}/**", server.port())});
    const std::string url = fmt::format("http://localhost:{}/session?x=1", server.port());
    auto head = send(url, {{"method", "POST"},
                           {"headers", json::array({json::array({"authorization", "Q7wErTy8"}),
                                        json::array({"content-type", "application/json"})})},
                           {"body", base64(R"({"clientId":"c"})")}});
    ASSERT_TRUE(head.ok) << head.value;
    EXPECT_EQ(head.value["status"], 201);
    EXPECT_EQ(head.value["statusText"], "Created");
    EXPECT_EQ(head.value["url"], url);
    EXPECT_EQ(head.value["headers"], json::array({json::array({"Connection", "close"}),
                                                  json::array({"Content-Type", "application/json"}),
                                                  json::array({"X-Twice", "a"}), json::array({"X-Twice", "b"}),
                                                  json::array({"Content-Length", "17"})}));
    EXPECT_EQ(body(head.value), R"({"sessionId":"s"})");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests()[0];
    EXPECT_TRUE(request.starts_with("POST /session?x=1 HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nauthorization: Q7wErTy8\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nContent-Length: 16\r\n"), std::string::npos) << request;
    // Read to its end, the request is gone.
    EXPECT_EQ(call("plugin:http|fetch_read_body", {{"rid", head.value["rid"]}}).value,
              fmt::format("no fetch request with id {}", head.value["rid"].get<int>()));

    auto empty = send(fmt::format("http://localhost:{}/empty", server.port()));
    ASSERT_TRUE(empty.ok) << empty.value;
    EXPECT_EQ(empty.value["status"], 204);
    EXPECT_EQ(body(empty.value), "");
}

TEST_F(Fetching, ALargeBodyStreamsInBoundedPiecesAndAFailureReachesThePage) {
    HttpServer server;
    std::string big;
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += fmt::format("{:08}\n", i);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < big.size(); at += 100000) pieces.push_back(big.substr(at, 100000));
    server.on("/big", Reply("200 OK", {fmt::format("Content-Length: {}", big.size())}, pieces));
    Reply cut("200 OK", {"Content-Length: 100"}, {"only part"});
    cut.cut = true;
    server.on("/cut", cut);
    scope_to({fmt::format("http://localhost:{}/**", server.port())});

    auto head = send(fmt::format("http://localhost:{}/big", server.port()));
    ASSERT_TRUE(head.ok) << head.value;
    std::size_t chunks = 0;
    EXPECT_EQ(body(head.value, &chunks), big);
    EXPECT_GE(chunks, big.size() / (http_plugin::BODY_BUFFER_LIMIT + 64 * 1024));

    auto cut_head = send(fmt::format("http://localhost:{}/cut", server.port()));
    ASSERT_TRUE(cut_head.ok) << cut_head.value;
    Settlement read;
    do read = call("plugin:http|fetch_read_body", {{"rid", cut_head.value["rid"]}});
    while (read.ok && read.value["end"] == false);
    EXPECT_FALSE(read.ok) << "a body that ends short is a failure, not an end";

    // Nothing listens: the send itself is rejected with the cause.
    HttpServer* gone = new HttpServer();
    const auto port = gone->port();
    delete gone;
    scope_to({fmt::format("http://localhost:{}/**", port)});
    auto refused = send(fmt::format("http://localhost:{}/", port));
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.value.get<std::string>().find("onnect"), std::string::npos) << refused.value;
}

TEST_F(Fetching, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
    scope_to({"http://localhost:51050/**"});
    const std::string url = "http://localhost:51050/";
    EXPECT_EQ(fetch(url, {{"method", "GET /x HTTP/1.1\r\nX:"}}).value, "invalid HTTP method: GET /x HTTP/1.1\r\nX:");
    EXPECT_EQ(fetch(url, {{"headers", json::array({json::array({"x-a", "1\r\nInjected: 1"})})}}).value, "invalid header: x-a");
    EXPECT_EQ(fetch(url, {{"headers", json::array({json::array({"bad name", "1"})})}}).value, "invalid header: bad name");
    EXPECT_FALSE(fetch(url, {{"body", "not base64!"}}).ok);
    EXPECT_FALSE(fetch(url, {{"headers", "x"}}).ok);
    EXPECT_EQ(call("plugin:http|fetch", json::object()).value,
              "invalid args `url` for command `plugin:http|fetch`: missing required key url");
}

TEST_F(Fetching, AnUnreadBodyEndsWithTheApplication) {
    auto server = std::make_unique<HttpServer>();
    // Far more than the plugin and both sockets buffer: the server blocks in a write.
    std::vector<std::string> pieces(48, std::string(1024 * 1024, 'x'));
    server->on("/", Reply("200 OK", {fmt::format("Content-Length: {}", 48 * 1024 * 1024)}, pieces));
    scope_to({fmt::format("http://localhost:{}/**", server->port())});
    auto head = send(fmt::format("http://localhost:{}/", server->port()));
    ASSERT_TRUE(head.ok) << head.value;
    app->shutdown();
    // The server's connection thread ends only once the client has hung up.
    server.reset();
}
