// plugin:webview|...: the web views (one per window, labelled as the window),
// their place in the window, the inspector, and new windows a page opens.
// A window a page opens gets the page API and the bridge like any other, and
// whatever rights the access tables give its label: none, unless granted.
#include <algorithm>
#include <cctype>

#include "desktop/app_handle.hpp"
#include "desktop/areas/areas.hpp"
#include "desktop/origin.hpp"

namespace vemlar::desktop {

namespace {

void add(PageCommandTable& table, std::string_view name, PageCommand command) {
    table.emplace(page_command_key("webview", name), std::move(command));
}

// Without a "label" argument the command acts on the window of the calling page.
std::expected<std::string, std::string> target(const Invocation& call) {
    return page_argument_or<std::string>(call, "label", call.window_label);
}

// Accepts "main-2" but not "my window", because of the space, nor an empty label. The characters
// are taken as unsigned char because isalnum is undefined for negative values, which bytes above
// 127 can be in a plain char.
bool valid_label(std::string_view label) {
    return !label.empty() && std::all_of(label.begin(), label.end(), [](unsigned char ch) {
        return std::isalnum(ch) || ch == '-' || ch == '/' || ch == ':' || ch == '_';
    });
}

// The application's own pages by path ("settings.html", "/a/b.html",
// "vemlar://localhost/x.html") or a web page (http, https). Other schemes
// (file, data, javascript...) would let a page open what it may not load itself.
std::expected<WindowContent, std::string> content_of(const Invocation& call, const std::string& url) {
    // The slash is part of the prefix so that a longer host that merely begins with the same text
    // does not count as the application's own.
    const std::string own = std::string(APP_PAGE_ORIGIN) + "/";
    if (url.starts_with(own)) return AppPage{url.substr(own.size())};
    auto colon = url.find(':');
    auto slash = url.find('/');
    bool has_scheme = colon != std::string::npos && (slash == std::string::npos || colon < slash);
    if (!has_scheme) {
        // All leading slashes are dropped, so "/a/b.html" becomes "a/b.html" and "//host/x" stays
        // a page of the application. For "///" the search finds nothing, min turns npos into the
        // length, and the empty rest becomes index.html.
        auto path = url.substr(std::min(url.find_first_not_of('/'), url.size()));
        return AppPage{path.empty() ? std::string("index.html") : path};
    }
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if ((scheme == "http" || scheme == "https") && url.compare(colon, 3, "://") == 0) return ExternalUrl{url};
    return std::unexpected(argument_error(call.command, "url",
                                          fmt::format("`{}`: only http, https and the application's own pages may be opened", url)));
}

// Keeps three results apart: an error for a wrong type, an empty optional for a missing or null
// option, and otherwise the value. The type is tested first because get would throw on a mismatch.
template <typename T>
std::expected<std::optional<T>, std::string> option(const Invocation& call, const nlohmann::json& options,
                                                   std::string_view key) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return std::optional<T>();
    if (!holds_type<T>(*it))
        return std::unexpected(argument_error(
            call.command, fmt::format("options.{}", key),
            fmt::format("invalid type: {}, expected {}", it->type_name(), expected_type<T>())));
    return std::optional<T>(it->template get<T>());
}

// Turns the page's options into a WindowSpec and returns the first error it meets. Only the label
// is required; the other options fall back to defaults.
std::expected<WindowSpec, std::string> spec_of(const Invocation& call) {
    auto it = call.args.find("options");
    if (it == call.args.end() || !it->is_object())
        return std::unexpected(argument_error(call.command, "options", "missing required key options"));
    const auto& options = *it;
    WindowSpec spec;
    auto label = option<std::string>(call, options, "label");
    if (!label) return std::unexpected(label.error());
    // The outer test caught a label of the wrong type; this one catches a label that is missing or
    // null.
    if (!*label) return std::unexpected(argument_error(call.command, "options.label", "missing required key label"));
    if (!valid_label(**label))
        return std::unexpected(argument_error(
            call.command, "options.label",
            fmt::format("`{}`: a label is made of letters, digits and `-`, `/`, `:`, `_`", **label)));
    spec.label = **label;
    auto url = option<std::string>(call, options, "url");
    if (!url) return std::unexpected(url.error());
    auto content = content_of(call, url->value_or("index.html"));
    if (!content) return std::unexpected(content.error());
    spec.content = std::move(*content);
    auto title = option<std::string>(call, options, "title");
    if (!title) return std::unexpected(title.error());
    spec.title = title->value_or("");
    // Runs the same check for both dimensions, writing through a pointer into spec. A dimension
    // left out keeps the value WindowSpec gave it.
    for (auto [key, field] : {std::pair{"width", &spec.inner_size.width}, std::pair{"height", &spec.inner_size.height}}) {
        auto value = option<double>(call, options, key);
        if (!value) return std::unexpected(value.error());
        // Both ends are allowed: 1 and 100000 pass, 0.5 is an error. The minimum sizes further
        // down are clamped instead of refused.
        if (*value && !(**value >= 1 && **value <= 100000))
            return std::unexpected(argument_error(call.command, fmt::format("options.{}", key),
                                                  fmt::format("{} is not a window size", **value)));
        if (*value) *field = **value;
    }
    auto min_width = option<double>(call, options, "minWidth");
    // An error from minWidth is carried into min_height, so the single test on the next line
    // covers both options.
    auto min_height = min_width ? option<double>(call, options, "minHeight") : std::unexpected(min_width.error());
    if (!min_height) return std::unexpected(min_height.error());
    // One given side is enough to set a minimum, and the other becomes 0. With only minWidth at
    // -5, the result is 0 by 0.
    if (*min_width || *min_height)
        spec.min_inner_size = LogicalSize{std::clamp(min_width->value_or(0), 0.0, 100000.0),
                                          std::clamp(min_height->value_or(0), 0.0, 100000.0)};
    auto center = option<bool>(call, options, "center");
    // Carries an error from center forward in the same way as the minimum sizes.
    auto visible = center ? option<bool>(call, options, "visible") : std::unexpected(center.error());
    if (!visible) return std::unexpected(visible.error());
    spec.centered = center->value_or(false);
    spec.visible = visible->value_or(true);
    return spec;
}

}  // namespace

