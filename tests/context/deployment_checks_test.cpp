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
#include "desktop/origin.hpp"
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
    // A map keeps one value per name, so a changed setting replaces the build's own instead of
    // being passed beside it.
    std::map<std::string, std::string> settings{
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", std::string(PRODUCTION_DASHBOARD_URL)},
        {"VEMLAR_STAGING_DASHBOARD_URL", std::string(STAGING_DASHBOARD_URL)},
        {"VEMLAR_TOOL_RELEASE_URL", std::string(TOOL_RELEASE_URL)},
        {"VEMLAR_UPDATER_ENDPOINT", std::string(UPDATER_ENDPOINT)},
        {"VEMLAR_UPDATER_PUBKEY", std::string(UPDATER_PUBLIC_KEY)},
    };
    // A name that is not among the five would be added and passed on as well, so a misspelt one
    // leaves the real setting unchanged.
    for (const auto& [name, value] : changed) settings[name] = value;
    std::vector<std::string> argv{VEMLAR_CMAKE};
    for (const auto& [name, value] : settings) argv.insert(argv.end(), {"-D", name + "=" + value});
    // CMake handles these options in order, so the definitions have to stand before -P for the
    // script to see them.
    argv.insert(argv.end(), {"-P", std::string(VEMLAR_SOURCE_DIR) + "/cmake/deployment-checks.cmake"});
    const auto result = test_support::run_process(argv);
    // CMake wraps and indents long messages. Turning each run of white space into one blank lets a
    // test search for a whole sentence wherever the breaks fell. A line break inside a quoted
    // value becomes a blank too.
    return {result.exit_code == 0, std::regex_replace(result.err, std::regex("\\s+"), " ")};
}

TEST(DeploymentChecks, TheBuildsOwnSettingsPass) {
    // With nothing changed, this judges the settings that this very build was configured with.
    const auto verdict = check({});
    EXPECT_TRUE(verdict.accepted) << verdict.message;
}

struct AddressCase {
    std::string name, value;
    std::string refusal;  // words the refusal holds; empty: accepted
};

// The refusal of each case, "" for an accepted one, all judged in one run of
// CMake by the function the configure step refuses a setting by.
std::vector<std::string> judge(const std::vector<AddressCase>& cases) {
    // The cases travel as numbered pairs: the first becomes NAME_0 and VALUE_0, and CASES tells
    // the script how many there are. A single process for the whole table saves starting CMake for
    // each address.
    std::vector<std::string> argv{VEMLAR_CMAKE, "-D", "CASES=" + std::to_string(cases.size())};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        argv.insert(argv.end(), {"-D", "NAME_" + std::to_string(i) + "=" + cases[i].name});
        argv.insert(argv.end(), {"-D", "VALUE_" + std::to_string(i) + "=" + cases[i].value});
    }
    argv.insert(argv.end(), {"-P", std::string(VEMLAR_SOURCE_DIR) + "/tests/context/judge_addresses.cmake"});
    const auto result = test_support::run_process(argv);
    // A refused address is reported as a line of output, so a failing exit code means that the
    // script itself went wrong.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // An accepted case is the empty string, so the list cannot start out empty: a case the script
    // skipped would then look accepted.
    std::vector<std::string> verdicts(cases.size(), "(no verdict)");
    // Matches the status lines of the script, such as "-- [3] accepted", and takes the number and
    // the rest of the line. A verdict therefore has to fit on one line.
    const std::regex line("-- \\[([0-9]+)\\] ([^\n]*)");
    for (std::sregex_iterator at(result.out.begin(), result.out.end(), line), end; at != end; ++at) {
        const std::string verdict = (*at)[2];
        // The number puts the verdict in its case's place, whatever order the lines come in. A
        // number past the table makes at() throw.
        verdicts.at(std::stoul((*at)[1])) = verdict == "accepted" ? "" : verdict;
    }
    return verdicts;
}

