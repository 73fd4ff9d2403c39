#pragma once
// "settings.json" in the application's data folder: read afresh on every
// access, rewritten whole on every change.
#include <expected>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/app_handle.hpp"

namespace vemlar::settings {

// Raised when the data folder cannot be resolved: there is nowhere to keep settings.
struct NoAppDataDir : std::runtime_error {
    NoAppDataDir() : std::runtime_error("no app data dir") {}
};

std::filesystem::path settings_path(const desktop::AppHandle& app);

// The stored document, or an empty object when the file is missing, unreadable,
// not UTF-8 or not one JSON value.
nlohmann::json load_settings(const desktop::AppHandle& app);

// Sets one member, keeping all others; fails with the operating system's text.
std::expected<void, std::string> set_setting(const desktop::AppHandle& app, std::string_view key,
                                             nlohmann::json value);

// The same operations on an explicit file.
nlohmann::json load_settings_file(const std::filesystem::path& file);
std::expected<void, std::string> set_setting_in_file(const std::filesystem::path& file, std::string_view key,
                                                     nlohmann::json value);

// True only when `settings` holds "staging_mode" as the JSON value true.
bool staging_mode_on(const nlohmann::json& settings);

// Two-space indented, keys in ascending byte order, no final line break.
std::string to_pretty_json(const nlohmann::json& value);

}  // namespace vemlar::settings
