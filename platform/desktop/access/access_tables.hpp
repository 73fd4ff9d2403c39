#pragma once
// The resolved access rules of the page commands ("plugin:{group}|{command}"):
// which window, web view and page origin may call which key, and the scopes a
// command receives. The application builds them once; the check reads them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vemlar::desktop {

// Two lists of scope entries; an entry is an object such as {"url": "http://localhost:51050/**"}.
struct ScopeLists {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

// The application's own pages (served from its assets).
struct LocalOrigin {
    bool operator==(const LocalOrigin&) const = default;
};

// Pages of one remote origin, whatever their path, query or fragment.
struct RemoteOrigin {
    std::string origin;   // as written, e.g. "https://dashboard.example"
    std::string pattern;  // scheme, host and port as a browser writes them
    bool operator==(const RemoteOrigin&) const = default;
};

using GrantOrigin = std::variant<LocalOrigin, RemoteOrigin>;

// A remote origin from its text; nothing when it has no scheme and host.
std::optional<RemoteOrigin> remote_origin(std::string_view origin);

struct CommandGrant {
    std::optional<std::uint64_t> scope_ref;     // a key of AccessTables::scopes_by_id
    std::vector<std::string> window_patterns;   // "*" stands for any run of characters
    std::vector<std::string> webview_patterns;
    GrantOrigin origin;
    bool operator==(const CommandGrant&) const = default;
};

// Ordered bytewise by command key.
using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AccessTables {
    GrantTable granted;
    GrantTable refused;
    std::map<std::uint64_t, ScopeLists> scopes_by_id;
    std::map<std::string, ScopeLists, std::less<>> scopes_by_plugin;
    // Whether the application's own commands (keys without "plugin:") are ruled too.
    bool app_commands_ruled = false;
};

// What one area or plugin of the framework offers the page: its command names
// and whether the application grants each. Informative only: no decision reads it.
struct PermissionManifest {
    struct Command {
        std::string name;
        bool granted = false;
        bool operator==(const Command&) const = default;
    };
    std::string area;  // "core", an area ("window") or a plugin ("http")
    std::vector<Command> commands;
};

struct Permissions {
    std::vector<PermissionManifest> manifests;
    AccessTables tables;
};

}  // namespace vemlar::desktop
