/*
 * Builds the application context from the build's constants and embedded assets and compares it
 * with the values that should have been compiled in. The deployment settings are checked twice:
 * for their form, which any build must satisfy, and for their default values, which concern just
 * the settings a build left alone. The updater's settings are also taken out of the context and
 * handed to the updater itself, so both sides have to agree on their shape. Constants that do not
 * parse must give an error instead of a context.
 */
#include "context/app_context.hpp"

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "context/deployment.hpp"
#include "support/files.hpp"
#include "updater/updater.hpp"

using namespace vemlar;
using namespace vemlar::context;

namespace {

std::string base64_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    // The variant takes no "=" padding, and with no end pointer given, characters left over after
    // the data count as a failure. A failure comes back as an empty string, which the size checks
    // of the caller then catch. The buffer is as long as the text, which is more than enough,
    // since four characters give three bytes.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
        return {};
    out.resize(len);
    return out;
}

}  // namespace

TEST(AppContext, CarriesTheBuildTimeConfiguration) {
    auto built = build_app_context(EMBEDDED_ASSETS);
    ASSERT_TRUE(built) << built.error();
    const AppContext& ctx = *built;

    const auto& id = ctx.configuration.identity;
    EXPECT_EQ(id.product_name, "Vemlar");
    EXPECT_EQ(id.version, "0.8.1");
    EXPECT_EQ(id.identifier, "com.pellumar.vemlar-desktop");
    EXPECT_FALSE(id.main_binary_name);

    const auto& app = ctx.configuration.app;
    EXPECT_TRUE(app.windows.empty());
    EXPECT_TRUE(app.global_page_api);
    EXPECT_FALSE(app.csp.policy);
    EXPECT_TRUE(app.csp.freeze_policy_changes);
    EXPECT_FALSE(app.asset_protocol.enabled);
    EXPECT_FALSE(app.isolation);

    EXPECT_EQ(ctx.configuration.build.dev_url.to_string(), "http://localhost:1420/");
    EXPECT_EQ(ctx.configuration.build.frontend_dist, "../dist");
    EXPECT_EQ(ctx.configuration.bundle.icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));

    const auto& info = ctx.package_info;
    EXPECT_EQ(info.name, "Vemlar");
    EXPECT_EQ(info.version, (SemVer{0, 8, 1, "", ""}));
    EXPECT_EQ(info.authors, "you");
    EXPECT_EQ(info.description, "AI-powered desktop app for managing and automating system setup");
    EXPECT_EQ(info.package_name, "vemlar-desktop");

    EXPECT_FALSE(ctx.app_icon);
    EXPECT_EQ(ctx.default_window_icon.width, 32u);
    EXPECT_EQ(ctx.default_window_icon.height, 32u);
    // Equal addresses show that the context borrows the icon's pixels, so the constant has to live
    // as long as the context. The same holds for the asset entries on the next line.
    EXPECT_EQ(ctx.default_window_icon.rgba.data(), DEFAULT_WINDOW_ICON.rgba.data()) << "referred to, not copied";
    EXPECT_EQ(ctx.assets.entries().data(), EMBEDDED_ASSETS.entries().data());
#if defined(_WIN32)
    EXPECT_EQ(PACKAGE_KIND, "nsis");
#else
    EXPECT_EQ(PACKAGE_KIND, "tgz");
#endif
}

TEST(AppContext, ConfiguresOnlyTheUpdaterPlugin) {
    auto ctx = build_app_context(EMBEDDED_ASSETS);
    ASSERT_TRUE(ctx);
    const auto& plugins = ctx->configuration.plugins;
    ASSERT_EQ(plugins.size(), 1u);
    const auto& updater = plugins.at("updater");
    // Exactly two entries: a third updater setting has to be added here as well.
    ASSERT_EQ(updater.size(), 2u);
    EXPECT_EQ(updater.at("endpoints"), nlohmann::json::array({std::string(UPDATER_ENDPOINT)}));
    EXPECT_EQ(updater.at("pubkey"), std::string(UPDATER_PUBLIC_KEY));
}

// What holds for every deployment the configure step accepts: the dashboards
// and the release host are origins as a browser writes them, the release
// document an http or https address, and the key one the updater takes.
TEST(AppContext, DeploymentSettingsHaveTheirForms) {
    for (std::string_view origin : {PRODUCTION_DASHBOARD_URL, STAGING_DASHBOARD_URL, TOOL_RELEASE_URL}) {
        auto url = parse_url(origin);
        ASSERT_TRUE(url) << origin;
        EXPECT_TRUE(url->scheme == "https" || url->scheme == "http") << origin;
        // The parser writes an origin with a single "/" as its path. A setting that already ended
        // in "/" or had a path would not come out as itself plus one slash.
        EXPECT_EQ(url->to_string(), std::string(origin) + "/") << "an origin, without a path";
    }
    auto endpoint = parse_url(UPDATER_ENDPOINT);
    ASSERT_TRUE(endpoint) << UPDATER_ENDPOINT;
    EXPECT_TRUE(endpoint->scheme == "https" || endpoint->scheme == "http") << UPDATER_ENDPOINT;

    auto ctx = build_app_context(EMBEDDED_ASSETS);
    ASSERT_TRUE(ctx);
    // The version and package kind are given beside the settings, as they are not among the
    // plugin's two entries.
    auto config = updater::config_from_settings(ctx->configuration.plugins.at("updater"), "0.8.1",
                                                updater::Target::this_build(std::string(PACKAGE_KIND)));
    ASSERT_TRUE(config) << config.error();
    auto made = updater::Updater::make(*config);
    EXPECT_TRUE(made) << made.error();
}

