// The update check and the download against a scripted server on loopback:
// what is asked, when there is an update, and what the handlers see.
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/minisign_tool.hpp"
#include "support/scoped_env.hpp"
#include "updater/updater.hpp"

namespace vemlar::updater {
namespace {

namespace fs = std::filesystem;
using test_support::HttpServer;
using test_support::MinisignKey;
using test_support::Reply;

// googletest builds a new fixture for each test, so the folder, the key and the server start
// fresh. Members are initialised in declaration order: the folder has to come before the key,
// which is made inside it.
struct UpdaterTest : ::testing::Test {
    fs::path folder = test_support::make_temp_dir("vemlar-updater-");
    MinisignKey key = MinisignKey::make(folder);
    HttpServer server;
    const Target target{"linux", "x86_64", "tgz"};

    void TearDown() override { test_support::remove_tree(folder); }

    UpdaterConfig config(std::string version = "0.8.1") {
        UpdaterConfig config;
        // The placeholders are left unfilled here, so the code under test has to expand them. With
        // the default version the request must become "/linux/x86_64/tgz/0.8.1/latest.json", which
        // is what document_path spells out; a wrong expansion misses the registered reply.
        config.endpoints = {server.origin() + "/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}/latest.json"};
        config.pubkey = key.public_base64();
        config.current_version = std::move(version);
        config.target = target;
        return config;
    }
    std::string document_path(std::string version = "0.8.1") { return "/linux/x86_64/tgz/" + version + "/latest.json"; }
    // The version argument is the installed one that appears in the request path, not the one the
    // document offers. Loops register the same path again and count on the newest reply being
    // served.
    void serve_document(const std::string& body, std::string version = "0.8.1") {
        server.on(document_path(std::move(version)), Reply{"200 OK", {"Content-Type: application/json"}, {body}});
    }
    // A release of `version` for this target whose package is `bytes`, signed with `signer`.
    std::string release(const std::string& version, const std::string& bytes, const MinisignKey& signer) {
        // The signer works on a file, so the bytes have to be on disk before sign is called. A
        // later release overwrites the same file.
        test_support::write_file(folder / "package", bytes);
        const std::string signature = test_support::base64(signer.sign(folder / "package"));
        // The platform key joins the three parts of the fixture's target, "linux", "x86_64" and
        // "tgz", with dashes. Changing the target means changing this key and document_path too.
        return nlohmann::json{{"version", version},
                              {"platforms",
                               {{"linux-x86_64-tgz", {{"url", server.origin() + "/package"}, {"signature", signature}}}}}}
            .dump();
    }
    // The ASSERT macros need a function returning void, so failures are recorded with EXPECT. An
    // empty result can mean "no update" or a failed check, but a failed check has already marked
    // the test as failed.
    std::optional<Update> checked(UpdaterConfig settings) {
        auto updater = Updater::make(std::move(settings));
        EXPECT_TRUE(updater) << updater.error();
        auto update = updater->check();
        EXPECT_TRUE(update) << update.error();
        return update ? std::move(*update) : std::nullopt;
    }
};

// Each case spoils one field of a configuration that otherwise works, so the error can come from
// that field alone. The text "hello" is encoded properly and so gets past the base64 step, then is
// refused for its line count.
TEST_F(UpdaterTest, IsMadeOnlyFromAWorkingConfiguration) {
    struct Case {
        std::string name;
        std::function<void(UpdaterConfig&)> change;
        std::string error_part;
    } cases[] = {
        {"no endpoint", [](UpdaterConfig& c) { c.endpoints.clear(); }, "no endpoint"},
        {"a key that is not base64", [](UpdaterConfig& c) { c.pubkey = "!!"; }, "not valid base64"},
        {"a key that is not a key file", [](UpdaterConfig& c) { c.pubkey = test_support::base64("hello"); }, "1 lines"},
        {"a version that does not parse", [](UpdaterConfig& c) { c.current_version = "0.8"; }, "invalid version"},
    };
    for (const auto& c : cases) {
        auto settings = config();
        c.change(settings);
        auto updater = Updater::make(settings);
        ASSERT_FALSE(updater) << c.name;
        EXPECT_NE(updater.error().find(c.error_part), std::string::npos) << c.name << ": " << updater.error();
    }
    auto from_settings = config_from_settings({{"endpoints", {"https://h/latest.json"}}, {"pubkey", key.public_base64()}},
                                              "0.8.1", target);
    ASSERT_TRUE(from_settings) << from_settings.error();
    EXPECT_TRUE(Updater::make(*from_settings));
    // Settings without endpoints and settings that are null are both refused already at this step,
    // before an Updater is made.
    EXPECT_FALSE(config_from_settings({{"pubkey", "x"}}, "0.8.1", target));
    EXPECT_FALSE(config_from_settings(nullptr, "0.8.1", target));
}

TEST_F(UpdaterTest, FindsANewerReleaseOnlyAndAsksForJson) {
    // The installed version is 0.8.1. A pre-release of a higher version counts as newer, while
    // 0.8.1-rc.1 sorts before 0.8.1. Build metadata counts as well: 0.8.1+2 is offered over plain
    // 0.8.1, although semantic versioning gives the two equal precedence.
    struct Case {
        std::string version;
        bool update;
    } cases[] = {{"0.8.2", true}, {"0.9.0-beta.1", true}, {"0.8.1+2", true},
                 {"0.8.1", false}, {"0.8.1-rc.1", false}, {"0.8.0", false}};
    for (const auto& c : cases) {
        serve_document(release(c.version, "p", key));
        auto update = checked(config());
        EXPECT_EQ(update.has_value(), c.update) << c.version;
        if (update) {
            EXPECT_EQ(update->version, c.version);
            EXPECT_EQ(update->download_url, server.origin() + "/package");
        }
    }
    // No package is downloaded in the loop, so the last request is the check made for the final
    // case.
    const auto head = server.requests().back();
    EXPECT_NE(head.find("GET " + document_path() + " HTTP/1.1"), std::string::npos) << head;
    EXPECT_NE(head.find("Accept: application/json\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("User-Agent: vemlar-desktop-updater/0.8.1\r\n"), std::string::npos) << head;

    auto own_accept = config();
    // The lower-case name shows that a configured header replaces the default whatever its case:
    // the line goes out as written and the JSON default is gone. The update itself does not matter
    // here, so the result is dropped.
    own_accept.headers = {{"accept", "text/plain"}};
    checked(own_accept);
    const auto again = server.requests().back();
    EXPECT_NE(again.find("accept: text/plain\r\n"), std::string::npos) << again;
    EXPECT_EQ(again.find("application/json"), std::string::npos) << again;
}

TEST_F(UpdaterTest, NoContentMeansNoUpdateAndOtherFailuresFailTheCheck) {
    server.on(document_path(), Reply{"204 No Content", {}});
    EXPECT_FALSE(checked(config()));

    // A 404 is an error here, unlike the 204 above. The last document offers 0.1.0, older than the
    // installed version, yet the check fails instead of reporting no update: a missing package is
    // reported even when the version would not be wanted.
    struct Case {
        std::string name;
        Reply reply;
        std::string error_part;
    } cases[] = {
        {"a server error", Reply{"500 Internal Server Error", {"Content-Length: 0"}}, "500 Internal Server Error"},
        {"not found", Reply{"404 Not Found", {"Content-Length: 0"}}, "404 Not Found"},
        {"an unreadable document", Reply{"200 OK", {}, {"<html>"}}, "not valid JSON"},
        {"no package for this build",
         Reply{"200 OK", {}, {R"({"version":"0.1.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"}},
         "no package for this build"},
    };
    for (const auto& c : cases) {
        server.on(document_path(), c.reply);
        auto updater = Updater::make(config());
        ASSERT_TRUE(updater);
        auto update = updater->check();
        ASSERT_FALSE(update) << c.name;
        EXPECT_NE(update.error().find(c.error_part), std::string::npos) << c.name << ": " << update.error();
    }
    auto unreachable = config();
    unreachable.endpoints = {"http://127.0.0.1:1/latest.json"};
    EXPECT_FALSE(Updater::make(unreachable)->check());
}

TEST_F(UpdaterTest, DownloadsInChunksThenEndsThenVerifies) {
    const std::string bytes(300000, 'x');
    serve_document(release("0.9.0", bytes, key));
    server.on("/package", Reply{"200 OK", {"Content-Length: 300000"}, {bytes}});
    auto update = checked(config());
    ASSERT_TRUE(update);

    std::vector<std::string> seen;
    std::size_t received = 0;
    auto package = update->download(
        [&](std::size_t length, std::optional<std::uint64_t> total) {
            received += length;
            EXPECT_EQ(total, 300000u);
            // Repeated chunks are folded into one entry, so the test does not depend on how the
            // body is split up. A chunk arriving after the end would still show, as "chunk",
            // "end", "chunk".
            if (seen.empty() || seen.back() != "chunk") seen.push_back("chunk");
        },
        [&] { seen.push_back("end"); });
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(*package, bytes);
    EXPECT_EQ(received, bytes.size());
    EXPECT_EQ(seen, (std::vector<std::string>{"chunk", "end"}));
    const auto head = server.requests().back();
    EXPECT_NE(head.find("Accept: application/octet-stream\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("User-Agent: vemlar-desktop-updater/0.8.1\r\n"), std::string::npos) << head;
}

TEST_F(UpdaterTest, DownloadFailuresSayWhereTheyStopped) {
    const MinisignKey other = MinisignKey::make(folder, "other");
    struct Case {
        std::string name;
        Reply reply;
        const MinisignKey* signer;
        // Tells whether the end handler must have run. A bad status or a short body stops before
        // it; a signature is judged once the whole body is in, so those failures come after it.
        bool ends;
        std::string error;
    } cases[] = {
        {"404", Reply{"404 Not Found", {"Content-Length: 0"}}, &key, false,
         "Download request failed with status: 404 Not Found"},
        {"a body cut short", Reply{"200 OK", {"Content-Length: 100"}, {"0123456789"}}, &key, false,
         "Failed to download the update"},
        {"another key", Reply{"200 OK", {"Content-Length: 7"}, {"package"}}, &other, true, "signed with key"},
        {"a changed package", Reply{"200 OK", {"Content-Length: 7"}, {"pockage"}}, &key, true, "does not match"},
    };
    for (auto& c : cases) {
        c.reply.cut = c.name == "a body cut short";
        // The signed bytes are "package" in all the cases. "pockage" has the same length and comes
        // with a signature by the right key, so neither the length nor the key can explain the
        // failure, only the content.
        serve_document(release("0.9.0", "package", *c.signer));
        server.on("/package", c.reply);
        auto update = checked(config());
        ASSERT_TRUE(update);
        bool ended = false;
        // A null chunk handler is allowed; the end handler is still called.
        auto package = update->download(nullptr, [&] { ended = true; });
        ASSERT_FALSE(package) << c.name;
        EXPECT_NE(package.error().find(c.error), std::string::npos) << c.name << ": " << package.error();
        EXPECT_EQ(ended, c.ends) << c.name;
    }
}

}  // namespace
}  // namespace vemlar::updater
