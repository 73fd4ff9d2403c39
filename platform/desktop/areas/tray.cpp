// plugin:tray|...: tray icons the page builds and changes. A tray icon is a
// resource: closing it (or removing it by id) takes it off the tray.
#include "desktop/app_handle.hpp"
#include "desktop/areas/areas.hpp"
#include "desktop/areas/resource_args.hpp"
#include "desktop/image/image.hpp"
#include "desktop/tray.hpp"

namespace vemlar::desktop {

namespace {

// Ties an icon on the tray to the lifetime of a page resource: when the last shared pointer to it
// goes, the destructor takes the icon off the tray. state_ is the state the backend last accepted,
// and each setter command starts from it.
class TrayIcon : public Resource {
public:
    TrayIcon(std::weak_ptr<AppBackend> backend, std::string id, TrayState state)
        : backend_(std::move(backend)), id_(std::move(id)), state_(std::move(state)) {}
    ~TrayIcon() override {
        // The weak pointer does not keep the backend alive. Once the backend is destroyed the lock
        // fails and the removal is skipped.
        if (auto backend = backend_.lock()) backend->tray_remove(id_);
    }

    const std::string& id() const { return id_; }
    // Applies `change` to a copy of the state; the icon keeps its old state when the backend refuses.
    template <typename Change>
    std::expected<void, std::string> update(Change&& change) {
        auto backend = backend_.lock();
        if (!backend) return std::unexpected(std::string("the application has ended"));
        TrayState next = state_;
        // A value the setter refuses ends the update here, before the backend has been asked to
        // change anything.
        if (auto changed = change(next); !changed) return changed;
        if (auto applied = backend->tray_apply(id_, next); !applied) return applied;
        state_ = std::move(next);
        return {};
    }

private:
    std::weak_ptr<AppBackend> backend_;
    std::string id_;
    TrayState state_;
};

void add(PageCommandTable& table, std::string_view name, PageCommand command) {
    table.emplace(page_command_key("tray", name), std::move(command));
}

using Outcome = std::expected<void, std::string>;

// A whole number that fits 32 bits unsigned (JSON numbers from pages come signed).
std::optional<std::uint32_t> id_of(const nlohmann::json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // Reading into 64 signed bits leaves room to test both ends of the 32-bit range: 4294967295
    // passes, while -1 and 4294967296 give nullopt instead of wrapping to some other resource's
    // id.
    auto n = value.get<std::int64_t>();
    if (n < 0 || n > std::int64_t(UINT32_MAX)) return std::nullopt;
    return std::uint32_t(n);
}

// An icon: an image's resource id, a file path, encoded bytes, {rgba, width, height}, or null for none.
Outcome set_icon(PageCall& c, std::string_view key, const nlohmann::json& value, TrayState& state) {
    // Only a starting value, needed because Image comes from several sources: each branch that
    // reaches the final check has assigned a real result or error by then.
    std::expected<Image, std::string> image = std::unexpected(std::string());
    if (value.is_null()) {
        state.icon = nullptr;
        return {};
    }
    // A number is taken as a resource id. The icon shares ownership of that image, so closing the
    // image's id later does not destroy a picture the tray state still holds.
    if (auto id = id_of(value)) {
        auto rid = *id;
        auto resource = c.state.resources.get(rid);
        if (!resource) return std::unexpected(unknown_resource(rid));
        auto kept = std::dynamic_pointer_cast<Image>(resource);
        if (!kept) return std::unexpected(fmt::format("resource {} is not an image", rid));
        state.icon = std::move(kept);
        return {};
    }
    if (value.is_string()) image = load_image(value.get<std::string>());
    else if (value.is_array()) {
        auto bytes = bytes_of(c.call, key, value);
        if (!bytes) return std::unexpected(bytes.error());
        image = decode_image(*bytes);
    } else if (value.is_object() && value.contains("rgba") && id_of(value.value("width", nlohmann::json())) &&
               id_of(value.value("height", nlohmann::json()))) {
        // Indexing a const JSON object requires the key to exist, which the contains test in the
        // branch condition ensures.
        auto rgba = bytes_of(c.call, key, value["rgba"]);
        if (!rgba) return std::unexpected(rgba.error());
        // Both id_of results are dereferenced without a test because the branch condition has
        // already converted them. A missing width became null there, failed id_of and went to the
        // error branch instead.
        image = image_from_rgba(std::move(*rgba), *id_of(value["width"]), *id_of(value["height"]));
    } else {
        return std::unexpected(argument_error(
            c.call.command, key, "expected an image id, a path, image bytes or {rgba, width, height}"));
    }
    if (!image) return std::unexpected(image.error());
    // An image loaded or decoded here is owned through the tray state and gets no resource id, so
    // the page has nothing to close for it.
    state.icon = std::make_shared<const Image>(std::move(*image));
    return {};
}

// A menu: its resource id, [id, kind] as the page API hands it over, or null for none.
Outcome set_menu(PageCall& c, std::string_view key, const nlohmann::json& value, TrayState& state) {
    if (value.is_null()) {
        state.menu = nullptr;
        return {};
    }
    // Both 7 and [7, kind] give id 7; the kind is not looked at. An empty array is passed to id_of
    // as it is and is refused there, so value[0] is never read from an empty array.
    auto rid = id_of(value.is_array() && !value.empty() ? value[0] : value);
    if (!rid) return std::unexpected(argument_error(c.call.command, key, "expected a menu id"));
    auto menu = c.state.resources.get(*rid);
    if (!menu) return std::unexpected(unknown_resource(*rid));
    // The state keeps its own share of the menu, so the menu outlives the closing of its id for as
    // long as this state refers to it.
    state.menu = std::move(menu);
    return {};
}

// Null clears the directory. Anything else must be a string starting with a slash, so a relative
// path and an empty string are both refused; whether the directory exists is not checked here.
Outcome set_temp_dir(PageCall& c, std::string_view key, const nlohmann::json& value, TrayState& state) {
    if (value.is_null()) {
        state.temp_dir.reset();
        return {};
    }
    if (!value.is_string() || !value.get<std::string>().starts_with('/'))
        return std::unexpected(argument_error(c.call.command, key, "expected an absolute path"));
    state.temp_dir = value.get<std::string>();
    return {};
}

// The type of the field chooses the rule at compile time: an optional string accepts null as
// "unset", while any other field is handled as a boolean and refuses null. A setter command called
// without its argument passes null, so it clears a string field but is rejected for a boolean one.
template <typename T>
Outcome set_field(PageCall& c, std::string_view key, const nlohmann::json& value, T& field) {
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (value.is_null()) {
            field.reset();
            return {};
        }
        if (!value.is_string())
            return std::unexpected(argument_error(c.call.command, key,
                                                  fmt::format("invalid type: {}, expected a string", value.type_name())));
        field = value.get<std::string>();
    } else {
        if (!value.is_boolean())
            return std::unexpected(argument_error(c.call.command, key,
                                                  fmt::format("invalid type: {}, expected a boolean", value.type_name())));
        field = value.get<bool>();
    }
    return {};
}

// One option of new (its key in the options) and its setter command (its argument name).
struct Setter {
    std::string_view option;
    std::string_view command;
    std::string_view argument;
    // Writes only to the state it is given; showing the result is up to the caller. The key serves
    // error messages, so the same function reports "options.icon" under new and "icon" under
    // set_icon.
    Outcome (*apply)(PageCall&, std::string_view key, const nlohmann::json&, TrayState&);
};

// One table drives both new and the setter commands, so an entry added here appears in both. The
// names may differ: new reads "iconAsTemplate", while set_icon_as_template reads "asTemplate". new
// applies entries in this order, so the first bad one decides the error. The registered commands
// keep references to these entries, so the table must have static lifetime.
const Setter SETTERS[] = {
    {"icon", "set_icon", "icon", set_icon},
    {"menu", "set_menu", "menu", set_menu},
    {"tooltip", "set_tooltip", "tooltip",
     [](PageCall& c, std::string_view k, const nlohmann::json& v, TrayState& s) { return set_field(c, k, v, s.tooltip); }},
    {"title", "set_title", "title",
     [](PageCall& c, std::string_view k, const nlohmann::json& v, TrayState& s) { return set_field(c, k, v, s.title); }},
    {"visible", "set_visible", "visible",
     [](PageCall& c, std::string_view k, const nlohmann::json& v, TrayState& s) { return set_field(c, k, v, s.visible); }},
    {"iconAsTemplate", "set_icon_as_template", "asTemplate",
     [](PageCall& c, std::string_view k, const nlohmann::json& v, TrayState& s) {
         return set_field(c, k, v, s.icon_as_template);
     }},
    {"showMenuOnLeftClick", "set_show_menu_on_left_click", "onLeft",
     [](PageCall& c, std::string_view k, const nlohmann::json& v, TrayState& s) {
         return set_field(c, k, v, s.menu_on_left_click);
     }},
    {"tempDirPath", "set_temp_dir_path", "path", set_temp_dir},
};

// The tray icon with id `id`, when it is still open.
std::optional<std::uint32_t> find_tray(PageState& state, const std::string& id) {
    // Taken inside this function, so callers call it without holding the lock themselves.
    std::lock_guard g(state.lock);
    auto it = state.trays.find(id);
    if (it == state.trays.end()) return std::nullopt;
    // trays stores a number and not the icon, so an entry can outlive its resource. Dropping the
    // stale entry here makes the id available to new again.
    if (!state.resources.get_as<TrayIcon>(it->second)) {
        state.trays.erase(it);  // closed through resources|close
        return std::nullopt;
    }
    return it->second;
}

// Collects the whole state first, then shows it, and only then registers it. A bad option or a
// backend refusal therefore leaves no resource and no entry in trays.
void create(PageCall& c) {
    auto it = c.call.args.find("options");
    // Missing options, or options that are not an object, count as an empty object, so new also
    // works without any.
    nlohmann::json options = it != c.call.args.end() && it->is_object() ? *it : nlohmann::json::object();
    std::string id;
    if (options.contains("id") && !options["id"].is_null()) {
        if (!options["id"].is_string() || options["id"].get<std::string>().empty())
            return c.call.responder.reject(argument_error(c.call.command, "options.id", "expected a non-empty string"));
        id = options["id"].get<std::string>();
        if (find_tray(c.state, id))
            return c.call.responder.reject(fmt::format("a tray icon with id `{}` already exists", id));
    } else {
        // id starts empty, so the body runs at least once: it tries tray-1, then tray-2 if tray-1
        // is still open, and so on. The number of a closed icon can be used again.
        for (std::size_t n = 1; id.empty() || find_tray(c.state, id); ++n) id = fmt::format("tray-{}", n);
    }
    TrayState state;
    for (const auto& setter : SETTERS) {
        auto value = options.find(setter.option);
        // An absent option keeps the default of TrayState, whereas an explicit null is handed to
        // the setter, which may refuse it.
        if (value == options.end()) continue;
        if (auto set = setter.apply(c, fmt::format("options.{}", setter.option), *value, state); !set)
            return c.call.responder.reject(set.error());
    }
    auto& backend = c.call.app.backend();
    // Asked before the TrayIcon exists, because destroying a TrayIcon removes its id from the
    // tray.
    if (auto shown = backend.tray_apply(id, state); !shown) return c.call.responder.reject(shown.error());
    auto rid = c.state.resources.add(std::make_shared<TrayIcon>(backend.weak_from_this(), id, std::move(state)));
    {
        std::lock_guard g(c.state.lock);
        c.state.trays[id] = rid;
    }
    // The page receives both values, for example [5, "tray-1"], since it cannot know a generated
    // id in advance.
    c.call.responder.resolve({rid, id});
}

}  // namespace