TEST(DeploymentChecks, OriginsAndTheEndpointAreAddressesAsABrowserWritesThem) {
    // 63 characters is the longest label a host name may have, so the first is accepted at the
    // limit and the second is refused.
    const std::string label_63(63, 'a'), label_72(72, 'a');
    const std::vector<AddressCase> cases{
        {"VEMLAR_STAGING_DASHBOARD_URL", "http://localhost:3000", ""},
        {"VEMLAR_TOOL_RELEASE_URL", "http://127.0.0.1:3004", ""},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://dashboard.example", ""},
        // Hosts a browser sends exactly so.
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "http://[::1]:3000", ""},
        {"VEMLAR_STAGING_DASHBOARD_URL", "https://[::1]", ""},
        {"VEMLAR_TOOL_RELEASE_URL", "https://[2001:db8::1]", ""},
        {"VEMLAR_TOOL_RELEASE_URL", "https://[2001:db8:0:1:1:1:1:1]:8443", ""},
        {"VEMLAR_STAGING_DASHBOARD_URL", "https://[::ffff:7f00:1]", ""},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://dash.example.", ""},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://my_dash.example", ""},
        {"VEMLAR_STAGING_DASHBOARD_URL", "https://xn--bcher-kva.example", ""},
        {"VEMLAR_STAGING_DASHBOARD_URL", "https://" + label_63 + ".example", ""},
        // Hosts a browser rewrites: the refusal names the form it sends.
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "http://[0:0:0:0:0:0:0:1]:3000",
         "VEMLAR_PRODUCTION_DASHBOARD_URL \"http://[0:0:0:0:0:0:0:1]:3000\": a browser writes its host "
         "\"[0:0:0:0:0:0:0:1]\" as \"[::1]\""},
        {"VEMLAR_STAGING_DASHBOARD_URL", "https://[2001:DB8::1]", "as \"[2001:db8::1]\""},
        {"VEMLAR_TOOL_RELEASE_URL", "https://[2001:0db8:0:0:1:0:0:1]", "as \"[2001:db8::1:0:0:1]\""},
        {"VEMLAR_TOOL_RELEASE_URL", "https://[1:0:0:2:0:0:0:3]", "as \"[1:0:0:2::3]\""},
        {"VEMLAR_STAGING_DASHBOARD_URL", "https://[::ffff:127.0.0.1]", "as \"[::ffff:7f00:1]\""},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://127.1",
         "VEMLAR_PRODUCTION_DASHBOARD_URL \"https://127.1\": a browser writes its host \"127.1\" as \"127.0.0.1\""},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://0x7f.0.0.1", "its host \"0x7f.0.0.1\" as \"127.0.0.1\""},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://0177.0.0.1", "its host \"0177.0.0.1\" as \"127.0.0.1\""},
        {"VEMLAR_TOOL_RELEASE_URL", "http://2130706433:3004", "its host \"2130706433\" as \"127.0.0.1\""},
        {"VEMLAR_TOOL_RELEASE_URL", "http://127.0.0.1.:3004", "its host \"127.0.0.1.\" as \"127.0.0.1\""},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://Dashboard.example",
         "a browser writes its host \"Dashboard.example\" as \"dashboard.example\" (in lower case)"},
        // Hosts a browser refuses, or that name no host.
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://999.999.999.999",
         "its host \"999.999.999.999\" is not an IPv4 address (\"999\" is over 255)"},
        {"VEMLAR_TOOL_RELEASE_URL", "http://10.1.65536", "(\"65536\" is over 65535)"},
        {"VEMLAR_TOOL_RELEASE_URL", "http://4294967296", "(\"4294967296\" is over 4294967295)"},
        {"VEMLAR_STAGING_DASHBOARD_URL", "https://staging.example.1",
         "its host \"staging.example.1\" is not an IPv4 address (\"staging\" is not a number)"},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://[1::2::3]", "its host \"[1::2::3]\" is not an IPv6 address"},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://[::1%25lo]", "its host \"[::1%25lo]\" is not an IPv6 address"},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://[::1]x", "\"[::1]x\" is not a host with an optional :port"},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://" + label_72 + ".example",
         "has a label of 72 characters; a label holds at most 63"},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://bücher.example",
         "its host \"bücher.example\" is not ASCII: a browser sends such a name in its ASCII (punycode) form, "
         "whose labels start with \"xn--\""},
        {"VEMLAR_STAGING_DASHBOARD_URL", "https://staging..example", "its host \"staging..example\" has an empty label"},
        {"VEMLAR_STAGING_DASHBOARD_URL", "https://-staging.example", "its label \"-staging\" starts or ends with '-'"},
        {"VEMLAR_STAGING_DASHBOARD_URL", "https://dash board.example", "holds \" \", which a host name cannot"},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://", "its host \"\" is empty"},
        // The rest of an origin.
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
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://dashboard.example:443", "leave out the port, 443 is already https's own"},
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", "https://[::1]:443", "leave out the port, 443 is already https's own"},
        {"VEMLAR_STAGING_DASHBOARD_URL", "http://localhost:80", "leave out the port, 80 is already http's own"},
        {"VEMLAR_STAGING_DASHBOARD_URL", "http://localhost:65536", "its port \"65536\" is not a number from 1 to 65535"},
        {"VEMLAR_STAGING_DASHBOARD_URL", "http://localhost:03000", "its port \"03000\""},
        {"VEMLAR_STAGING_DASHBOARD_URL", "http://[::1]:", "its port \"\""},
        {"VEMLAR_STAGING_DASHBOARD_URL", "http://me@localhost:3000", "holds a user name or password"},
        // The updater's address takes the same hosts.
        {"VEMLAR_UPDATER_ENDPOINT", "http://localhost:3005/channels/stable/latest.json", ""},
        {"VEMLAR_UPDATER_ENDPOINT", "http://[::1]:3005/channels/stable/latest.json", ""},
        {"VEMLAR_UPDATER_ENDPOINT", "https://desktop.example./channels/stable/latest.json", ""},
        {"VEMLAR_UPDATER_ENDPOINT", "https://desktop.example/{{target}}/{{arch}}?from={{current_version}}", ""},
        {"VEMLAR_UPDATER_ENDPOINT", "https://127.1/latest.json", "its host \"127.1\" as \"127.0.0.1\""},
        {"VEMLAR_UPDATER_ENDPOINT", "https://[0::1]/latest.json", "its host \"[0::1]\" as \"[::1]\""},
        {"VEMLAR_UPDATER_ENDPOINT", "https://Desktop.example/latest.json", "as \"desktop.example\" (in lower case)"},
        {"VEMLAR_UPDATER_ENDPOINT", "https://dësktop.example/latest.json", "its host \"dësktop.example\" is not ASCII"},
        {"VEMLAR_UPDATER_ENDPOINT", "file:///latest.json", "VEMLAR_UPDATER_ENDPOINT \"file:///latest.json\": its scheme \"file\""},
        {"VEMLAR_UPDATER_ENDPOINT", "https://desktop.example/latest json", "holds \" \", which an address cannot"},
        {"VEMLAR_UPDATER_ENDPOINT", "https://desktop.example/\"latest\".json", "holds \"\"\", which an address cannot"},
        {"VEMLAR_UPDATER_ENDPOINT", "https://desktop.example/ä.json", "which an address cannot"},
        {"VEMLAR_UPDATER_ENDPOINT", "https://desktop.example/%C3%A4.json;v=1?a=[1]&b=(2)#top", ""},
        {"VEMLAR_UPDATER_ENDPOINT", "/channels/stable/latest.json", "is not an http or https address"},
    };
    const auto verdicts = judge(cases);
    ASSERT_EQ(verdicts.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Names the case in every failure below, since the table has no labels.
        SCOPED_TRACE(c.name + "=" + c.value);
        if (c.refusal.empty()) {
            // Comparing with the empty string shows the refusal's text when a case that should
            // pass does not.
            EXPECT_EQ(verdicts[i], "");
            // What the checks let through is what the program reads as an address,
            // and an origin is the one the program finds for the dashboard's page.
            const auto url = context::parse_url(c.value);
            ASSERT_TRUE(url) << url.error();
            // The endpoint has a path, so the comparisons with a bare origin do not apply to it.
            if (c.name == "VEMLAR_UPDATER_ENDPOINT") continue;
            // The program's parser must hand the setting back unchanged except for the "/" it
            // adds. A host it rewrote would show up here.
            EXPECT_EQ(url->to_string(), c.value + "/");
            // The page's origin must equal the setting character for character, or the two would
            // not match as text.
            EXPECT_EQ(desktop::origin_of(c.value + "/"), c.value);
        } else {
            // The table may give just a part of the refusal, so it is searched for and not
            // compared whole.
            EXPECT_NE(verdicts[i].find(c.refusal), std::string::npos) << verdicts[i];
        }
    }
}

