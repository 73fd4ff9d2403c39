/*
 * Runs the application on GTK: it owns the windows with their web views, the menus and the tray
 * icons, and carries calls between pages and the application core. One thread runs the main loop
 * and handles the widgets; calls from other threads are either posted to that loop or turned down.
 * A page's message is parsed, given the web view's own URL and dispatched to the core, and the
 * answer goes back through a reply object. Closing the last window or asking for an exit ends the
 * loop, after which the remaining windows are destroyed and the result is returned.
 */
#include "desktop/gtk/gtk_app.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/app_core.hpp"
#include "desktop/gtk/app_scheme.hpp"
#include "desktop/gtk/gtk_link_click.hpp"
#include "desktop/gtk/gtk_menu.hpp"
#include "desktop/gtk/gtk_tray.hpp"
#include "desktop/gtk/gtk_webview.hpp"
#include "desktop/gtk/gtk_window_facts.hpp"
#include "desktop/gtk/script_reply.hpp"
#include "desktop/gtk/ui_queue.hpp"
#include "desktop/origin.hpp"
#include "desktop/page_scripts.hpp"

namespace vemlar::desktop {

namespace {

class GtkApp;

// One window and its web view; owned by the UI thread.
struct WebWindow {
    GtkApp* app;
    std::string label;
    GtkWidget* window;
    WebKitWebView* view;
    PageLoadHandler on_page_load;
};

// A null `world` puts the script among the page's own scripts, a name puts it into a script world
// apart from them; a null `allow_list` sets no limit on the page's address.
void add_script(WebKitUserContentManager* content, std::string_view source, WebKitUserContentInjectedFrames frames,
                const char* world, const char* const* allow_list) {
    std::string text(source);
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                 world, allow_list, nullptr)
              : webkit_user_script_new(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                       nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

GdkPixbuf* icon_pixbuf(const WindowIcon& icon) {
    // Four bytes a pixel: a 32 by 32 icon needs 4096. The cast comes first so that the product is
    // worked out in std::size_t. Too few bytes or no width gives null, and create_window() then
    // sets no icon.
    if (icon.rgba.size() < std::size_t(icon.width) * icon.height * 4 || icon.width == 0) return nullptr;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                  int(icon.height), int(icon.width) * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

class GtkApp : public AppBackend {
public:
    // The constructing thread is taken as the UI thread, so run() has to be called on the same
    // one.
    GtkApp(Hooks hooks, AppConfig config)
        : core_(std::move(hooks), config_),
          config_(std::move(config)),
          ui_thread_(std::this_thread::get_id()),
          menus_({[this](const std::shared_ptr<MenuNode>& item) {
                      // shared_from_this() works only once a shared_ptr owns the object, so the
                      // handle is made when a choice arrives, not while the constructor runs.
                      announce_menu_choice(AppHandle(shared_from_this()), *item);
                  },
                  [this] { exit(0); }}) {}

    std::expected<int, std::string> run();

    const std::string& identifier() const override { return config_.identifier; }
    const PluginConfig& plugin_config() const override { return config_.plugins; }
    const AppInfo& app_info() const override { return config_.info; }
    void exit(int code) override;
    void emit(std::string_view event, const nlohmann::json& payload) override;
    void run_on_ui(std::function<void()> fn) override { post_to_ui(std::move(fn)); }
    std::expected<void, std::string> create_window(WindowSpec spec) override;
    std::vector<std::string> window_labels() const override {
        std::lock_guard g(lock_);
        return labels_;
    }
    std::expected<void, std::string> window_command(const std::string& label, WindowCommand command) override;
    void deliver_menu_event(std::string id) override;
    std::expected<WindowFacts, std::string> window_facts(const std::string& label) override;
    std::vector<Monitor> monitors() override { return gdk_monitors(); }
    std::expected<PhysicalPosition, std::string> cursor_position() override { return gdk_cursor_position(); }
    std::expected<void, std::string> toggle_maximize(const std::string& label) override;
    std::expected<void, std::string> set_cursor_icon(const std::string& label, const std::string& icon) override;
    std::expected<void, std::string> set_window_menu(const std::string& label,
                                                     std::shared_ptr<MenuNode> menu) override {
        if (!on_ui_thread()) return std::unexpected("menus are changed on the UI thread");
        return menus_.set_window_menu(label, std::move(menu));
    }
    std::expected<void, std::string> set_app_menu(std::shared_ptr<MenuNode> menu) override {
        if (!on_ui_thread()) return std::unexpected("menus are changed on the UI thread");
        menus_.set_app_menu(std::move(menu));
        return {};
    }
    std::shared_ptr<MenuNode> window_menu(const std::string& label) override {
        return on_ui_thread() ? menus_.window_menu(label) : nullptr;
    }
    std::shared_ptr<MenuNode> app_menu() override { return on_ui_thread() ? menus_.app_menu() : nullptr; }
    void menu_changed(const std::shared_ptr<MenuNode>& node) override {
        if (on_ui_thread()) menus_.changed(*node);
    }
    std::expected<void, std::string> popup_menu(const std::shared_ptr<MenuNode>& menu, const std::string& label,
                                                std::optional<std::pair<double, double>> at) override {
        if (!on_ui_thread()) return std::unexpected("menus are changed on the UI thread");
        return menus_.popup(menu, label, at);
    }
    std::expected<PhysicalPosition, std::string> webview_position(const std::string& label) override;
    std::expected<PhysicalSize, std::string> webview_size(const std::string& label) override;
    std::expected<void, std::string> toggle_devtools(const std::string& label) override;
    std::expected<void, std::string> tray_apply(const std::string& id, const TrayState& state) override;
    void tray_remove(const std::string& id) override;

    // Signal handlers (UI thread).
    void page_load(WebWindow& w, WebKitLoadEvent event);
    void invoked(WebWindow& w, JSCValue* message, WebKitScriptMessageReply* reply);
    bool decide_policy(WebWindow& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void destroyed(WebWindow& w);

private:
    bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
    // Posted work holds the application alive until it has run.
    std::shared_ptr<GtkApp> shared_self() { return std::static_pointer_cast<GtkApp>(shared_from_this()); }
    WebKitWebContext* make_context();
    WebKitUserContentManager* make_content(const std::optional<std::string>& init_script, const std::string& origin,
                                           const std::string& label);
    WebWindow* find(std::string_view label);
    void hand_over_link(WebWindow& w, const std::string& url);
    void perform(const std::string& label, const WindowCommand& command);
    void teardown();

    AppCore core_;
    AppConfig config_;
    std::thread::id ui_thread_;
    // Shared by the web views of all windows; run() makes it before the loop and teardown()
    // releases it after the windows.
    WebKitWebContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    // Signal handlers receive the address of a WebWindow, so the vector holds unique_ptrs: growing
    // it moves the pointers and leaves the records where they are.
    std::vector<std::unique_ptr<WebWindow>> windows_;  // UI thread only
    GtkMenus menus_;                                   // UI thread only
    std::optional<std::string> setup_error_;
    std::unique_ptr<GtkTrays> trays_;  // made with the first tray icon

    // Guards labels_ alone. It must not be held while a window is destroyed, as destroyed() takes
    // it too.
    mutable std::mutex lock_;
    std::vector<std::string> labels_;  // the open windows, for lookups from any thread

    std::atomic<bool> exiting_{false};
    std::atomic<int> exit_code_{0};
};

void GtkApp::exit(int code) {
    bool expected = false;
    // Only the first call counts. After exit(3), teardown() closes the windows and the last of
    // them calls exit(0), which returns here and leaves the code at 3.
    if (!exiting_.compare_exchange_strong(expected, true)) return;
    exit_code_ = code;
    // Quitting from inside the loop: a quit before the loop runs would be lost.
    auto self = shared_self();
    post_to_ui([self] {
        if (self->loop_) g_main_loop_quit(self->loop_);
    });
}

void GtkApp::emit(std::string_view event, const nlohmann::json& payload) {
    auto self = shared_self();
    // The script is built at once, in the capture, so `payload` need not outlive the call; the
    // windows that get it are those open when the job runs.
    post_to_ui([self, script = event_delivery_script(event, payload)] {
        for (auto& w : self->windows_)
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
    });
}

void GtkApp::deliver_menu_event(std::string id) {
    auto self = shared_self();
    auto deliver = [self, id = std::move(id)] { self->core_.menu_event(AppHandle(self), id); };
    // On the UI thread the handler has run before this returns; from another thread it runs later,
    // from the loop.
    if (on_ui_thread()) deliver();
    else post_to_ui(std::move(deliver));
}

WebWindow* GtkApp::find(std::string_view label) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto& w) { return w->label == label; });
    return it == windows_.end() ? nullptr : it->get();
}

std::expected<WindowFacts, std::string> GtkApp::window_facts(const std::string& label) {
    // Off the UI thread windows_ is not searched, and the caller gets the same error as for an
    // unknown label. The methods below that look up `w` this way act alike.
    WebWindow* w = on_ui_thread() ? find(label) : nullptr;
    if (!w) return std::unexpected(window_not_found(label));
    return gtk_window_facts(GTK_WINDOW(w->window));
}

std::expected<void, std::string> GtkApp::toggle_maximize(const std::string& label) {
    WebWindow* w = on_ui_thread() ? find(label) : nullptr;
    if (!w) return std::unexpected(window_not_found(label));
    gtk_toggle_maximize(GTK_WINDOW(w->window));
    return {};
}

std::expected<void, std::string> GtkApp::set_cursor_icon(const std::string& label, const std::string& icon) {
    WebWindow* w = on_ui_thread() ? find(label) : nullptr;
    if (!w) return std::unexpected(window_not_found(label));
    if (!gtk_set_cursor(GTK_WIDGET(w->view), icon.c_str())) return std::unexpected(fmt::format("unknown cursor icon `{}`", icon));
    return {};
}

std::expected<PhysicalPosition, std::string> GtkApp::webview_position(const std::string& label) {
    WebWindow* w = on_ui_thread() ? find(label) : nullptr;
    if (!w) return std::unexpected(window_not_found(label));
    return gtk_webview_position(w->view);
}

std::expected<PhysicalSize, std::string> GtkApp::webview_size(const std::string& label) {
    WebWindow* w = on_ui_thread() ? find(label) : nullptr;
    if (!w) return std::unexpected(window_not_found(label));
    return gtk_webview_size(w->view);
}

std::expected<void, std::string> GtkApp::toggle_devtools(const std::string& label) {
    WebWindow* w = on_ui_thread() ? find(label) : nullptr;
    if (!w) return std::unexpected(window_not_found(label));
    gtk_toggle_inspector(w->view);
    return {};
}

std::expected<void, std::string> GtkApp::tray_apply(const std::string& id, const TrayState& state) {
    if (!on_ui_thread()) return std::unexpected("tray icons are changed on the UI thread");
    // Made on first use. The callback lets the trays get their menus from menus_, which goes on
    // tracking changes to them.
    if (!trays_)
        trays_ = std::make_unique<GtkTrays>(config_.identifier, config_.window_icon,
                                            [this](const std::shared_ptr<Resource>& menu) { return menus_.tray_menu(menu); });
    return trays_->apply(id, state);
}

void GtkApp::tray_remove(const std::string& id) {
    if (trays_ && on_ui_thread()) trays_->remove(id);
}

std::expected<void, std::string> GtkApp::window_command(const std::string& label, WindowCommand command) {
    {
        // labels_ is the copy of the window list that other threads may read. The block ends the
        // lock before perform(), because Close destroys the window at once and destroyed() takes
        // the same mutex, which would then block itself.
        std::lock_guard g(lock_);
        if (std::find(labels_.begin(), labels_.end(), label) == labels_.end())
            return std::unexpected(window_not_found(label));
    }
    if (on_ui_thread()) {
        perform(label, command);
        return {};
    }
    auto self = shared_self();
    // Success means that the window was there when asked; it may close before the job runs, and
    // perform() then does nothing.
    post_to_ui([self, label, command = std::move(command)] { self->perform(label, command); });
    return {};
}

void GtkApp::perform(const std::string& label, const WindowCommand& command) {
    WebWindow* w = find(label);
    if (!w) return;  // closed meanwhile
    // Close runs destroyed() before gtk_widget_destroy returns, and that frees `w`, so nothing may
    // use it after this chain.
    if (std::holds_alternative<Show>(command)) gtk_widget_show(w->window);
    else if (std::holds_alternative<Focus>(command)) gtk_window_present(GTK_WINDOW(w->window));
    else if (std::holds_alternative<Close>(command)) gtk_widget_destroy(w->window);
    else if (auto* eval = std::get_if<Eval>(&command))
        webkit_web_view_evaluate_javascript(w->view, eval->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
}

WebKitWebContext* GtkApp::make_context() {
    WebKitWebsiteDataManager* data = nullptr;
    if (auto dir = AppHandle(shared_from_this()).app_data_dir()) {
        auto base = *dir / "webview";
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               (base / "cache").c_str(), nullptr);
    } else {
        // With no data directory to be had, what the pages store is kept in memory and ends with
        // the process.
        data = webkit_website_data_manager_new_ephemeral();
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The scheme handler keeps the address of config_.assets, so config_ must stay in place for as
    // long as the context lives.
    register_app_scheme(context, &config_.assets);
    return context;
}

WebKitUserContentManager* GtkApp::make_content(const std::optional<std::string>& init_script,
                                               const std::string& origin, const std::string& label) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Scripts run at document start in the order they are added, so the window's metadata and the
    // page API are in place before the extra scripts from config_ and the window's own script.
    add_script(content, window_metadata_script(label), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr, nullptr);
    add_script(content, page_api_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr, nullptr);
    for (auto& script : config_.page_api_scripts)
        add_script(content, script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr, nullptr);
    // The bridge goes into a world of its own, the same one in which create_window() registers the
    // message channel. Page scripts share the document with it but not its variables.
    add_script(content, bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, BRIDGE_WORLD, nullptr);
    if (init_script) {
        // The window's script is bound to the origin of its first URL twice: by the allow list and
        // by the wrapper that confine_to_origin() puts around it.
        std::string pattern = origin_pattern(origin);
        const char* allow[] = {pattern.c_str(), nullptr};
        add_script(content, confine_to_origin(*init_script, origin), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr,
                   allow);
    }
    return content;
}

std::expected<void, std::string> GtkApp::create_window(WindowSpec spec) {
    if (!on_ui_thread()) return std::unexpected("windows are built on the UI thread");
    // Labels are the keys by which commands, menus and events find a window, so a second window
    // under the same label is refused.
    if (find(spec.label)) return std::unexpected(window_exists(spec.label));
    std::string url = std::visit(
        [](auto& c) {
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, AppPage>) return app_page_url(c.path);
            else return c.url;
        },
        spec.content);
    // Checked before anything is created, so a bad URL leaves no half-built window behind.
    auto origin = origin_of(url);
    if (!origin) return std::unexpected(fmt::format("invalid window URL `{}`", url));

