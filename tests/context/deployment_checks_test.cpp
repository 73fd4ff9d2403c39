// The configure step's checks of the deployment settings (cmake/deployment-checks.cmake),
// run as CMake runs them: each refusal names the setting and what is wrong, and
// a key passes exactly when the updater takes it.
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/deployment.hpp"
#include "context/parse.hpp"
#include "support/run_process.hpp"
#include "support/minisign_tool.hpp"
#include "support/scoped_env.hpp"
#include "updater/minisign.hpp"

namespace vemlar {
namespace {

using test_support::base64;

struct Verdict {
    bool accepted;
    std::string message;  // CMake's, its line breaks and indents undone
};

// The checks on this build's own settings, with `changed` put in their place.
Verdict check(const std::map<std::string, std::string>& changed) {
    std::map<std::string, std::string> settings{
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", std::string(PRODUCTION_DASHBOARD_URL)},
        {"VEMLAR_STAGING_DASHBOARD_URL", std::string(STAGING_DASHBOARD_URL)},
        {"VEMLAR_TOOL_RELEASE_URL", std::string(TOOL_RELEASE_URL)},
        {"VEMLAR_UPDATER_ENDPOINT", std::string(UPDATER_ENDPOINT)},
        {"VEMLAR_UPDATER_PUBKEY", std::string(UPDATER_PUBLIC_KEY)},
    };
    for (const auto& [name, value] : changed) settings[name] = value;
    std::vector<std::string> argv{VEMLAR_CMAKE};
    for (const auto& [name, value] : settings) argv.insert(argv.end(), {"-D", name + "=" + value});
    argv.insert(argv.end(), {"-P", std::string(VEMLAR_SOURCE_DIR) + "/cmake/deployment-checks.cmake"});
    const auto result = test_support::run_process(argv);
    return {result.exit_code == 0, std::regex_replace(result.err, std::regex("\\s+"), " ")};
}

TEST(DeploymentChecks, TheBuildsOwnSettingsPass) {
    const auto verdict = check({});
    EXPECT_TRUE(verdict.accepted) << verdict.message;
}

TEST(DeploymentChecks, OriginsAndTheEndpointMustBeHttpAddressesOfTheirForm) {
    struct Case {
        std::string name, value;
        std::string refusal;  // empty: accepted
    };
    const std::vector<Case> cases{
        {"VEMLAR_STAGING_DASHBOARD_URL", "http://localhost:3000", ""},
        {"VEMLAR_TOOL_RELEASE_URL", "http://127.0.0.1:3004", ""},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://dashboard.example", ""},
        {"VEMLAR_STAGING_DASHBOARD_URL", "http://localhost:3000/",
         "VEMLAR_STAGING_DASHBOARD_URL \"http://localhost:3000/\" is not an origin: it has a path"},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://dashboard.example/app?x#y",
         "VEMLAR_PRODUCTION_DASHBOARD_URL \"https://dashboard.example/app?x#y\" is not an origin: it has a path, "
         "query or fragment (\"/app?x#y\")"},
        {"VEMLAR_TOOL_RELEASE_URL", "ftp://releases.example",
         "VEMLAR_TOOL_RELEASE_URL \"ftp://releases.example\": its scheme \"ftp\" is not http or https"},
        {"VEMLAR_TOOL_RELEASE_URL", "releases.example",
         "VEMLAR_TOOL_RELEASE_URL \"releases.example\" is not an origin"},
        {"VEMLAR_TOOL_RELEASE_URL", "", "VEMLAR_TOOL_RELEASE_URL \"\" is not an origin"},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "HTTPS://dashboard.example", "its scheme \"HTTPS\" is not http or https"},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://Dashboard.example",
         "its host \"Dashboard.example\" is not a host name or IPv4 address in lower case"},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://dash_board.example", "its host \"dash_board.example\""},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://", "its host \"\""},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://[::1]:8443", "its host \"[\""},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://dashboard.example:443", "leave out the port, 443 is already https's own"},
        {"VEMLAR_STAGING_DASHBOARD_URL", "http://localhost:80", "leave out the port, 80 is already http's own"},
        {"VEMLAR_STAGING_DASHBOARD_URL", "http://localhost:65536", "its port \"65536\" is not a number from 1 to 65535"},
        {"VEMLAR_STAGING_DASHBOARD_URL", "http://localhost:03000", "its port \"03000\""},
        {"VEMLAR_STAGING_DASHBOARD_URL", "http://me@localhost:3000", "holds a user name or password"},
        {"VEMLAR_UPDATER_ENDPOINT", "http://localhost:3005/channels/stable/latest.json", ""},
        {"VEMLAR_UPDATER_ENDPOINT", "https://desktop.example/{{target}}/{{arch}}?from={{current_version}}", ""},
        {"VEMLAR_UPDATER_ENDPOINT", "file:///latest.json", "VEMLAR_UPDATER_ENDPOINT \"file:///latest.json\": its scheme \"file\""},
        {"VEMLAR_UPDATER_ENDPOINT", "https://desktop.example/latest json", "holds \" \", which an address cannot"},
        {"VEMLAR_UPDATER_ENDPOINT", "https://desktop.example/\"latest\".json", "holds \"\"\", which an address cannot"},
        {"VEMLAR_UPDATER_ENDPOINT", "https://desktop.example/ä.json", "which an address cannot"},
        {"VEMLAR_UPDATER_ENDPOINT", "https://desktop.example/%C3%A4.json;v=1?a=[1]&b=(2)#top", ""},
        {"VEMLAR_UPDATER_ENDPOINT", "/channels/stable/latest.json", "is not an http or https address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        const auto verdict = check({{c.name, c.value}});
        if (c.refusal.empty()) {
            EXPECT_TRUE(verdict.accepted) << verdict.message;
            // What the checks let through is what the program reads as an address.
            const auto url = context::parse_url(c.value);
            ASSERT_TRUE(url);
            if (c.name != "VEMLAR_UPDATER_ENDPOINT") EXPECT_EQ(url->to_string(), c.value + "/");
        } else {
            EXPECT_FALSE(verdict.accepted);
            EXPECT_NE(verdict.message.find(c.refusal), std::string::npos) << verdict.message;
        }
    }
}