// The configure step stops at a refused address with the refusal the table
// above checks.
TEST(DeploymentChecks, ARefusedAddressStopsTheChecks) {
    // This goes through the real checks script, where judge() uses its own. "0x7f" is 127, and the
    // last part 1 fills the other three bytes, which gives 127.0.0.1.
    const auto verdict = check({{"VEMLAR_TOOL_RELEASE_URL", "https://0x7f.1"}});
    EXPECT_FALSE(verdict.accepted);
    // The whole sentence is searched for, including the advice at its end that the table leaves
    // out. This works because check() has undone CMake's line breaks.
    EXPECT_NE(verdict.message.find("VEMLAR_TOOL_RELEASE_URL \"https://0x7f.1\": a browser writes its host "
                                   "\"0x7f.1\" as \"127.0.0.1\" (IPv4, dotted decimal); write it so"),
              std::string::npos)
        << verdict.message;
}

// Variants of a key minisign made, as the checks and the updater both read them.
TEST(DeploymentChecks, AKeyPassesExactlyWhenTheUpdaterTakesIt) {
    const std::filesystem::path folder = test_support::make_temp_dir("vemlar-deployment-key-");
    const auto made = test_support::MinisignKey::make(folder);
    // The text is held in memory, so the folder can go before any case is run.
    const std::string file = made.public_text();
    test_support::remove_tree(folder);
    const auto line_end = file.find('\n');
    ASSERT_NE(line_end, std::string::npos) << file;
    // The file is taken apart into its comment and its key line, both without a line end, so that
    // each variant below can be put together with just one thing changed.
    const std::string comment = file.substr(0, line_end);
    std::string key_line = file.substr(line_end + 1);
    if (key_line.ends_with('\n')) key_line.pop_back();
    // Strips whatever padding there is. Whether any is there depends on the length of the file.
    const std::string no_padding = std::regex_replace(base64(file), std::regex("=+$"), "");
    // A file one byte past a whole group of three: its base64 ends in "==", and
    // the character before carries 4 bits that must be zero.
    std::string long_comment = comment;
    while ((long_comment.size() + key_line.size() + 2) % 3 != 1) long_comment += ' ';
    std::string stray_bits = base64(long_comment + "\n" + key_line + "\n");
    // The 64 base64 characters in order of value, so that a position in this string is the 6 bits
    // a character stands for.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The text ends in "==", so the third character from the end is the last one that carries
    // data.
    char& last = stray_bits[stray_bits.size() - 3];
    // The file's last byte is a line end, 0x0A, which base64 writes as "Cg". The "g" is 32, that
    // is 2 data bits and 4 zero bits, and the next character "h" is 33 and sets the lowest of the
    // four. The data stays the same, so a lenient decoder would accept it. With four zero bits the
    // value is at most 48, so the step cannot leave the alphabet.
    last = alphabet[alphabet.find(last) + 1];

    struct Case {
        std::string label, value;
        std::string refusal;  // empty: accepted
    };
    // Most cases change one thing about a good key. Cutting the key line to 52 characters leaves
    // 52 * 6 / 8 = 39 bytes instead of 42. The algorithm bytes "Ed" start the line as "RW", and
    // "RU" turns them into "ED" without touching any other byte. The comment's wording is free
    // after its prefix and may go beyond ASCII, and CR LF line ends or a missing last one are
    // accepted.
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
        // The same expectation is put to the updater's decoder and to the configure checks. A
        // change to what either one accepts has to be made in both, or a build could be configured
        // with a key that its updater rejects.
        EXPECT_EQ(updater::decode_public_key(c.value).has_value(), c.refusal.empty());
        // Each case starts CMake anew with the build's other settings in place, so a refusal here
        // concerns the key.
        const auto verdict = check({{"VEMLAR_UPDATER_PUBKEY", c.value}});
        EXPECT_EQ(verdict.accepted, c.refusal.empty()) << verdict.message;
        // Just the configure step's wording is compared. For the updater's decoder it is enough
        // that it gives no key.
        if (!c.refusal.empty()) {
            EXPECT_NE(verdict.message.find(c.refusal), std::string::npos) << verdict.message;
        }
    }
}

}  // namespace
}  // namespace vemlar
