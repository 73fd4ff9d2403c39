#pragma once
// What the real-window page tests start from: the shipped access rules, an
// application whose pages get the page API and are served from a map of
// assets, and a titled window of a fixed size.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/access_tables.hpp"
#include "context/deployment.hpp"
#include "desktop/builder.hpp"
#include "desktop/page_api.hpp"
#include "desktop/window.hpp"

namespace vemlar::test_support {

inline const desktop::AccessTables& shipped_tables() {
    static const desktop::AccessTables tables =
        *context::build_access_tables({PRODUCTION_DASHBOARD_URL, STAGING_DASHBOARD_URL});
    return tables;
}

inline desktop::AppConfig page_app_config(std::string identifier, std::map<std::string, std::string> assets) {
    desktop::AppConfig c;
    c.identifier = std::move(identifier);
    c.info = {"Vemlar", "0.8.1", "nsis"};
    c.access = &shipped_tables();
    for (auto script : desktop::page_api_scripts()) c.page_api_scripts.emplace_back(script);
    c.assets = [assets = std::move(assets)](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
        auto it = assets.find(std::string(key));
        if (it == assets.end()) return std::nullopt;
        return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
    };
    return c;
}

inline desktop::WindowSpec titled_window(std::string label, desktop::WindowContent content, std::string title) {
    desktop::WindowSpec spec;
    spec.label = std::move(label);
    spec.content = std::move(content);
    spec.title = std::move(title);
    spec.inner_size = {640, 480};
    return spec;
}

}  // namespace vemlar::test_support
