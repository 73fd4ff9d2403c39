// plugin:menu|...: menus the page builds from entries (items, check and icon
// items, the system's predefined items, submenus) and shows as a window's
// menu bar, on every window, or as a context menu. Menus and entries are
// resources the page refers to by their rid; a chosen entry reaches the
// application's menu-event listener with its id.
#include <atomic>
#include <limits>

#include "desktop/app_handle.hpp"
#include "desktop/areas/areas.hpp"
#include "desktop/areas/resource_args.hpp"
#include "desktop/image/image.hpp"
#include "desktop/menu.hpp"

namespace vemlar::desktop {

namespace {

using nlohmann::json;
using Node = std::shared_ptr<MenuNode>;

// Deeper menus than this are a mistake, or an attempt to exhaust the stack.
constexpr int MAX_DEPTH = 32;

void add(PageCommandTable& table, std::string_view name, PageCommand command) {
    table.emplace(page_command_key("menu", name), std::move(command));
}

// One counter serves the whole process and is atomic, so entries built on different threads or for
// different pages draw different numbers. The first call gives "vemlar-menu-1", the next
// "vemlar-menu-2".
std::string generated_id() {
    static std::atomic<std::uint64_t> next{1};
    return fmt::format("vemlar-menu-{}", next++);
}

// Wording for the rejections in target. A separator has the kind Predefined, but it gets its own
// word here because other predefined items do accept the commands that refuse a separator.
std::string_view name_of(const MenuNode& node) {
    return node.kind == MenuKind::Predefined && node.predefined == PredefinedItem::Separator
               ? "separator"
               : menu_kind_name(node.kind);
}

// What the page gets back for a node; a node whose rid the page has closed gets a fresh one.
json describe(PageState& state, const Node& node) {
    // A null node becomes JSON null. That is how "get" answers for an id with no match, and how
    // the set_as commands answer when the backend hands back no earlier menu.
    if (!node) return nullptr;
    // Compares the object itself and not just whether the rid is in use, because after a close the
    // number may be gone or stand for something else. The node's stored rid is updated too, so
    // later calls describe it with the same number.
    if (state.resources.get(node->rid).get() != node.get()) node->rid = state.resources.add(node);
    return {{"rid", node->rid}, {"id", node->id}, {"kind", menu_kind_name(node->kind)}};
}

// Returns the bare unexpected, so functions with different success types can all return it
// directly.
std::unexpected<std::string> bad(const Invocation& call, std::string_view key, std::string_view reason) {
    return std::unexpected(argument_error(call.command, key, reason));
}

// Member `key` of the options object `from`, absent when missing or null.
template <typename T>
std::expected<std::optional<T>, std::string> option(const Invocation& call, const json& from, std::string_view key) {
    auto it = from.find(key);
    // There are three outcomes: an error, success without a value, and success with one. Callers
    // have to test the expected first and the optional inside it second; a missing key and an
    // explicit null look the same to them.
    if (it == from.end() || it->is_null()) return std::optional<T>();
    // The type is tested before get because nlohmann converts between arithmetic types without
    // complaint: get<std::uint32_t>() on 1.5 yields 1.
    if (!holds_type<T>(*it))
        return bad(call, key, fmt::format("invalid type: {}, expected {}", it->type_name(), expected_type<T>()));
    // A conversion that still throws is turned into an ordinary argument error here, so the page
    // gets a rejection and no exception leaves the command.
    try {
        return std::optional<T>(it->template get<T>());
    } catch (const json::exception&) {
        return bad(call, key, fmt::format("invalid value: {}, expected {}", it->dump(), expected_type<T>()));
    }
}

std::expected<Node, std::string> node_by_rid(const Invocation& call, PageState& state, std::string_view key,
                                             const json& value) {
    if (!value.is_number_integer())
        return bad(call, key, fmt::format("invalid type: {}, expected a menu resource id", value.type_name()));
    auto rid = value.get<std::int64_t>();
    // The range is checked before narrowing to 32 bits. Without it 4294967297 would wrap to 1 and
    // quietly pick whichever node has the resource id 1.
    auto node = rid > 0 && rid <= UINT32_MAX ? state.resources.get_as<MenuNode>(std::uint32_t(rid)) : nullptr;
    if (!node) return bad(call, key, fmt::format("no menu or menu item has the resource id {}", value.dump()));
    return node;
}

// The node named by "rid", which must be of one of `kinds`.
std::expected<Node, std::string> target(const PageCall& c, const std::vector<MenuKind>& kinds) {
    // First step of the commands that act on an existing node: find "rid" in the arguments, look
    // it up, then check its kind. The result is a shared pointer, so the node stays alive for the
    // rest of the command.
    auto it = c.call.args.find("rid");
    if (it == c.call.args.end() || it->is_null()) return bad(c.call, "rid", "missing required key rid");
    auto node = node_by_rid(c.call, c.state, "rid", *it);
    if (!node) return node;
    bool fits = std::find(kinds.begin(), kinds.end(), (*node)->kind) != kinds.end();
    // A separator has neither text nor state.
    if ((*node)->kind == MenuKind::Predefined && (*node)->predefined == PredefinedItem::Separator) fits = false;
    if (!fits) return bad(c.call, "rid", fmt::format("a {} does not take this command", name_of(**node)));
    return node;
}

// The two kinds whose entries can be listed, changed or popped up. A window's or the application's
// menu bar is stricter and takes only a Menu.
const std::vector<MenuKind> HOLDERS{MenuKind::Menu, MenuKind::Submenu};
// Menu is left out, in step with NodeMaker::make, which reads "text" and "enabled" for every kind
// but Menu. Separators pass this list as Predefined and are turned away in target.
const std::vector<MenuKind> LABELLED{MenuKind::Submenu, MenuKind::Item, MenuKind::Check, MenuKind::Icon,
                                     MenuKind::Predefined};
// The same three kinds for which make reads an accelerator. A predefined item gets its shortcut
// from default_accelerator instead, and the page cannot change it.
const std::vector<MenuKind> WITH_ACCELERATOR{MenuKind::Item, MenuKind::Check, MenuKind::Icon};

// Label of a predefined item for which the page gives no text. With the name "Notes", Quit becomes
// "Quit Notes"; with an empty name it is just "Quit", without a trailing space.
std::string default_text(PredefinedItem item, const std::string& name) {
    auto with_name = [&](std::string_view word) {
        return name.empty() ? std::string(word) : fmt::format("{} {}", word, name);
    };
    switch (item) {
        case PredefinedItem::Separator: return "";
        case PredefinedItem::SelectAll: return "Select All";
        case PredefinedItem::Fullscreen: return "Toggle Full Screen";
        case PredefinedItem::Hide: return with_name("Hide");
        case PredefinedItem::HideOthers: return "Hide Others";
        case PredefinedItem::ShowAll: return "Show All";
        case PredefinedItem::CloseWindow: return "Close Window";
        case PredefinedItem::Quit: return with_name("Quit");
        case PredefinedItem::About: return with_name("About");
        case PredefinedItem::BringAllToFront: return "Bring All to Front";
        // Items without a wording of their own here, such as Copy or Minimize, show the name
        // predefined_name gives them.
        default: return std::string(predefined_name(item));
    }
}

// The editing entries show the shortcut the web view already answers to.
std::optional<std::string> default_accelerator(PredefinedItem item) {
    switch (item) {
        case PredefinedItem::Copy: return "CmdOrCtrl+C";
        case PredefinedItem::Cut: return "CmdOrCtrl+X";
        case PredefinedItem::Paste: return "CmdOrCtrl+V";
        case PredefinedItem::SelectAll: return "CmdOrCtrl+A";
        case PredefinedItem::Undo: return "CmdOrCtrl+Z";
        case PredefinedItem::Redo: return "CmdOrCtrl+Shift+Z";
        // No value means the entry is shown without a shortcut. CloseWindow and Quit end up here
        // as well.
        default: return std::nullopt;
    }
}

// Keeps the text and its parsed form in step: both are set or both are empty. Change them through
// this function, or the two can disagree.
std::expected<void, std::string> set_accelerator(const Invocation& call, MenuNode& node,
                                                 std::optional<std::string> text) {
    if (!text) {
        node.accelerator_text.reset();
        node.accelerator.reset();
        return {};
    }
    // Parsing comes before either field is touched, so a string that does not parse leaves the
    // node with the accelerator it had.
    auto parsed = parse_accelerator(*text);
    if (!parsed) return bad(call, "accelerator", parsed.error());
    node.accelerator_text = std::move(text);
    node.accelerator = std::move(*parsed);
    return {};
}

// A theme icon name, or {"rgba": [bytes], "width": w, "height": h}; null takes the icon away.
std::expected<std::optional<MenuIcon>, std::string> icon_of(const PageCall& c, const json& value) {
    // Shared by make and set_icon. Besides the two forms above it takes the resource id of an
    // image. The forms are told apart by JSON type: null, string, integer, then object. An error
    // means bad input, while an empty optional means no icon.
    const Invocation& call = c.call;
    auto wrong = [&] {
        return bad(call, "icon",
                   "expected a theme icon name, an image's resource id, or {rgba, width, height} with width x "
                   "height x 4 bytes, at most 1024 x 1024");
    };
    if (value.is_null()) return std::optional<MenuIcon>();
    MenuIcon icon;
    if (value.is_string()) {
        icon.name = value.get<std::string>();
        if (icon.name.empty()) return wrong();
        return icon;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        // Checked on the 64-bit number before the cast, since a larger value would wrap and name a
        // different resource. An id that is in range but unknown gets its own message below.
        if (number < 0 || number > std::numeric_limits<std::uint32_t>::max()) return wrong();
        const auto rid = static_cast<std::uint32_t>(number);
        auto resource = c.state.resources.get(rid);
        if (!resource) return bad(call, "icon", unknown_resource(rid));
        // The id may belong to any kind of resource, a menu for instance, so the cast decides
        // whether it is an image and a failed cast is reported as such.
        auto image = std::dynamic_pointer_cast<Image>(resource);
        if (!image) return bad(call, "icon", fmt::format("resource {} is not an image", rid));
        // Images from resources meet the same 1024 x 1024 limit as raw pixels do further down.
        if (image->width() > 1024 || image->height() > 1024) return wrong();
        icon.rgba = image->rgba();
        icon.width = image->width();
        icon.height = image->height();
        return icon;
    }
    // The order of the tests matters: contains finds nothing in a value that is not an object, and
    // operator[] on a const object requires the key to exist.
    if (!value.is_object() || !value.contains("rgba") || !value["rgba"].is_array()) return wrong();
    auto w = value.value("width", json()), h = value.value("height", json());
    // Both sides must lie in 1 to 1024 before they are narrowed and multiplied. The largest icon
    // therefore needs 1024 x 1024 x 4 = 4194304 array elements, which bounds the reserve below.
    if (!w.is_number_integer() || !h.is_number_integer() || w.get<std::int64_t>() <= 0 || h.get<std::int64_t>() <= 0 ||
        w.get<std::int64_t>() > 1024 || h.get<std::int64_t>() > 1024)
        return wrong();
    icon.width = w.get<std::uint32_t>();
    icon.height = h.get<std::uint32_t>();
    const auto& rgba = value["rgba"];
    // The array must match the stated size exactly, at four elements per pixel: a 16 x 16 icon
    // needs 1024 of them, and 1023 or 1025 are refused.
    if (rgba.size() != std::size_t(icon.width) * icon.height * 4)
        return wrong();
    icon.rgba.reserve(rgba.size());
    for (const auto& byte : rgba) {
        // Each element is range-checked because a plain conversion to a byte would wrap, turning
        // 256 into 0.
        if (!byte.is_number_integer() || byte.get<std::int64_t>() < 0 || byte.get<std::int64_t>() > 255) return wrong();
        icon.rgba.push_back(byte.get<std::uint8_t>());
    }
    return icon;
}

// Builds nodes from the page's descriptions; they become resources only once
// the whole description has been read, so a failed call leaves nothing behind.
class NodeMaker {
public:
    // Holds a reference to the call, so a NodeMaker must not outlive the command that made it. put
    // and make_menu keep it as a local variable.
    NodeMaker(PageCall& c) : c_(c) {}