void add_tray_commands(PageCommandTable& table) {
    add(table, "new", create);
    add(table, "get_by_id", [](PageCall& c) {
        auto id = page_argument<std::string>(c.call, "id");
        if (!id) return c.call.responder.reject(id.error());
        // An unknown id is an ordinary answer here and resolves to null, whereas remove_by_id
        // rejects it.
        auto rid = find_tray(c.state, *id);
        c.call.responder.resolve(rid ? nlohmann::json(*rid) : nlohmann::json(nullptr));
    });
    add(table, "remove_by_id", [](PageCall& c) {
        auto id = page_argument<std::string>(c.call, "id");
        if (!id) return c.call.responder.reject(id.error());
        auto rid = find_tray(c.state, *id);
        if (!rid) return c.call.responder.reject(fmt::format("no tray icon with id `{}`", *id));
        // Closing drops the resource table's share of the icon, and the TrayIcon destructor does
        // the actual removal. The lock is taken only afterwards, for the map entry.
        c.state.resources.close(*rid);
        {
            std::lock_guard g(c.state.lock);
            c.state.trays.erase(*id);
        }
        c.call.responder.resolve(nullptr);
    });
    for (const auto& setter : SETTERS)
        add(table, setter.command, [&setter](PageCall& c) {
            auto tray = resource_argument<TrayIcon>(c, "rid", "a tray icon");
            if (!tray) return c.call.responder.reject(tray.error());
            auto value = c.call.args.find(setter.argument);
            nlohmann::json given = value == c.call.args.end() ? nlohmann::json(nullptr) : *value;
            // update runs the lambda before it returns, so capturing the local variables by
            // reference is enough.
            answer(c.call, (*tray)->update([&](TrayState& state) { return setter.apply(c, setter.argument, given, state); }));
        });
}

// Refusing here makes new reject before it creates a TrayIcon, so the matching tray_remove has
// nothing to undo.
std::expected<void, std::string> AppBackend::tray_apply(const std::string&, const TrayState&) {
    return std::unexpected(std::string("no tray in this backend"));
}
void AppBackend::tray_remove(const std::string&) {}

}  // namespace vemlar::desktop