    auto w = std::make_unique<WebWindow>(WebWindow{this, spec.label, nullptr, nullptr, std::move(spec.on_page_load)});
    WebKitUserContentManager* content = make_content(spec.initialization_script, *origin, spec.label);
    // Connected before the channel is registered, so that no message can arrive without a handler.
    // Returning TRUE says that the reply is taken care of, now or later.
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + BRIDGE_CHANNEL).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    WebWindow* w) -> gboolean {
                         w->app->invoked(*w, message, reply);
                         return TRUE;
                     }),
                     w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_CHANNEL, BRIDGE_WORLD);
    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    // The view holds its own reference; destroyed() gets the manager back from it.
    g_object_unref(content);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_default_size(window, int(spec.inner_size.width), int(spec.inner_size.height));
    // The minimum is set on the view and not on the window, so a menu bar takes its height on top
    // of it.
    if (spec.min_inner_size)
        gtk_widget_set_size_request(GTK_WIDGET(w->view), int(spec.min_inner_size->width),
                                    int(spec.min_inner_size->height));
    if (spec.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = icon_pixbuf(config_.window_icon)) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));

    g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, WebWindow* w) {
                         w->app->page_load(*w, event);
                     }),
                     w.get());
    g_signal_connect(w->view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    WebWindow* w) -> gboolean { return w->app->decide_policy(*w, decision, type); }),
                     w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, WebWindow* w) { w->app->destroyed(*w); }),
                     w.get());
    {
        // From here on other threads can address the window. Their commands are posted to this
        // thread, so they run after windows_ has it too.
        std::lock_guard g(lock_);
        labels_.push_back(w->label);
    }
    WebWindow* made = w.get();
    windows_.push_back(std::move(w));
    menus_.window_created(made->label, GTK_WINDOW(made->window), made->view);
    if (spec.visible) gtk_widget_show(made->window);
    // Loading starts last, with the signals connected, so the page-load handler gets to see the
    // first Started event.
    webkit_web_view_load_uri(made->view, url.c_str());
    return {};
}

