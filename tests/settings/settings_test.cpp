/*
 * Exercises the settings functions against a real file on disk: where it lies, how its bytes are
 * read, and what a change writes back. The tests put raw bytes in place, call load_settings or
 * set_setting with the fixture's app handle, and compare the parsed value or the exact bytes left
 * behind. Reading turns a missing or unparsable file into an empty object, while a failed change
 * returns the system's error text. The later tests cover failed writes, leftover temporary files
 * and several threads writing at once.
 */
#include "settings/settings.hpp"

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/recording_app.hpp"
#include "support/scoped_home.hpp"

using namespace vemlar;
using nlohmann::json;

namespace {

// GoogleTest builds a new fixture for each test, so file and home start afresh every time. Members
// initialise in declaration order, and file is computed from home, so home has to stay above it.
class SettingsStore : public ::testing::Test {
protected:
    test_support::ScopedHome home;
    desktop::AppHandle app = test_support::recording_handle();
    std::filesystem::path file = home.data_home() / "com.pellumar.vemlar-desktop" / "settings.json";

    // Creates the folder first, because an ofstream does not make missing parent folders. Opening
    // truncates, so a second call within one test replaces the earlier bytes completely.
    void store(std::string_view bytes) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    // Returns the raw bytes without parsing, so layout and key order can be compared too. A file
    // that cannot be opened gives "".
    std::string stored() {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

}  // namespace

TEST_F(SettingsStore, LivesInTheIdentifierFolderOfTheUserDataFolder) {
    // The lookup is peeled back one variable at a time: XDG_DATA_HOME first, then .local/share
    // below the home folder, and with HOME gone as well, the exception.
    EXPECT_EQ(settings::settings_path(app), file);
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(settings::settings_path(app), home.root() / ".local/share/com.pellumar.vemlar-desktop/settings.json");
    ::unsetenv("HOME");
    EXPECT_THROW(settings::settings_path(app), settings::NoAppDataDir);
}

TEST_F(SettingsStore, MissingFileReadsAsEmptyObject) {
    EXPECT_EQ(settings::load_settings(app), json::object());
}

TEST_F(SettingsStore, WhatCannotBeReadAsJsonReadsAsEmptyObject) {
    // The last two cases need explicit lengths, since a string_view made from a plain literal
    // stops at the first NUL: 21 characters of JSON plus the NUL make 22, and four more bytes make
    // 26. nlohmann's parser by itself skips a leading byte order mark and takes a NUL as the end
    // of input, so these cases demand stricter reading than its defaults.
    for (std::string_view bytes : {std::string_view("\xEF\xBB\xBF{\"staging_mode\":true}"),
                                   std::string_view("{\"staging_mode\":true"), std::string_view("{} {}"),
                                   std::string_view("{\"a\":\"\xff\"}"), std::string_view(""),
                                   std::string_view("{\"a\":1} // note"),
                                   std::string_view("{\"staging_mode\":true}\0", 22),
                                   std::string_view("{\"staging_mode\":true}\0{\"x\"", 26)}) {
        store(bytes);
        EXPECT_EQ(settings::load_settings(app), json::object()) << bytes;
    }
}

TEST_F(SettingsStore, AnyJsonValueIsReadAsItIs) {
    // Neither the top-level type nor the types of members are checked or converted on loading:
    // "true" in quotes stays a string and the number 3 stays a number, so callers must test types
    // themselves.
    struct Case { std::string_view bytes; json want; } cases[] = {
        {"[1,2]", json::array({1, 2})},
        {"null", nullptr},
        {" 7 \n", 7},
        {"\"text\"", "text"},
        {"{\"staging_mode\":\"true\",\"wsl_distro\":3}", json{{"staging_mode", "true"}, {"wsl_distro", 3}}},
    };
    for (const auto& c : cases) {
        store(c.bytes);
        EXPECT_EQ(settings::load_settings(app), c.want) << c.bytes;
    }
}

TEST_F(SettingsStore, FirstChangeCreatesTheFolderAndAFileWithOnlyThatKey) {
    ASSERT_TRUE(settings::set_setting(app, "wsl_distro", "Debian"));
    EXPECT_EQ(stored(), "{\n  \"wsl_distro\": \"Debian\"\n}");
}

TEST_F(SettingsStore, ChangesKeepOtherMembersInKeyOrder) {
    store("{\"zeta\":{\"b\":[1,{}],\"a\":[]},\"staging_mode\":true,\"Alpha\":null}");
    ASSERT_TRUE(settings::set_setting(app, "wsl_distro", "Ubuntu"));
    // Members come back sorted by byte value, so "Alpha" precedes the lowercase names, and nested
    // objects are sorted as well. Arrays keep their order, empty containers stay on one line, and
    // no newline ends the file.
    EXPECT_EQ(stored(),
              "{\n  \"Alpha\": null,\n  \"staging_mode\": true,\n  \"wsl_distro\": \"Ubuntu\",\n"
              "  \"zeta\": {\n    \"a\": [],\n    \"b\": [\n      1,\n      {}\n    ]\n  }\n}");
}

TEST_F(SettingsStore, BothKeysGiveFourLines) {
    store("{\"staging_mode\": true}");
    ASSERT_TRUE(settings::set_setting(app, "wsl_distro", "Ubuntu"));
    EXPECT_EQ(stored(), "{\n  \"staging_mode\": true,\n  \"wsl_distro\": \"Ubuntu\"\n}");
    ASSERT_TRUE(settings::set_setting(app, "staging_mode", false));
    EXPECT_EQ(stored(), "{\n  \"staging_mode\": false,\n  \"wsl_distro\": \"Ubuntu\"\n}");
}

TEST_F(SettingsStore, NonObjectDocumentsAreReplaced) {
    // The first five are valid JSON that cannot hold a key, and the last does not parse. All end
    // the same way: a new object with just the changed key.
    for (std::string_view bytes : {"[1]", "null", "3", "\"x\"", "true", "{broken"}) {
        store(bytes);
        ASSERT_TRUE(settings::set_setting(app, "staging_mode", true)) << bytes;
        EXPECT_EQ(stored(), "{\n  \"staging_mode\": true\n}") << bytes;
    }
}

TEST_F(SettingsStore, FailuresCarryTheSystemTextAndLeaveTheFileAlone) {
    // A file stands where a folder must be made: the text is the one the
    // system gave for the folder it was asked to make.
    struct Case { std::filesystem::path blocker; const char* error; } cases[] = {
        {file.parent_path(), "File exists (os error 17)"},
        {home.data_home(), "Not a directory (os error 20)"},
    };
    // With a file at the settings folder's own path, making that folder gives error 17. With the
    // file one level higher, the path runs through a non-folder, which gives error 20.
    for (const auto& c : cases) {
        std::filesystem::remove_all(home.data_home());
        std::filesystem::create_directories(c.blocker.parent_path());
        std::ofstream(c.blocker) << "not a folder";
        auto result = settings::set_setting(app, "staging_mode", true);
        ASSERT_FALSE(result) << c.blocker;
        EXPECT_EQ(result.error(), c.error) << c.blocker;
        EXPECT_TRUE(std::filesystem::is_regular_file(c.blocker)) << c.blocker;
    }

    // The file's place is taken by a folder: the write fails.
    std::filesystem::remove_all(home.data_home());
    // Passing the file's own path makes settings.json itself a folder.
    std::filesystem::create_directories(file);
    auto result = settings::set_setting(app, "staging_mode", true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Is a directory (os error 21)");
    // The one entry counted is that settings.json folder, so anything more would be a leftover
    // from the failed write.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1)
        << "no temporary file is left behind";
}

TEST_F(SettingsStore, TheNextWriteRemovesTemporaryFilesLeftByEarlierProcesses) {
    // Yields a process id that no longer runs: the child ends at once, and waitpid reaps it so
    // that it does not linger as a zombie. _exit skips the exit handlers and buffered output
    // copied from the parent.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone), own = std::to_string(::getpid()),
                      running = std::to_string(::getppid());
    const std::vector<std::string> removed = {
        "settings.json." + dead + ".0.tmp",
        "settings.json." + dead + ".17.tmp",
        // This process serialises its own writes: a file with its id is an earlier process's.
        "settings.json." + own + ".99.tmp",
    };
    const std::vector<std::string> kept = {
        "settings.json." + running + ".3.tmp",  // a running process may be about to rename it
        "settings.json.tmp", "settings.json." + dead + ".tmp", "settings.json." + dead + ".x.tmp",
        "settings.json.." + dead + ".0.tmp", "settings.json." + dead + ".0.tmp.bak", "settings.json." + dead + ".0.tmpx",
        "other.json." + dead + ".0.tmp", "notes.txt",
    };
    std::filesystem::create_directories(file.parent_path());
    for (const auto& name : removed) std::ofstream(file.parent_path() / name) << "{";
    for (const auto& name : kept) std::ofstream(file.parent_path() / name) << "{";
    // The name matches the removable pattern, but it is a folder, and the cleanup is expected to
    // leave it in place.
    std::filesystem::create_directory(file.parent_path() / ("settings.json." + dead + ".1.tmp"));

    ASSERT_TRUE(settings::set_setting(app, "staging_mode", true));
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        left.insert(entry.path().filename().string());
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert({"settings.json", "settings.json." + dead + ".1.tmp"});
    EXPECT_EQ(left, expected);
    EXPECT_EQ(stored(), "{\n  \"staging_mode\": true\n}");
}

TEST_F(SettingsStore, ConcurrentChangesLoseNothing) {
    // Each change reads, alters and rewrites the whole file, so 8 × 25 = 200 overlapping changes
    // would drop keys if they were not serialised.
    constexpr int writers = 8, rounds = 25;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int r = 0; r < rounds; ++r) {
                ASSERT_TRUE(settings::set_setting(app, "key" + std::to_string(w), r));
                // A reader never meets a half-written file.
                EXPECT_TRUE(settings::load_settings(app).is_object());
                // This thread's own key is already stored, and unparsable bytes load as an empty
                // object, so an empty result would reveal a partial read or a lost key.
                EXPECT_FALSE(settings::load_settings(app).empty());
            }
        });
    for (auto& t : threads) t.join();
    const json doc = settings::load_settings(app);
    ASSERT_EQ(doc.size(), std::size_t(writers));
    // Every thread counts r from 0 to 24 under its own key, so 24 must be the last value; a
    // smaller one means an older document overwrote a newer one.
    for (int w = 0; w < writers; ++w) EXPECT_EQ(doc.at("key" + std::to_string(w)), rounds - 1);
}