    // `depth` is 0 for a menu built on its own and 1 for entries added to an existing one; each
    // level of "items" adds one.
    std::expected<Node, std::string> make(const json& spec, int depth);
    // An entry to put into `holder`: a resource id, or the description of a new entry.
    std::expected<Node, std::string> entry(const MenuNode& holder, const json& value, int depth);
    std::expected<std::vector<Node>, std::string> entries(const MenuNode& holder, const json& list, int depth);
    // Call this once, after the last check that can reject the command. Only new nodes are in
    // made_, so entries the page named by resource id keep the rid they have. A second call would
    // register the new nodes again and overwrite their rids.
    void commit() {
        for (auto& node : made_) node->rid = c_.state.resources.add(node);
    }

private:
    std::expected<void, std::string> predefined(MenuNode& node, const json& item);

    PageCall& c_;
    // Nodes finished so far, entries before the node that holds them. If the command fails before
    // commit, they go away together with the NodeMaker.
    std::vector<Node> made_;
};

std::expected<void, std::string> NodeMaker::predefined(MenuNode& node, const json& item) {
    std::string name;
    json metadata = json::object();
    // Two forms are accepted: a bare name such as "Quit", or an object with exactly one key, such
    // as {"About": {"name": "Notes"}}, where the key is the item's name and the inner object its
    // metadata.
    if (item.is_string()) {
        name = item.get<std::string>();
    } else if (item.is_object() && item.size() == 1 && item.begin().value().is_object()) {
        name = item.begin().key();
        metadata = item.begin().value();
    } else {
        return bad(c_.call, "item", "expected the name of a predefined menu item");
    }
    auto kind = predefined_named(name);
    if (!kind) return bad(c_.call, "item", fmt::format("unknown predefined menu item `{}`", name));
    node.predefined = *kind;
    // Starts from the application's own name and version; the loop below replaces only the fields
    // the page gives, so a partial description keeps the rest.
    node.about = {c_.config.info.name, c_.config.info.version, "", "", ""};
    for (auto [key, field] : {std::pair{"name", &node.about.name}, {"version", &node.about.version},
                              {"comments", &node.about.comments}, {"copyright", &node.about.copyright},
                              {"website", &node.about.website}}) {
        auto value = option<std::string>(c_.call, metadata, key);
        if (!value) return std::unexpected(value.error());
        if (*value) *field = **value;
    }
    // The about box turns the website into a link the desktop opens: web pages only.
    const auto& site = node.about.website;
    if (!site.empty() && !site.starts_with("https://") && !site.starts_with("http://"))
        return bad(c_.call, "website", "expected an http or https URL");
    // Runs after the metadata is read because the label may contain the name: About with the name
    // "Notes" becomes "About Notes". make can still replace this text afterwards.
    node.text = default_text(*kind, node.about.name);
    // The result can be dropped because the string comes from the fixed table in
    // default_accelerator and not from the page. If it did not parse, the entry would simply have
    // no shortcut.
    if (auto accelerator = default_accelerator(*kind)) (void)set_accelerator(c_.call, node, *accelerator);
    return {};
}

// Reads one description and, through entries, those nested in it. The node stays private to this
// call until it is complete: each failure returns before it is put into made_.
std::expected<Node, std::string> NodeMaker::make(const json& spec, int depth) {
    // Tested before anything else, so the recursion is cut off at the first level that is too
    // deep. Starting at 0, levels up to 32 are read and level 33 is refused.
    if (depth > MAX_DEPTH) return bad(c_.call, "items", fmt::format("menus nest deeper than {} levels", MAX_DEPTH));
    if (!spec.is_object())
        return bad(c_.call, "items", fmt::format("invalid type: {}, expected a menu item", spec.type_name()));
    auto kind_name = option<std::string>(c_.call, spec, "kind");
    if (!kind_name) return std::unexpected(kind_name.error());
    if (!*kind_name) return bad(c_.call, "kind", "missing required key kind");
    auto kind = menu_kind_named(**kind_name);
    if (!kind) return bad(c_.call, "kind", fmt::format("unknown menu kind `{}`", **kind_name));
    const json options = spec.value("options", json::object());
    if (!options.is_object())
        return bad(c_.call, "options", fmt::format("invalid type: {}, expected an object", options.type_name()));

    auto node = std::make_shared<MenuNode>();
    node->kind = *kind;
    auto id = option<std::string>(c_.call, options, "id");
    if (!id) return std::unexpected(id.error());
    // value_or evaluates its argument even when the page gave an id, so a number is used up either
    // way and generated ids may have gaps.
    node->id = id->value_or(generated_id());

    // Has to come before the text is read below: it fills in the default label, which a "text"
    // from the page then replaces.
    if (*kind == MenuKind::Predefined) {
        auto item = options.find("item");
        if (item == options.end() || item->is_null()) return bad(c_.call, "item", "missing required key item");
        if (auto made = predefined(*node, *item); !made) return std::unexpected(made.error());
    }
    if (*kind != MenuKind::Menu) {
        auto text = option<std::string>(c_.call, options, "text");
        if (!text) return std::unexpected(text.error());
        // Only a predefined item may go without text, since it already has its default label. For
        // the other kinds that reach this point the key is required.
        if (*text) node->text = **text;
        else if (*kind != MenuKind::Predefined) return bad(c_.call, "text", "missing required key text");
        auto enabled = option<bool>(c_.call, options, "enabled");
        if (!enabled) return std::unexpected(enabled.error());
        node->enabled = enabled->value_or(true);
    }
    if (*kind == MenuKind::Check) {
        auto checked = option<bool>(c_.call, options, "checked");
        if (!checked) return std::unexpected(checked.error());
        node->checked = checked->value_or(false);
    }
    if (*kind == MenuKind::Item || *kind == MenuKind::Check || *kind == MenuKind::Icon) {
        auto accelerator = option<std::string>(c_.call, options, "accelerator");
        if (!accelerator) return std::unexpected(accelerator.error());
        // With no accelerator given, this passes an empty optional, which leaves both accelerator
        // fields unset.
        if (auto set = set_accelerator(c_.call, *node, *accelerator); !set) return std::unexpected(set.error());
        // "handler" is read from the description itself, beside "kind", and not from "options". It
        // is stored with the label of the calling window, so the action records which window the
        // number belongs to.
        auto handler = option<std::uint32_t>(c_.call, spec, "handler");
        if (!handler) return std::unexpected(handler.error());
        if (*handler) node->action = MenuAction{c_.call.window_label, **handler};
    }
    if (*kind == MenuKind::Icon) {
        // A missing icon is passed on as null, so an Icon entry may be created without a picture
        // and get one later through set_icon.
        auto icon = icon_of(c_, options.value("icon", json()));
        if (!icon) return std::unexpected(icon.error());
        node->icon = std::move(*icon);
    }
    // A missing or null "items" gives an empty holder, which the page can fill later with append,
    // prepend or insert.
    if (node->holds_items() && options.contains("items") && !options["items"].is_null()) {
        auto items = entries(*node, options["items"], depth + 1);
        if (!items) return std::unexpected(items.error());
        node->items = std::move(*items);
    }
    // Reached only when the node and its entries have been read without error, which is what keeps
    // half-read nodes out of commit.
    made_.push_back(node);
    return node;
}

std::expected<Node, std::string> NodeMaker::entry(const MenuNode& holder, const json& value, int depth) {
    // A number names an existing node, whose lookup goes by resource id; anything else is read as
    // a description. A fraction such as 1.5 counts as a number too and is refused by node_by_rid.
    auto node = value.is_number() ? node_by_rid(c_.call, c_.state, "items", value) : make(value, depth);
    if (!node) return node;
    if ((*node)->kind == MenuKind::Menu)
        return bad(c_.call, "items", "a menu cannot be an entry of a menu; use a submenu");
    // Asked of the finished entry, when its nested entries are in place to be searched. Adding to
    // submenu 5 a new submenu whose own items name 5 would otherwise close a ring, and a walk down
    // the entries would never end.
    if ((*node)->contains(holder)) return bad(c_.call, "items", "a submenu cannot hold itself");
    return node;
}

// Reads the list in order and stops at the first bad element, so the caller gets either the full
// list or an error. Together with make and entry it forms the recursion that `depth` limits.
std::expected<std::vector<Node>, std::string> NodeMaker::entries(const MenuNode& holder, const json& list, int depth) {
    if (!list.is_array())
        return bad(c_.call, "items",
                   fmt::format("invalid type: {}, expected an array of menu items", list.type_name()));
    std::vector<Node> nodes;
    for (const auto& value : list) {
        auto node = entry(holder, value, depth);
        if (!node) return std::unexpected(node.error());
        nodes.push_back(std::move(*node));
    }
    return nodes;
}

// Adds the entries of "items" to the target menu at `position` (none: at the end).
void put(PageCall& c, std::optional<std::size_t> position) {
    auto holder = target(c, HOLDERS);
    if (!holder) return c.call.responder.reject(holder.error());
    auto list = c.call.args.find("items");
    if (list == c.call.args.end() || list->is_null())
        return c.call.responder.reject(argument_error(c.call.command, "items", "missing required key items"));
    // Builds the new entries without touching the menu. Until commit, a rejection leaves both the
    // menu and the page's resources as they were.
    NodeMaker maker(c);
    auto nodes = maker.entries(**holder, *list, 1);
    if (!nodes) return c.call.responder.reject(nodes.error());
    auto& items = (*holder)->items;
    std::size_t at = position.value_or(items.size());
    // A position equal to the number of entries is allowed and appends: with 3 entries, 0 to 3 are
    // valid and 4 is rejected. insert must never get an iterator beyond end().
    if (at > items.size())
        return c.call.responder.reject(
            argument_error(c.call.command, "position",
                           fmt::format("position {} is past the end of the menu ({} entries)", at, items.size())));
    // Comes after the position check, so a call rejected for its position registers no resources.
    maker.commit();
    items.insert(items.begin() + std::ptrdiff_t(at), nodes->begin(), nodes->end());
    // Editing the node changes only the data here; the backend has to be told, or a menu already
    // on screen would not follow. The other changing commands do the same.
    c.call.app.backend().menu_changed(*holder);
    c.call.responder.resolve(nullptr);
}

// Reads or changes one property of an entry of `kinds`.
template <typename T>
void property(PageCommandTable& table, std::string_view getter, std::string_view setter, std::string_view key,
              std::vector<MenuKind> kinds, T MenuNode::*field) {
    // The commands run long after this function has returned, so they hold copies of the kinds,
    // the member pointer and the key.
    add(table, getter, [kinds, field](PageCall& c) {
        auto node = target(c, kinds);
        if (!node) return c.call.responder.reject(node.error());
        c.call.responder.resolve((**node).*field);
    });
    add(table, setter, [kinds, field, key = std::string(key)](PageCall& c) {
        auto node = target(c, kinds);
        // Folds both failures into one: if the node was refused, its error takes the place of the
        // value's and the argument is not read. Past the check below, both are known to be good.
        auto value = node ? page_argument<T>(c.call, key) : std::unexpected(node.error());
        if (!value) return c.call.responder.reject(value.error());
        (**node).*field = std::move(*value);
        c.call.app.backend().menu_changed(*node);
        c.call.responder.resolve(nullptr);
    });
}

// The window a command is aimed at: the one in "label", or the calling window when the page names
// none.
std::expected<std::string, std::string> window_of(const Invocation& call) {
    return page_argument_or<std::string>(call, "label", call.window_label);
}

// The menu a page gets from create_default: what desktop applications on this system offer.
json default_menu_spec() {
    // These helpers write the same JSON a page would send, so the default menu passes through
    // NodeMaker::make and gets its ids, labels and shortcuts there.
    auto predefined = [](std::string_view item) {
        return json{{"kind", "PredefinedMenuItem"}, {"options", {{"item", item}}}};
    };
    auto submenu = [](std::string_view text, json items) {
        return json{{"kind", "Submenu"}, {"options", {{"text", text}, {"items", std::move(items)}}}};
    };
    return {{"kind", "Menu"},
            {"options",
             {{"items",
               {submenu("File", {predefined("CloseWindow"), predefined("Quit")}),
                submenu("Edit", {predefined("Undo"), predefined("Redo"), predefined("Separator"), predefined("Cut"),
                                 predefined("Copy"), predefined("Paste"), predefined("Separator"),
                                 predefined("SelectAll")}),
                submenu("View", {predefined("Fullscreen")}),
                submenu("Window", {predefined("Minimize"), predefined("Maximize"), predefined("Separator"),
                                   predefined("CloseWindow")}),
                submenu("Help", {predefined("About")})}}}}};
}

// Builds the whole tree first and registers it only on success. The page gets the description of
// the top node alone and can ask for the entries with "items".
void make_menu(PageCall& c, const json& spec) {
    NodeMaker maker(c);
    auto node = maker.make(spec, 0);
    if (!node) return c.call.responder.reject(node.error());
    maker.commit();
    c.call.responder.resolve(describe(c.state, *node));
}

}  // namespace

void add_menu_commands(PageCommandTable& table) {
    // The arguments as a whole serve as the description, so "kind", "options" and "handler" sit at
    // their top level.
    add(table, "new", [](PageCall& c) { make_menu(c, c.call.args); });
    add(table, "create_default", [](PageCall& c) { make_menu(c, default_menu_spec()); });

    add(table, "append", [](PageCall& c) { put(c, std::nullopt); });
    // Several entries keep their order: prepending A and B to a menu holding C gives A, B, C.
    add(table, "prepend", [](PageCall& c) { put(c, 0); });
    add(table, "insert", [](PageCall& c) {
        auto position = page_argument<std::size_t>(c.call, "position");
        if (!position) return c.call.responder.reject(position.error());
        put(c, *position);
    });
    add(table, "remove", [](PageCall& c) {
        auto holder = target(c, HOLDERS);
        if (!holder) return c.call.responder.reject(holder.error());
        auto item = c.call.args.find("item");
        if (item == c.call.args.end() || item->is_null())
            return c.call.responder.reject(argument_error(c.call.command, "item", "missing required key item"));
        auto node = node_by_rid(c.call, c.state, "item", *item);
        if (!node) return c.call.responder.reject(node.error());
        auto& items = (*holder)->items;
        // Compares pointers, so it looks for this very node and not for one with an equal id. Only
        // direct entries are searched, and if the node is listed twice only the first is taken
        // out.
        auto at = std::find(items.begin(), items.end(), *node);
        if (at == items.end())
            return c.call.responder.reject(
                argument_error(c.call.command, "item", "the item is not an entry of this menu"));
        items.erase(at);
        c.call.app.backend().menu_changed(*holder);
        c.call.responder.resolve(nullptr);
    });
    add(table, "remove_at", [](PageCall& c) {
        auto holder = target(c, HOLDERS);
        auto position = holder ? page_argument<std::size_t>(c.call, "position") : std::unexpected(holder.error());
        if (!position) return c.call.responder.reject(position.error());
        auto& items = (*holder)->items;
        // Unlike "remove", a position past the end is not an error: nothing changes and the page
        // gets null.
        if (*position >= items.size()) return c.call.responder.resolve(nullptr);
        // Keeps a reference across the erase, which might otherwise destroy the node before it is
        // described to the page.
        Node gone = items[*position];
        items.erase(items.begin() + std::ptrdiff_t(*position));
        c.call.app.backend().menu_changed(*holder);
        c.call.responder.resolve(describe(c.state, gone));
    });
    add(table, "items", [](PageCall& c) {
        auto holder = target(c, HOLDERS);
        if (!holder) return c.call.responder.reject(holder.error());
        json list = json::array();
        // describe may register a node again here, so each entry in the answer has a rid the page
        // can use.
        for (const auto& item : (*holder)->items) list.push_back(describe(c.state, item));
        c.call.responder.resolve(std::move(list));
    });
    add(table, "get", [](PageCall& c) {
        auto holder = target(c, HOLDERS);
        auto id = holder ? page_argument<std::string>(c.call, "id") : std::unexpected(holder.error());
        if (!id) return c.call.responder.reject(id.error());
        c.call.responder.resolve(describe(c.state, (*holder)->find(*id)));
    });

    // Six commands from three calls. Text and enabled state apply to predefined items as well,
    // apart from separators; the checked state belongs to Check entries alone.
    property<std::string>(table, "text", "set_text", "text", LABELLED, &MenuNode::text);
    property<bool>(table, "is_enabled", "set_enabled", "enabled", LABELLED, &MenuNode::enabled);
    property<bool>(table, "is_checked", "set_checked", "checked", {MenuKind::Check}, &MenuNode::checked);
    add(table, "set_accelerator", [](PageCall& c) {
        auto node = target(c, WITH_ACCELERATOR);
        if (!node) return c.call.responder.reject(node.error());
        // null takes the accelerator away.
        auto text = option<std::string>(c.call, c.call.args, "accelerator");
        if (!text) return c.call.responder.reject(text.error());
        // A string that does not parse rejects the call before the backend is told, and the old
        // accelerator stays.
        if (auto set = set_accelerator(c.call, **node, *text); !set) return c.call.responder.reject(set.error());
        c.call.app.backend().menu_changed(*node);
        c.call.responder.resolve(nullptr);
    });
    add(table, "set_icon", [](PageCall& c) {
        auto node = target(c, {MenuKind::Icon});
        if (!node) return c.call.responder.reject(node.error());
        // A missing "icon" is treated like null and takes the icon away.
        auto icon = icon_of(c, c.call.args.value("icon", json()));
        if (!icon) return c.call.responder.reject(icon.error());
        (*node)->icon = std::move(*icon);
        c.call.app.backend().menu_changed(*node);
        c.call.responder.resolve(nullptr);
    });

    add(table, "popup", [](PageCall& c) {
        auto menu = target(c, HOLDERS);
        auto label = menu ? window_of(c.call) : std::unexpected(menu.error());
        if (!label) return c.call.responder.reject(label.error());
        // Stays empty when the page gives no position, and is handed to the backend that way.
        std::optional<std::pair<double, double>> at;
        if (auto it = c.call.args.find("at"); it != c.call.args.end() && !it->is_null()) {
            // is_object has to be tested first, since value throws on anything but an object. A
            // missing coordinate reads as null and fails the number test.
            if (!it->is_object() || !it->value("x", json()).is_number() || !it->value("y", json()).is_number())
                return c.call.responder.reject(
                    argument_error(c.call.command, "at", "expected {x, y} in logical pixels"));
            at = {(*it)["x"].get<double>(), (*it)["y"].get<double>()};
        }
        answer(c.call, c.call.app.backend().popup_menu(*menu, *label, at));
    });
    add(table, "set_as_window_menu", [](PageCall& c) {
        auto menu = target(c, {MenuKind::Menu});
        auto label = menu ? window_of(c.call) : std::unexpected(menu.error());
        if (!label) return c.call.responder.reject(label.error());
        auto& backend = c.call.app.backend();
        // Asked for before the new menu is set, because afterwards the backend would answer with
        // the new one.
        auto previous = backend.window_menu(*label);
        if (auto set = backend.set_window_menu(*label, *menu); !set) return c.call.responder.reject(set.error());
        c.call.responder.resolve(describe(c.state, previous));
    });
    add(table, "set_as_app_menu", [](PageCall& c) {
        auto menu = target(c, {MenuKind::Menu});
        if (!menu) return c.call.responder.reject(menu.error());
        auto& backend = c.call.app.backend();
        auto previous = backend.app_menu();
        // As with the window menu, the earlier menu is fetched first and returned to the page only
        // if the change succeeds.
        if (auto set = backend.set_app_menu(*menu); !set) return c.call.responder.reject(set.error());
        c.call.responder.resolve(describe(c.state, previous));
    });
    // The application menu's Window and Help submenus exist on macOS only.
    for (auto name : {"set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"})
        add(table, name, [](PageCall& c) {
            // The rid is still checked, so a wrong one is rejected, but the backend is not called
            // and a valid submenu simply gets null.
            auto submenu = target(c, {MenuKind::Submenu});
            if (!submenu) return c.call.responder.reject(submenu.error());
            c.call.responder.resolve(nullptr);
        });
}

}  // namespace vemlar::desktop
