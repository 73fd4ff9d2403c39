/*
 * Runs the staging-mode, distribution and probe commands against a real settings file under a
 * scoped home and, for the probes, a fake wsl.exe found through PATH. Tests put raw text in place
 * with store(), call a command through the recording handle, then check its answer, the stored
 * text or the arguments the fake program received. Because settings are read afresh on every
 * access, one test can go through many files with the same handle.
 */
#include "app/desktop_commands.hpp"

#include <gtest/gtest.h>

#include "commands/fake_program.hpp"
#include "process/lookup.hpp"
#include "settings/settings.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_home.hpp"

namespace vemlar::app {
namespace {

using namespace test_support;
using Args = std::vector<std::string>;

class DesktopCommands : public testing::Test {
protected:
    void SetUp() override {
        auto own = process::own_folder();
        ASSERT_TRUE(own);
        ASSERT_FALSE(std::filesystem::exists(*own / "wsl.exe")) << "the lookup would find it before PATH";
    }
    void store(const std::string& text) {
        // A fresh home may have no data folder yet; an existing one is no error here.
        std::filesystem::create_directories(settings::settings_path(app).parent_path());
        write_file(settings::settings_path(app), text);
    }
    // Gives the raw bytes rather than parsed JSON, so that layout and key order can be checked
    // too.
    std::string stored_text() { return read_file(settings::settings_path(app)); }