void GtkApp::page_load(WebWindow& w, WebKitLoadEvent event) {
    // Redirects and commits are dropped; the handler hears of the start and the end alone. WebKit
    // sends FINISHED after a failed load too, so Finished does not prove that the page is there.
    if (!w.on_page_load || (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED)) return;
    const char* uri = webkit_web_view_get_uri(w.view);
    // A copy: the handler may close this very window.
    PageLoadHandler handler = w.on_page_load;
    handler(Window(shared_from_this(), w.label),
            event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Started : PageLoadEvent::Finished, uri ? uri : "");
}

void GtkApp::invoked(WebWindow& w, JSCValue* message, WebKitScriptMessageReply* reply) {
    ScriptReply answer(reply, jsc_value_get_context(message));
    char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    // Parsing without exceptions: a message that is no string becomes "", which like broken JSON
    // gives a discarded value, and that fails the is_object() test below.
    auto call = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (!call.is_object() || !call.contains("command") || !call["command"].is_string()) {
        answer.settle(false, "invalid invocation");
        return;
    }
    // The URL comes from the web view itself, never from what the page sent.
    const char* uri = webkit_web_view_get_uri(w.view);
    // The lambda copies the reply object, so a command may answer after this function has
    // returned.
    Responder responder([answer](bool ok, nlohmann::json value) { answer.settle(ok, std::move(value)); });
    // Missing "args" become an empty object: {"command":"x"} is dispatched with {}.
    core_.dispatch(Invocation{call["command"].get<std::string>(), call.value("args", nlohmann::json::object()),
                              uri ? uri : "", w.label, AppHandle(shared_from_this()), std::move(responder)});
}