// Variants of a key minisign made, as the checks and the updater both read them.
TEST(DeploymentChecks, AKeyPassesExactlyWhenTheUpdaterTakesIt) {
    const std::filesystem::path folder = test_support::make_temp_dir("vemlar-deployment-key-");
    const auto made = test_support::MinisignKey::make(folder);
    const std::string file = made.public_text();
    test_support::remove_tree(folder);
    const auto line_end = file.find('\n');
    ASSERT_NE(line_end, std::string::npos) << file;
    const std::string comment = file.substr(0, line_end);
    std::string key_line = file.substr(line_end + 1);
    if (key_line.ends_with('\n')) key_line.pop_back();
    const std::string no_padding = std::regex_replace(base64(file), std::regex("=+$"), "");
    // A file one byte past a whole group of three: its base64 ends in "==", and
    // the character before carries 4 bits that must be zero.
    std::string long_comment = comment;
    while ((long_comment.size() + key_line.size() + 2) % 3 != 1) long_comment += ' ';
    std::string stray_bits = base64(long_comment + "\n" + key_line + "\n");
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char& last = stray_bits[stray_bits.size() - 3];
    last = alphabet[alphabet.find(last) + 1];

    struct Case {
        std::string label, value;
        std::string refusal;  // empty: accepted
    };
    const std::vector<Case> cases{
        {"as minisign wrote it", base64(file), ""},
        {"without its last line end", base64(comment + "\n" + key_line), ""},
        {"with CR LF line ends", base64(comment + "\r\n" + key_line + "\r\n"), ""},
        {"without base64 padding", no_padding, ""},
        {"another comment", base64("untrusted comment: signing key of the Vemlar releases, väg-ü\n" + key_line + "\n"),
         ""},
        {"empty", "", "VEMLAR_UPDATER_PUBKEY is empty"},
        {"the public-key file itself", file, "VEMLAR_UPDATER_PUBKEY is not base64"},
        {"base64 wrapped at 76 columns", base64(file).insert(76, "\n"), "VEMLAR_UPDATER_PUBKEY is not base64: it holds \""},
        {"one base64 character too many", base64(file) + "A", "VEMLAR_UPDATER_PUBKEY is not base64"},
        {"a padding character too many", base64(file) + "=", "VEMLAR_UPDATER_PUBKEY is not base64"},
        {"stray bits in the last base64 character", stray_bits,
         "VEMLAR_UPDATER_PUBKEY is not base64: its last character holds bits beyond its data"},
        {"the key line alone", base64(key_line + "\n"), "VEMLAR_UPDATER_PUBKEY decodes to 1 line"},
        {"an empty line after the key", base64(comment + "\n" + key_line + "\n\n"), "VEMLAR_UPDATER_PUBKEY decodes to 3 lines"},
        {"a comment without its prefix", base64("minisign public key\n" + key_line + "\n"),
         "VEMLAR_UPDATER_PUBKEY: its first line does not start with \"untrusted comment: \""},
        {"a key line cut short", base64(comment + "\n" + key_line.substr(0, 52) + "\n"),
         "VEMLAR_UPDATER_PUBKEY: its key line holds 39 bytes; a minisign public key holds 42"},
        {"a key line that is not base64", base64(comment + "\n" + key_line.substr(0, 55) + "!\n"),
         "VEMLAR_UPDATER_PUBKEY: its key line is not base64"},
        {"a signature's algorithm (\"ED\")", base64(comment + "\nRU" + key_line.substr(2) + "\n"),
         "VEMLAR_UPDATER_PUBKEY: its key is not an Ed25519 key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(updater::decode_public_key(c.value).has_value(), c.refusal.empty());
        const auto verdict = check({{"VEMLAR_UPDATER_PUBKEY", c.value}});
        EXPECT_EQ(verdict.accepted, c.refusal.empty()) << verdict.message;
        if (!c.refusal.empty()) EXPECT_NE(verdict.message.find(c.refusal), std::string::npos) << verdict.message;
    }
}

}  // namespace
}  // namespace vemlar