    // Declared before `app`, so the home is in place before the handle is made and is restored
    // after the handle is gone.
    ScopedHome home;
    desktop::AppHandle app = recording_handle();
};

TEST_F(DesktopCommands, StagingModeIsOnOnlyForTheJsonValueTrue) {
    struct Case {
        std::string file;
        bool staging;
    };
    // Covers values of other types, documents that are valid JSON but not objects, and text that
    // does not parse; each has to read as off instead of throwing.
    const std::vector<Case> cases{
        {R"({"staging_mode": true})", true},
        {R"({"staging_mode": false})", false},
        {R"({"staging_mode": "true"})", false},
        {R"({"staging_mode": 1})", false},
        {R"({"staging_mode": null})", false},
        {R"({"other": true})", false},
        {R"([{"staging_mode": true}])", false},
        {"true", false},
        {R"({"staging_mode": true)", false},  // broken JSON
    };
    // Has to come before the loop, as every case leaves a file behind.
    EXPECT_FALSE(get_staging_mode(app)) << "no file yet";
    for (const auto& c : cases) {
        store(c.file);
        EXPECT_EQ(get_staging_mode(app), c.staging) << c.file;
    }
}

TEST_F(DesktopCommands, SettingTheStagingModeKeepsOtherMembers) {
    // "zeta" comes first here but last in the expected text, because the JSON object sorts its
    // keys when the file is rewritten.
    store(R"({"zeta": [1, 2], "wsl_distro": "Debian"})");
    ASSERT_TRUE(set_staging_mode(app, true));
    EXPECT_TRUE(get_staging_mode(app));
    EXPECT_EQ(stored_text(), "{\n  \"staging_mode\": true,\n  \"wsl_distro\": \"Debian\",\n  \"zeta\": [\n    1,\n    2\n  ]\n}");
    // Turning the mode off replaces the member's value and again leaves the distribution alone.
    ASSERT_TRUE(set_staging_mode(app, false));
    EXPECT_FALSE(get_staging_mode(app));
    EXPECT_EQ(get_wsl_distro(app), "Debian");
}

TEST_F(DesktopCommands, TheStoredDistributionIsAnsweredAsItIs) {
    struct Case {
        std::string file;
        std::optional<std::string> distro;
        std::string probed;
    };
    // Any JSON string counts as stored, even an empty or padded one. Everything else reads as no
    // distribution, and only probe_distro then falls back to "Ubuntu".
    const std::vector<Case> cases{
        {R"({"wsl_distro": "Debian"})", "Debian", "Debian"},
        {R"({"wsl_distro": ""})", "", ""},
        {R"({"wsl_distro": " Ubuntu-22.04 "})", " Ubuntu-22.04 ", " Ubuntu-22.04 "},
        {R"({"wsl_distro": 7})", std::nullopt, "Ubuntu"},
        {R"({"wsl_distro": null})", std::nullopt, "Ubuntu"},
        {R"({})", std::nullopt, "Ubuntu"},
        {R"(["Debian"])", std::nullopt, "Ubuntu"},
    };
    EXPECT_EQ(get_wsl_distro(app), std::nullopt) << "no file yet";
    EXPECT_EQ(probe_distro(app), "Ubuntu");
    for (const auto& c : cases) {
        store(c.file);
        EXPECT_EQ(get_wsl_distro(app), c.distro) << c.file;
        EXPECT_EQ(probe_distro(app), c.probed) << c.file;
    }
}

TEST_F(DesktopCommands, SettingTheDistributionStoresTheTextUnchanged) {
    for (std::string distro : {"", "  padded\t", "Ubuntu", "名前"}) {
        ASSERT_TRUE(set_wsl_distro(app, distro));
        EXPECT_EQ(get_wsl_distro(app), distro);
        // Comparing the whole document also shows that each round replaced the previous value and
        // added no other member. The extra parentheses keep the macro from splitting the braces at
        // the comma.
        EXPECT_EQ(settings::load_settings(app), (nlohmann::json{{"wsl_distro", distro}}));
    }
}

TEST_F(DesktopCommands, AFailedWriteGivesTheStoresOwnErrorText) {
    // The data folder's place is taken by a file, so it cannot be created.
    const auto folder = settings::settings_path(app).parent_path();
    // Only the parents are created, so the data folder itself is the one step that fails.
    std::filesystem::create_directories(folder.parent_path());
    write_file(folder, "not a folder");
    auto staged = set_staging_mode(app, true);
    auto distro = set_wsl_distro(app, "Debian");
    ASSERT_FALSE(staged);
    ASSERT_FALSE(distro);
    // The same failure taken straight from the store serves as the expected text, so no system
    // message is written into the test. The key plays no part, as creating the folder fails before
    // anything is written.
    const auto expected = settings::set_setting(app, "staging_mode", true);
    ASSERT_FALSE(expected);
    EXPECT_EQ(staged.error(), expected.error());
    EXPECT_EQ(distro.error(), expected.error());
    EXPECT_NE(staged.error().find("(os error "), std::string::npos) << staged.error();
    // The file in the way must survive all three attempts.
    EXPECT_EQ(read_file(folder), "not a folder");
}

TEST_F(DesktopCommands, ProbesRunTheToolInTheStoredDistribution) {
    TempDir bin;
    FakeProgram wsl(bin.path(), "wsl.exe");
    ScopedPath path(bin.path());
    struct Case {
        std::string name;
        // Nothing here means no settings file at all, unlike a file without a usable distribution.
        std::optional<std::string> settings;
        std::string out;
        int code;
        std::optional<std::string> version;
        bool installed;
        std::string distro;
    };
    // One U+FFFD in UTF-8: the single byte FF between "1." and ".3" becomes exactly one of these.
    const std::string R = "\xEF\xBF\xBD";
    const std::vector<Case> cases{
        {"fresh install probes Ubuntu", std::nullopt, "1.4.2\n", 0, "1.4.2", true, "Ubuntu"},
        {"stored distribution", R"({"wsl_distro": "Debian"})", "1.4.2\r\n", 0, "1.4.2", true, "Debian"},
        {"empty distribution passed as an empty argument", R"({"wsl_distro": ""})", "v2", 0, "v2", true, ""},
        {"distribution stored as a number", R"({"wsl_distro": 3})", "v2", 0, "v2", true, "Ubuntu"},
        {"nothing printed is the empty text", std::nullopt, "", 0, "", true, "Ubuntu"},
        {"white space only is the empty text", std::nullopt, " \r\n\t", 0, "", true, "Ubuntu"},
        {"Unicode white space trimmed", std::nullopt, "\xE3\x80\x80 0.9.0-beta.1 \xC2\xA0\n", 0, "0.9.0-beta.1",
         true, "Ubuntu"},
        {"inner white space kept", std::nullopt, "vemlar 1.0 (abc)\n", 0, "vemlar 1.0 (abc)", true, "Ubuntu"},
        {"invalid UTF-8 replaced", std::nullopt, "1.\xFF.3\n", 0, "1." + R + ".3", true, "Ubuntu"},
        {"version printed but exit 1", std::nullopt, "1.4.2\n", 1, std::nullopt, false, "Ubuntu"},
        {"missing distribution", std::nullopt, "", 255, std::nullopt, false, "Ubuntu"},
    };
    for (const auto& c : cases) {
        // Removes the previous case's file, so that a case without settings really starts with
        // none; a missing file is no error.
        std::filesystem::remove(settings::settings_path(app));
        if (c.settings) store(*c.settings);
        // The error text must never show up in a version, even where standard output is empty.
        wsl.answer(c.out, c.code, "standard error is ignored\n");
        // The record of calls grows over all cases, so this case's two calls begin at this index.
        const auto before = wsl.calls().size();
        // Both commands get the same prepared answer: the version needs exit code 0 and is the
        // trimmed output, while the installed check depends on the exit code alone, so empty
        // output still counts as installed.
        EXPECT_EQ(get_vemlar_version(app), c.version) << c.name;
        EXPECT_EQ(is_vemlar_installed(app), c.installed) << c.name;
        const auto calls = wsl.calls();
        // Stops the test before the indexes below could run past the end.
        ASSERT_EQ(calls.size(), before + 2) << c.name;
        // Arguments are compared one by one, so an empty distribution has to arrive as an argument
        // of its own and not vanish.
        EXPECT_EQ(calls[before], (Args{"-d", c.distro, "--", "/usr/local/bin/vemlar", "--version"})) << c.name;
        EXPECT_EQ(calls[before + 1], (Args{"-d", c.distro, "--", "test", "-f", "/usr/local/bin/vemlar"})) << c.name;
    }
}

TEST_F(DesktopCommands, ProbesWithoutWslAnswerNothingAndFalse) {
    TempDir empty;
    // An empty folder as the whole PATH keeps a wsl.exe installed elsewhere from being found.
    ScopedPath path(empty.path(), /*alone=*/true);
    // A program that cannot be found counts as "not installed" and is not reported as an error.
    EXPECT_EQ(get_vemlar_version(app), std::nullopt);
    EXPECT_FALSE(is_vemlar_installed(app));
}

}  // namespace
}  // namespace vemlar::app
