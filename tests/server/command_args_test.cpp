/*
 * Checks how a tool command and its JSON body become an argument list plus a configuration file,
 * and how host paths are rewritten for use inside a distribution. The tests of
 * prepare_command_args first redirect the temporary directory with ScopedTemp, then look at the
 * returned arguments and at what was left on disk. The path tests are plain tables of input and
 * expected text that touch no files. Failures are compared by their full message, so rewording an
 * error means changing the tables.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "server/command_args.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_home.hpp"

namespace vemlar::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Points the system's temporary directory at a folder of the test's own.
class ScopedTemp {
public:
    ScopedTemp() { fs::create_directories(dir_); }
    const fs::path& dir() const { return dir_; }
    // The order of a directory listing is unspecified, so callers compare the result when at most
    // one entry is expected, or else just count.
    std::vector<fs::path> entries() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path());
        return out;
    }

private:
    // The order of these three members matters: the folder is derived from the home, and the
    // variable from the folder. Moving one up would read a member that is not yet initialised.
    test_support::ScopedHome home_;
    fs::path dir_ = home_.root() / "tmp";
    test_support::ScopedVariable tmpdir_{"TMPDIR", dir_.string()};
};

using test_support::read_file;

// "{file}" in an expected argument list stands for the configuration file's
// path as the distributions see it: under "/mnt", like a Windows drive.
std::vector<std::string> with_file(std::vector<std::string> args, const fs::path& file) {
    // Just an argument that is exactly "{file}" is replaced. A file /h/tmp/d/vemlar.jsonc gives
    // "/mnt/h/tmp/d/vemlar.jsonc", so the expected arguments hold the distribution's view while
    // the test reads the file by its host path.
    for (auto& arg : args)
        if (arg == "{file}") arg = "/mnt" + file.string();
    return args;
}

// One row of the table: the command and body go in, the other fields are what must come out.
// return_config is true for init, import and refresh and false for other names.
struct PrepareCase {
    std::string name;
    std::string command;
    json body;
    std::vector<std::string> args;
    std::string file_content;
    bool return_config;
};

TEST(PrepareCommandArgs, BuildsTheTableOfToolCommands) {
    // The number among the resource types is there to be dropped: "a", 5, "b" must become the
    // arguments a and b, without an error.
    const json specific = {{"type", "resource_specific"}, {"resourceTypes", {"a", 5, "b"}}, {"config", {{"x", 1}}}};
    // The rows fix the edges of the rules. Only the JSON value true turns on --includeSensitive,
    // not 1 or "true". Resource types are used when the type ends in "_specific", so "_specific"
    // alone is enough and "specific" is not. init writes "[]" whatever the body holds; other
    // commands write the config indented by two spaces, with keys in byte order, so "B" comes
    // before "a". A config that is null is still present and is written as "null".
    const std::vector<PrepareCase> cases = {
        {"init plain", "init", json::object(), {"init", "-p", "{file}", "--skipBanner"}, "[]", true},
        {"init sensitive", "init", {{"includeSensitive", true}},
         {"init", "-p", "{file}", "--skipBanner", "--includeSensitive"}, "[]", true},
        {"init sensitive as text", "init", {{"includeSensitive", "true"}}, {"init", "-p", "{file}", "--skipBanner"}, "[]",
         true},
        {"init sensitive as one", "init", {{"includeSensitive", 1}}, {"init", "-p", "{file}", "--skipBanner"}, "[]", true},
        {"init sensitive false", "init", {{"includeSensitive", false}}, {"init", "-p", "{file}", "--skipBanner"}, "[]",
         true},
        {"init ignores config", "init", {{"config", {{"a", 1}}}}, {"init", "-p", "{file}", "--skipBanner"}, "[]", true},
        {"init body is an array", "init", json::array({true}), {"init", "-p", "{file}", "--skipBanner"}, "[]", true},
        {"init body is null", "init", nullptr, {"init", "-p", "{file}", "--skipBanner"}, "[]", true},
        {"import specific", "import", specific, {"import", "a", "b", "--updateExisting", "-p", "{file}"},
         "{\n  \"x\": 1\n}", true},
        {"refresh specific", "refresh", specific, {"refresh", "a", "b", "-p", "{file}"}, "{\n  \"x\": 1\n}", true},
        {"refresh type all", "refresh", {{"type", "all"}, {"resourceTypes", {"a"}}, {"config", json::array()}},
         {"refresh", "-p", "{file}"}, "[]", true},
        {"import type exactly _specific", "import", {{"type", "_specific"}, {"resourceTypes", {"r"}}, {"config", 1}},
         {"import", "r", "--updateExisting", "-p", "{file}"}, "1", true},
        {"import type too short", "import", {{"type", "specific"}, {"resourceTypes", {"r"}}, {"config", 1}},
         {"import", "--updateExisting", "-p", "{file}"}, "1", true},
        {"import type not text", "import", {{"type", 7}, {"resourceTypes", {"r"}}, {"config", 1}},
         {"import", "--updateExisting", "-p", "{file}"}, "1", true},
        {"import resource types not an array", "import",
         {{"type", "x_specific"}, {"resourceTypes", "r"}, {"config", 1}}, {"import", "--updateExisting", "-p", "{file}"},
         "1", true},
        {"refresh empty resource type", "refresh", {{"type", "x_specific"}, {"resourceTypes", {"", "s"}}, {"config", 1}},
         {"refresh", "", "s", "-p", "{file}"}, "1", true},
        {"import windows path resource type", "import",
         {{"type", "x_specific"}, {"resourceTypes", {"C:\\x"}}, {"config", 1}},
         {"import", "C:\\x", "--updateExisting", "-p", "{file}"}, "1", true},
        {"other command", "export", {{"config", json::object()}}, {"export", "-p", "{file}"}, "{}", false},
        {"other command ignores selection", "export", specific, {"export", "-p", "{file}"}, "{\n  \"x\": 1\n}", false},
        {"capitalised terminal is a tool command", "Terminal", {{"config", nullptr}}, {"Terminal", "-p", "{file}"},
         "null", false},
        {"config as text", "export", {{"config", "a\"b\\c\n\x01é"}}, {"export", "-p", "{file}"},
         "\"a\\\"b\\\\c\\n\\u0001é\"", false},
        {"config nested", "export",
         {{"config", {{"b", 1.50}, {"a", {1, {{"d", true}, {"c", nullptr}}}}, {"e", json::object()}, {"f", json::array()},
                      {"B", -2}}}},
         {"export", "-p", "{file}"},
         "{\n  \"B\": -2,\n  \"a\": [\n    1,\n    {\n      \"c\": null,\n      \"d\": true\n    }\n  ],\n"
         "  \"b\": 1.5,\n  \"e\": {},\n  \"f\": []\n}",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so that the final check can demand exactly one entry in the
        // temporary directory.
        ScopedTemp temp;
        auto prepared = prepare_command_args(c.command, c.body);
        ASSERT_TRUE(prepared) << prepared.error();
        ASSERT_TRUE(prepared->temp_dir);
        const auto dir = *prepared->temp_dir;
        EXPECT_EQ(dir.parent_path(), temp.dir());
        // The name ends in a random UUID of version 4: the third group starts with 4 and the
        // fourth with 8, 9, a or b.
        EXPECT_TRUE(std::regex_match(dir.filename().string(),
                                     std::regex("vemlar-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << dir;
        // The configuration may hold sensitive values, so the directory must be open to its owner
        // and to nobody else. Masking with "all" leaves the special bits, such as set-group-ID,
        // out of the comparison.
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
        const auto file = dir / "vemlar.jsonc";
        EXPECT_EQ(prepared->args, with_file(c.args, file));
        EXPECT_EQ(read_file(file), c.file_content);
        EXPECT_EQ(prepared->return_config, c.return_config);
        EXPECT_EQ(temp.entries(), std::vector<fs::path>{dir});
    }
}

TEST(PrepareCommandArgs, EveryRunGetsItsOwnDirectory) {
    ScopedTemp temp;
    auto first = prepare_command_args("init", json::object());
    auto second = prepare_command_args("init", json::object());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->temp_dir, second->temp_dir);
    // Both directories must exist at once: preparing a second run may not remove or reuse the
    // first one's.
    EXPECT_EQ(temp.entries().size(), 2u);
}

TEST(PrepareCommandArgs, MissingConfigFailsWithoutMakingADirectory) {
    struct Case {
        std::string command;
        json body;
        std::string error;
    };
    // Keys and command names are matched by exact case: "Config" does not count as config, and
    // "Init" is not init, so it needs a config like other commands. A body that is not an object
    // is reported as a missing config, not as a different error.
    const std::vector<Case> cases = {
        {"export", json::object(), "missing 'config' in body for command 'export'"},
        {"import", {{"type", "x_specific"}, {"Config", 1}}, "missing 'config' in body for command 'import'"},
        {"refresh", json::array({1}), "missing 'config' in body for command 'refresh'"},
        {"Init", "config", "missing 'config' in body for command 'Init'"},
        {"", nullptr, "missing 'config' in body for command ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ScopedTemp temp;
        auto prepared = prepare_command_args(c.command, c.body);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), c.error);
        // The config has to be looked up before the directory is made, or a refused request would
        // leave an empty folder behind.
        EXPECT_TRUE(temp.entries().empty());
    }
}

TEST(PrepareCommandArgs, UnusableTemporaryDirectoryIsReported) {
    ScopedTemp temp;
    const auto not_a_folder = temp.dir() / "plain-file";
    std::ofstream(not_a_folder) << "x";
    // Takes TMPDIR over from the ScopedTemp above and points it at a plain file, below which no
    // directory can be created.
    test_support::ScopedVariable tmpdir("TMPDIR", not_a_folder.string());
    // init is included because it needs the directory as well, even though its file content is
    // fixed. The expected 20 is the Linux error number ENOTDIR.
    for (const std::string command : {"init", "export"}) {
        auto prepared = prepare_command_args(command, {{"config", 1}});
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), "failed to create temp dir: Not a directory (os error 20)");
    }
}

TEST(PrepareCommandArgs, MissingTemporaryDirectoryIsCreatedWithItsParents) {
    ScopedTemp temp;
    const auto missing = temp.dir() / "not-yet" / "deeper";
    test_support::ScopedVariable tmpdir("TMPDIR", missing.string());
    // The first round has to create both missing levels; the second finds them in place and must
    // work just as well.
    for (const std::string command : {"init", "export"}) {
        SCOPED_TRACE(command);
        auto prepared = prepare_command_args(command, {{"config", 1}});
        ASSERT_TRUE(prepared) << prepared.error();
        ASSERT_TRUE(prepared->temp_dir);
        EXPECT_EQ(prepared->temp_dir->parent_path(), missing);
        EXPECT_TRUE(fs::is_regular_file(*prepared->temp_dir / "vemlar.jsonc"));
    }
}

TEST(PrepareCommandArgs, UnserialisableConfigLeavesTheDirectory) {
    ScopedTemp temp;
    // A lone 0xFF byte is not valid UTF-8. The JSON library accepts it in a string and throws only
    // when the value is written out as text.
    auto prepared = prepare_command_args("export", {{"config", std::string("\xff")}});
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(),
              "failed to serialize config: [json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF");
    // The directory is made before the config is serialised and stays after this failure, unlike
    // the missing config above, which is noticed earlier. The error returns no path, so the test
    // finds the directory by listing.
    const auto left = temp.entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].filename().string().starts_with("vemlar-"));
}

TEST(ToWslPath, TurnsWindowsPathsIntoMountPaths) {
    struct Case {
        std::string path;
        std::string wsl;
    };
    // The table follows from two steps. The first character, lower-cased, becomes the drive, or
    // "c" for an empty path; then leading letters and colons are dropped from the whole path and
    // backslashes are turned round. "AB:\x" gives drive a and rest "/x". In "1:\x" the digit is
    // not dropped, so it shows up twice, as in "/mnt/11:/x". Lower-casing follows Unicode and may
    // yield more than one character.
    const std::vector<Case> cases = {
        {"C:\\Users\\a b\\x.jsonc", "/mnt/c/Users/a b/x.jsonc"},
        {"D:\\", "/mnt/d/"},
        {"C:", "/mnt/c"},
        {"", "/mnt/c"},
        {"C:/Users/x", "/mnt/c/Users/x"},
        {"c:\\lower", "/mnt/c/lower"},
        {"AB:\\x", "/mnt/a/x"},
        {"C::\\x", "/mnt/c/x"},
        {"\xC3\x89:\\x", "/mnt/\xC3\xA9/x"},                  // É: a letter beyond ASCII
        {"\xC4\xB0:\\x", "/mnt/i\xCC\x87/x"},                 // İ lower-cases to two characters
        {"\xCE\xA3:\\x", "/mnt/\xCF\x83/x"},                  // Σ
        {"\xC7\x85:\\x", "/mnt/\xC7\x86/x"},                  // ǅ
        {"\xE2\x85\xA0:\\x", "/mnt/\xE2\x85\xB0/x"},          // Ⅰ: alphabetic, not a letter
        {"1:\\x", "/mnt/11:/x"},                              // a digit is not skipped
        {"\\\\server\\share\\f", "/mnt/\\//server/share/f"},  // the first character is taken as it is
        {"\xFF:\\x", "/mnt/\xEF\xBF\xBD\xEF\xBF\xBD:/x"},     // invalid bytes become U+FFFD
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(to_wsl_path(fs::path(c.path)), c.wsl);
    }
}

TEST(HostPathInWsl, GivesTheFormEveryDistributionOpensTheHostFileUnder) {
    struct Case {
        std::string path;
        std::string wsl;
    };
    // A host path is normalised first, so "/tmp//x/../y" becomes "/mnt/tmp/y", and spaces, quotes
    // and dollar signs stay unescaped. A Windows path takes the drive form even when the test runs
    // on another system.
    const std::vector<Case> cases = {
        {"/tmp/vemlar-1/vemlar.jsonc", "/mnt/tmp/vemlar-1/vemlar.jsonc"},
        {"/var/tmp/a b/it's $(x)/f", "/mnt/var/tmp/a b/it's $(x)/f"},
        {"/tmp//x/../y", "/mnt/tmp/y"},
        {"/", "/mnt/"},
        {"C:\\Users\\a\\Temp\\vemlar-install\\vemlar.tar.gz", "/mnt/c/Users/a/Temp/vemlar-install/vemlar.tar.gz"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_path_in_wsl(fs::path(c.path)), c.wsl) << c.path;
    // A relative path is taken from the current folder.
    EXPECT_EQ(host_path_in_wsl("rel/f"), "/mnt" + (fs::current_path() / "rel/f").string());
}

TEST(MapWslArgs, ConvertsOnlyAbsoluteWindowsPathsWithABackslash) {
    struct Case {
        std::string argument;
        std::string mapped;
    };
    // Two conditions must both hold. "C:/x" is absolute but has no backslash, and "C:x\y" has one
    // but is relative to the drive's current folder, so both stay as they are. A network path
    // needs a server and a share, while the device prefixes "\\.\" and "\\?\" are enough alone. A
    // digit is no drive letter here, so "1:\x" is kept, though to_wsl_path would rewrite it.
    // Options, command names and host paths must pass through untouched.
    const std::vector<Case> cases = {
        {"C:\\x", "/mnt/c/x"},
        {"C:\\", "/mnt/c/"},
        {"z:\\Temp\\vemlar-1\\vemlar.jsonc", "/mnt/z/Temp/vemlar-1/vemlar.jsonc"},
        {"c:/a\\b", "/mnt/c/a/b"},
        {"\\\\server\\share\\f", "/mnt/\\//server/share/f"},
        {"//server/share\\f", "/mnt////server/share/f"},
        {"\\\\?\\C:\\x", "/mnt/\\//?/C:/x"},
        {"\\\\.\\COM1", "/mnt/\\//./COM1"},
        {"C:/x", "C:/x"},
        {"C:x", "C:x"},
        {"C:x\\y", "C:x\\y"},
        {"\\x", "\\x"},
        {"\\\\", "\\\\"},
        {"\\\\\\x", "\\\\\\x"},
        {"\\\\server", "\\\\server"},                // a server without a share is no UNC path
        {"\\\\server\\", "\\\\server\\"},
        {"\\\\server\\\\share", "\\\\server\\\\share"},
        {"\\\\.", "\\\\."},
        {"\\\\?", "\\\\?"},
        {"\\\\.\\", "/mnt/\\//./"},
        {"\\\\?\\", "/mnt/\\//?/"},
        {"/\\server\\share", "/mnt////server/share"},
        {"1:\\x", "1:\\x"},
        {"relative\\path", "relative\\path"},
        {"/tmp/vemlar-1/vemlar.jsonc", "/tmp/vemlar-1/vemlar.jsonc"},
        {"--updateExisting", "--updateExisting"},
        {"init", "init"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(map_wsl_args(c.argument), c.mapped);
    }
}

}  // namespace
}  // namespace vemlar::server