void add_webview_commands(PageCommandTable& table) {
    add(table, "get_all_webviews", [](PageCall& c) {
        // Started as an array so that an application without windows answers with [] and not null.
        nlohmann::json views = nlohmann::json::array();
        for (const auto& label : c.call.app.backend().window_labels())
            views.push_back({{"label", label}, {"windowLabel", label}});
        c.call.responder.resolve(std::move(views));
    });
    add(table, "webview_position", [](PageCall& c) {
        auto label = target(c.call);
        if (!label) return c.call.responder.reject(label.error());
        answer(c.call, c.call.app.backend().webview_position(*label));
    });
    add(table, "webview_size", [](PageCall& c) {
        auto label = target(c.call);
        if (!label) return c.call.responder.reject(label.error());
        answer(c.call, c.call.app.backend().webview_size(*label));
    });
    add(table, "internal_toggle_devtools", [](PageCall& c) {
        auto label = target(c.call);
        if (!label) return c.call.responder.reject(label.error());
        answer(c.call, c.call.app.backend().toggle_devtools(*label));
    });
    add(table, "create_webview_window", [](PageCall& c) {
        auto spec = spec_of(c.call);
        if (!spec) return c.call.responder.reject(spec.error());
        // Copied before the spec is moved into build_window, because the answer still needs it.
        auto label = spec->label;
        auto made = c.call.app.build_window(std::move(*spec));
        if (!made) return c.call.responder.reject(made.error());
        c.call.responder.resolve({{"label", label}, {"windowLabel", label}});
    });
}

namespace {
// Returns a bare std::unexpected, which converts to the different expected types of the three
// functions that use it.
std::unexpected<std::string> no_window_system() { return std::unexpected(std::string("no window system in this backend")); }
}  // namespace

// These three answers make the position, size and inspector commands reject with a readable
// message on a backend without windows.
std::expected<PhysicalPosition, std::string> AppBackend::webview_position(const std::string&) { return no_window_system(); }
std::expected<PhysicalSize, std::string> AppBackend::webview_size(const std::string&) { return no_window_system(); }
std::expected<void, std::string> AppBackend::toggle_devtools(const std::string&) { return no_window_system(); }

}  // namespace vemlar::desktop
