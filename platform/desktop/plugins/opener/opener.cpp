/*
 * Checks the page's requests to open links or show files, then passes them to the current system
 * opener. A URL must pass url_in_scope before it is opened; paths go through paths_of and are then
 * revealed on a blocking worker, which sends the reply itself. hands_over is a separate test on
 * link clicks that uses no scope.
 */
#include "desktop/plugins/opener/opener.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "desktop/plugins/opener/system_opener.hpp"
#include "desktop/runtime.hpp"

namespace vemlar::desktop::opener {

namespace {

bool any_matches(const std::vector<nlohmann::json>& entries, std::string_view url) {
    return std::any_of(entries.begin(), entries.end(), [&](const nlohmann::json& entry) {
        auto pattern = entry.find("url");
        // An entry without a string "url" matches nothing.
        return pattern != entry.end() && pattern->is_string() && label_matches(pattern->get<std::string>(), url);
    });
}

// One path or a list of them, each absolute and existing.
std::expected<std::vector<std::filesystem::path>, std::string> paths_of(const Invocation& call) {
    std::vector<std::filesystem::path> paths;
    // A "paths" array wins over "path"; with anything else under "paths", the single "path" is
    // read.
    auto list = call.args.find("paths");
    if (list != call.args.end() && list->is_array()) {
        for (const auto& item : *list) {
            if (!item.is_string())
                return std::unexpected(argument_error(call.command, "paths", "expected a list of strings"));
            paths.emplace_back(item.get<std::string>());
        }
    } else {
        auto path = page_argument<std::string>(call, "path");
        if (!path) return std::unexpected(path.error());
        paths.emplace_back(*path);
    }
    if (paths.empty()) return std::unexpected(argument_error(call.command, "paths", "no path given"));
    // All paths are checked before the caller shows the first. The error-code overload makes a
    // failed lookup count as missing instead of throwing.
    for (const auto& path : paths) {
        std::error_code error;
        if (!path.is_absolute() || !std::filesystem::exists(path, error))
            return std::unexpected(fmt::format("path does not exist: {}", path.string()));
    }
    return paths;
}

bool same_letters(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        // The casts matter because tolower is undefined for negative char values.
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

bool hands_over(const LinkClick& click) {
    if (!click.primary || click.meta || click.alt) return false;
    // A plain click qualifies only with target "_blank"; Ctrl or Shift qualifies with any target.
    // So a Ctrl-click on an "https" link with an empty target is handed over, and the same click
    // without Ctrl is not.
    if (!same_letters(click.target, "_blank") && !click.ctrl && !click.shift) return false;
    auto colon = click.url.find(':');
    // Without a colon there is no scheme to compare, so the link is left alone, as is one with a
    // scheme outside the list, such as "file".
    if (colon == std::string::npos) return false;
    std::string_view scheme = std::string_view(click.url).substr(0, colon);
    static constexpr std::array<std::string_view, 4> schemes{"http", "https", "mailto", "tel"};
    return std::ranges::any_of(schemes, [&](std::string_view known) { return same_letters(scheme, known); });
}

bool url_in_scope(const ScopeLists* scope, std::string_view url) {
    // A null scope ends the test before either list is read, and a deny match outweighs any allow
    // match.
    return scope && any_matches(scope->allow, url) && !any_matches(scope->deny, url);
}

std::string not_allowed(std::string_view url) { return fmt::format("Not allowed to open url {}", url); }

void add_commands(PageCommandTable& table) {
    table.emplace(std::string(OPEN_URL), [](PageCall& c) {
        auto url = page_argument<std::string>(c.call, "url");
        if (!url) return c.call.responder.reject(url.error());
        if (!url_in_scope(c.allowed.plugin_scope, *url)) return c.call.responder.reject(not_allowed(*url));
        // Only the default program: naming another would open the address
        // with whatever the page chose.
        if (auto with = c.call.args.find("with"); with != c.call.args.end() && !with->is_null())
            return c.call.responder.reject("opening with a named program is not supported");
        answer(c.call, system_opener()->open_url(*url));
    });
    // The job takes its own copy of the call, since this handler returns without waiting for it,
    // and the opener in use now, so a later replacement does not affect it.
    table.emplace("plugin:opener|reveal_item_in_dir", [](PageCall& c) {
        auto paths = paths_of(c.call);
        if (!paths) return c.call.responder.reject(paths.error());
        // Asking the file manager over D-Bus may take seconds: not on the UI thread.
        Runtime::shared().spawn_blocking([paths = std::move(*paths), call = c.call, opener = system_opener()] {
            // The first failure rejects the call and ends the job; paths already shown stay shown.
            for (const auto& path : paths)
                if (auto shown = opener->reveal(path); !shown) return call.responder.reject(shown.error());
            call.responder.resolve(nullptr);
        });
    });
}

}  // namespace vemlar::desktop::opener