// True tells WebKit that the decision has been made here; false leaves it to the default, which
// for an ordinary link is to follow it.
bool GtkApp::decide_policy(WebWindow& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    auto click = gtk_link_click(decision, type);
    if (click && opener::hands_over(*click)) {
        webkit_policy_decision_ignore(decision);
        hand_over_link(w, click->url);
        return true;
    }
    // Only the application opens windows: a script's window.open, or a link
    // into a new window that the opener does not take, opens nothing.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return true;
    }
    return false;
}

void GtkApp::hand_over_link(WebWindow& w, const std::string& url) {
    // As the top page's own call: the window's rights and the opener's scope
    // decide, and a refusal goes to that page's console like its own would.
    auto self = shared_self();
    const char* uri = webkit_web_view_get_uri(w.view);
    // Only a refusal needs work. The label is captured and not the window, since the answer may
    // come on another thread or after the window has closed, when find() gives null.
    Responder responder([self, label = w.label](bool ok, nlohmann::json error) {
        if (ok) return;
        auto report = [self, label, script = console_error_script(error)] {
            if (WebWindow* w = self->find(label))
                webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr);
        };
        if (self->on_ui_thread()) report();
        else post_to_ui(std::move(report));
    });
    core_.dispatch(Invocation{std::string(opener::OPEN_URL), {{"url", url}}, uri ? uri : "", w.label,
                              AppHandle(self), std::move(responder)});
}