// The defaults are placeholders that reach nothing real, and the key is a
// throw-away one as minisign wrote it. Only a build that keeps a default can
// show it.
TEST(AppContext, DefaultDeploymentSettingsAreThePlaceholders) {
    std::string pubkey_file = test_support::read_file(std::string(VEMLAR_SOURCE_DIR) + "/cmake/updater-pubkey.txt");
    while (!pubkey_file.empty() && std::isspace(static_cast<unsigned char>(pubkey_file.back()))) pubkey_file.pop_back();
    // Maps each setting's name to the value compiled in and the default it should equal. The key's
    // default is read from its file, with the line end stripped.
    const std::map<std::string, std::pair<std::string_view, std::string>> settings{
        {"VEMLAR_PRODUCTION_DASHBOARD_URL", {PRODUCTION_DASHBOARD_URL, "https://dashboard.vemlar.invalid"}},
        {"VEMLAR_STAGING_DASHBOARD_URL", {STAGING_DASHBOARD_URL, "https://staging.dashboard.vemlar.invalid"}},
        {"VEMLAR_TOOL_RELEASE_URL", {TOOL_RELEASE_URL, "https://releases.vemlar.invalid"}},
        {"VEMLAR_UPDATER_ENDPOINT",
         {UPDATER_ENDPOINT, "https://desktop.vemlar.invalid/channels/stable/latest.json"}},
        {"VEMLAR_UPDATER_PUBKEY", {UPDATER_PUBLIC_KEY, pubkey_file}},
    };
    std::istringstream names(VEMLAR_DEPLOYMENT_AT_DEFAULTS);
    std::set<std::string> at_defaults;
    for (std::string name; names >> name;) {
        // Checked before the lookups below, because at() throws on a name that is not in the map.
        ASSERT_TRUE(settings.contains(name)) << name;
        at_defaults.insert(name);
        EXPECT_EQ(settings.at(name).first, settings.at(name).second) << name;
    }
    if (at_defaults.empty()) GTEST_SKIP() << "this build sets every deployment setting";
    // The sizes and offsets from here on describe the default key, so a build with its own key
    // stops here.
    if (!at_defaults.contains("VEMLAR_UPDATER_PUBKEY")) return;

    // 152 characters of 6 bits make 114 bytes. That is a whole number of three-byte groups, so the
    // text has no padding.
    ASSERT_EQ(UPDATER_PUBLIC_KEY.size(), 152u);
    EXPECT_NE(UPDATER_PUBLIC_KEY.back(), '=');
    const std::string file = base64_decode(UPDATER_PUBLIC_KEY);
    // The 114 bytes are a comment of 56, a line end, a key line of 56 and another line end. This
    // puts the line ends at 56 and 113.
    ASSERT_EQ(file.size(), 114u);
    EXPECT_EQ(file[56], '\n');
    EXPECT_EQ(file[113], '\n');
    const std::string comment = file.substr(0, 56);
    EXPECT_TRUE(comment.starts_with("untrusted comment: minisign public key: "));
    const std::string key = base64_decode(file.substr(57, 56));
    // The key line's 56 characters decode to 42 bytes: 2 for the algorithm, 8 for the identifier
    // and 32 for the key.
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    char hex[17];
    // Runs from key[9] down to key[2], which turns the byte order round. Each call writes two
    // digits and a NUL that the next call overwrites, so 16 digits and the last NUL fill the 17
    // places.
    for (int i = 0; i < 8; ++i)  // the identifier is stored little-endian and shown as a number
        std::snprintf(hex + 2 * i, 3, "%02X", static_cast<unsigned char>(key[9 - i]));
    // The fixed words of the comment take 40 characters, and the remaining 16 are the identifier
    // in hexadecimal.
    EXPECT_EQ(comment.substr(40), std::string(hex, 16));
}

TEST(AppContext, BrokenConstantsGiveNoContext) {
    struct Case { ContextConstants constants; const char* mentions; } cases[] = {
        {{.version = "0.8", .dev_url = "http://localhost:1420/"}, "0.8"},
        {{.version = "0.8.1", .dev_url = "not a url"}, "not a url"},
        {{.version = "x", .dev_url = "::"}, "::"},  // the URL is parsed first
    };
    for (const auto& c : cases) {
        auto ctx = build_app_context(EMBEDDED_ASSETS, c.constants);
        ASSERT_FALSE(ctx) << c.mentions;
        // Looks for the offending value alone, so the wording around it may change.
        EXPECT_NE(ctx.error().find(c.mentions), std::string::npos) << ctx.error();
    }
}
