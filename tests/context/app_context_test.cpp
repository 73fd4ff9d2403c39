#include "context/app_context.hpp"

#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "context/deployment.hpp"

using namespace vemlar;
using namespace vemlar::context;

namespace {

std::string base64_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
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
    ASSERT_EQ(updater.size(), 2u);
    EXPECT_EQ(updater.at("endpoints"), nlohmann::json::array({std::string(UPDATER_ENDPOINT)}));
    EXPECT_EQ(updater.at("pubkey"), std::string(UPDATER_PUBLIC_KEY));
}

TEST(AppContext, DeploymentSettingsHaveTheirForms) {
    // Each deployment may name its own hosts (a staging build may point at a
    // local development server); every one of them is an origin, without a path.
    for (std::string_view origin : {PRODUCTION_DASHBOARD_URL, STAGING_DASHBOARD_URL, TOOL_RELEASE_URL}) {
        auto url = parse_url(origin);
        ASSERT_TRUE(url) << origin;
        EXPECT_TRUE(url->scheme == "https" || url->scheme == "http") << origin;
        EXPECT_EQ(url->to_string(), std::string(origin) + "/") << "no path";
    }
    auto endpoint = parse_url(UPDATER_ENDPOINT);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->scheme, "https");
    EXPECT_EQ(endpoint->path, "/channels/stable/latest.json");
    EXPECT_TRUE(endpoint->query.empty());
    EXPECT_TRUE(endpoint->fragment.empty());
    EXPECT_FALSE(endpoint->port);
    EXPECT_EQ(UPDATER_ENDPOINT.find('{'), std::string_view::npos) << "the same document for every version and target";

    ASSERT_EQ(UPDATER_PUBLIC_KEY.size(), 152u);
    EXPECT_NE(UPDATER_PUBLIC_KEY.back(), '=');
    const std::string file = base64_decode(UPDATER_PUBLIC_KEY);
    ASSERT_EQ(file.size(), 114u);
    EXPECT_EQ(file[56], '\n');
    EXPECT_EQ(file[113], '\n');
    const std::string comment = file.substr(0, 56);
    EXPECT_TRUE(comment.starts_with("untrusted comment: "));
    const std::string key_id_hex = comment.substr(40);
    const std::string key = base64_decode(file.substr(57, 56));
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    char hex[17];
    for (int i = 0; i < 8; ++i)  // the identifier is stored little-endian and shown as a number
        std::snprintf(hex + 2 * i, 3, "%02X", static_cast<unsigned char>(key[9 - i]));
    EXPECT_EQ(key_id_hex, std::string(hex, 16));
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
        EXPECT_NE(ctx.error().find(c.mentions), std::string::npos) << ctx.error();
    }
}