void GtkApp::destroyed(WebWindow& w) {
    {
        std::lock_guard g(lock_);
        std::erase(labels_, w.label);
    }
    menus_.window_destroyed(w.label);
    // The view and its content manager can outlive the window if something else holds a reference;
    // without this their signals would still carry a pointer to the freed record.
    g_signal_handlers_disconnect_by_data(w.view, &w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w.view), &w);
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto& p) { return p.get() == &w; });
    // `w` is owned by this very element. Moving the owner out keeps the record until the function
    // returns, after it has left the list.
    std::unique_ptr<WebWindow> gone = std::move(*it);
    windows_.erase(it);
    if (windows_.empty()) exit(0);
}

void GtkApp::teardown() {
    // Destroying a window re-enters destroyed(), which shrinks windows_.
    while (!windows_.empty()) gtk_widget_destroy(windows_.back()->window);
    core_.release();
    trays_.reset();
    if (context_) g_object_unref(context_);
    context_ = nullptr;
    if (loop_) g_main_loop_unref(loop_);
    loop_ = nullptr;
}

std::expected<int, std::string> GtkApp::run() {
    // Fails before a context or a loop exists, so there is nothing to tear down.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("failed to open a display (is DISPLAY set?)");
    context_ = make_context();
    loop_ = g_main_loop_new(nullptr, FALSE);
    auto self = shared_self();
    // Setup runs from inside the loop, so windows it builds are made on the UI thread and an exit
    // it asks for finds a loop to quit. On failure the 101 is not returned: setup_error_ takes its
    // place below.
    post_to_ui([self] {
        if (auto ready = self->core_.run_setup(AppHandle(self)); !ready) {
            self->setup_error_ = ready.error();
            self->exit(101);
        }
    });
    g_main_loop_run(loop_);
    teardown();
    if (setup_error_) return std::unexpected(fmt::format("error while setting up the application: {}", *setup_error_));
    return exit_code_.load();
}

}  // namespace

std::expected<int, std::string> run_gtk_app(Builder builder, AppConfig config) {
    // A shared_ptr is required, since run() calls shared_from_this(), which throws on an object
    // that none owns.
    auto app = std::make_shared<GtkApp>(std::move(builder).take(), std::move(config));
    return app->run();
}

}  // namespace vemlar::desktop
