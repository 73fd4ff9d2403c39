/*
 * Stands in for a window system with plain in-memory state. Requests change that state under
 * `lock_` and then add a journal entry through `record`, which wakes `pump_until`; posted jobs
 * wait in `posted_` until the UI thread pumps them. Handlers, jobs and the core are called with
 * `lock_` released, because they may call back into methods that take it, and the mutex is not
 * recursive. Windows live in two lists: `open_` holds the labels that exist now, while `built_`
 * keeps the specs of closed windows too.
 */
#include "desktop/headless.hpp"

#include <algorithm>

#include "desktop/image/image.hpp"
#include "desktop/tray.hpp"

namespace vemlar::desktop {

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Clang before 17 deduces no arguments for an aggregate without this guide.
template <class... F>
Overload(F...) -> Overload<F...>;

// The visit must cover each alternative of the variant, so a new command type fails to compile
// until it is given a name here.
std::string kind_of(const WindowCommand& command) {
    return std::visit(Overload{[](const Show&) { return std::string("show"); },
                               [](const Focus&) { return std::string("focus"); },
                               [](const Close&) { return std::string("close"); },
                               [](const Eval&) { return std::string("eval"); }},
                      command);
}

}  // namespace

HeadlessApp::HeadlessApp(Builder builder, AppConfig config)
    : core_(std::move(builder).take(), config_), config_(std::move(config)), ui_thread_(std::this_thread::get_id()) {}

// The constructor is private, so `make_shared` cannot reach it. `handle()` needs a `shared_ptr`
// owner to exist already, which is why setup runs in `start()` and not during construction.
std::shared_ptr<HeadlessApp> HeadlessApp::build(Builder builder, AppConfig config) {
    return std::shared_ptr<HeadlessApp>(new HeadlessApp(std::move(builder), std::move(config)));
}

std::expected<void, std::string> HeadlessApp::start() { return core_.run_setup(handle()); }

// Jobs are taken one at a time from the front, so a job posted by a running job is run in the same
// call and counted. A job that keeps reposting itself would therefore keep this from returning.
std::size_t HeadlessApp::pump() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard g(lock_);
            if (posted_.empty()) return ran;
            job = std::move(posted_.front());
            posted_.pop_front();
        }
        // Run outside the lock, since the job may itself post work or record a request.
        job();
        ++ran;
    }
}

// `done` is called without the lock, so it may use the locking accessors such as `requests()`.
// Even with a limit of 0 the queue is pumped and `done` is tested before any waiting.
bool HeadlessApp::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pump();
        if (done()) return true;
        std::unique_lock l(lock_);
        // Re-checked under the lock so a wake-up between pump() and here is not lost.
        if (!posted_.empty()) continue;
        // The journal only grows, so a changed size means that something was recorded during the
        // wait.
        auto seen = requests_.size();
        // False means the deadline passed with neither condition met. One last pump and test then
        // decide the result, after unlocking because `pump()` takes the same mutex.
        if (!changed_.wait_until(l, deadline, [&] { return !posted_.empty() || requests_.size() != seen; })) {
            l.unlock();
            pump();
            return done();
        }
    }
}

// Takes `lock_` itself, so callers must have released it.
void HeadlessApp::record(Request request) {
    {
        std::lock_guard g(lock_);
        requests_.push_back(std::move(request));
    }
    changed_.notify_all();
}

void HeadlessApp::note(Request request) { record(std::move(request)); }

// Gives a copy, so callers can run the handlers in it without the lock. A closed window yields
// nothing even though its spec is still in `built_`.
std::optional<WindowSpec> HeadlessApp::spec_of(const std::string& label) const {
    std::lock_guard g(lock_);
    if (std::find(open_.begin(), open_.end(), label) == open_.end()) return std::nullopt;
    // Searched from the back because a label can be built again after a close; the newest spec is
    // the one that belongs to the open window.
    for (auto it = built_.rbegin(); it != built_.rend(); ++it)
        if (it->label == label) return *it;
    return std::nullopt;
}

void HeadlessApp::deliver_page_load(const std::string& label, PageLoadEvent kind, const std::string& url) {
    auto spec = spec_of(label);
    if (spec && spec->on_page_load) spec->on_page_load(Window(shared_from_this(), label), kind, url);
}

// The future becomes ready when the responder is settled, which may be after this returns. If all
// copies of the responder are dropped unsettled, the promise dies with them and `get()` throws a
// broken promise error.
std::shared_future<Settlement> HeadlessApp::invoke(const std::string& label, const std::string& page_url,
                                                   std::string command, nlohmann::json args) {
    // Shared because `std::function` needs a copyable callable and a promise can only be moved. A
    // second `set_value` would throw, but the responder lets just one settlement through.
    auto promise = std::make_shared<std::promise<Settlement>>();
    std::shared_future<Settlement> settled = promise->get_future().share();
    Responder responder([promise](bool ok, nlohmann::json value) { promise->set_value({ok, std::move(value)}); });
    core_.dispatch(Invocation{std::move(command), std::move(args), page_url, label, handle(), std::move(responder)});
    return settled;
}

// Each entry is used up by one attempt, so two entries for the same label fail the next two
// creations, in the order they were added.
void HeadlessApp::fail_window(std::string label, std::string error) {
    std::lock_guard g(lock_);
    failing_.emplace_back(std::move(label), std::move(error));
}

// The journal, events and exit code are kept, so they can still be read afterwards.
void HeadlessApp::shutdown() {
    core_.release();
    std::lock_guard g(lock_);
    built_.clear();
    open_.clear();
    posted_.clear();
}

std::vector<HeadlessApp::Request> HeadlessApp::requests() const {
    std::lock_guard g(lock_);
    return requests_;
}

std::vector<WindowSpec> HeadlessApp::built_windows() const {
    std::lock_guard g(lock_);
    return built_;
}

std::vector<std::pair<std::string, nlohmann::json>> HeadlessApp::events() const {
    std::lock_guard g(lock_);
    return events_;
}

std::optional<int> HeadlessApp::exit_code() const {
    std::lock_guard g(lock_);
    return exit_code_;
}

void HeadlessApp::exit(int code) {
    {
        std::lock_guard g(lock_);
        // The first code stays, while each call is journalled: `exit(3)` followed by `exit(0)`
        // leaves 3 as the exit code and two "exit" entries.
        if (!exit_code_) exit_code_ = code;
    }
    record({"", "exit", std::to_string(code)});
}

// The payload goes to `events_` and just the name to the journal. Storing the payload first means
// that a `pump_until` woken by the entry already finds it in `events()`.
void HeadlessApp::emit(std::string_view event, const nlohmann::json& payload) {
    {
        std::lock_guard g(lock_);
        events_.emplace_back(std::string(event), payload);
    }
    record({"", "emit", std::string(event)});
}

// Queues even when called on the UI thread; nothing runs before the next pump.
void HeadlessApp::run_on_ui(std::function<void()> fn) {
    {
        std::lock_guard g(lock_);
        posted_.push_back(std::move(fn));
    }
    changed_.notify_all();
}

std::expected<void, std::string> HeadlessApp::create_window(WindowSpec spec) {
    // Copied first, because `spec` is moved into `built_` before the label is last used.
    std::string label = spec.label;
    {
        std::lock_guard g(lock_);
        // A planned failure comes before the duplicate check and leaves no window and no journal
        // entry behind.
        auto failing = std::find_if(failing_.begin(), failing_.end(), [&](auto& f) { return f.first == label; });
        if (failing != failing_.end()) {
            std::string error = std::move(failing->second);
            failing_.erase(failing);
            return std::unexpected(std::move(error));
        }
        if (std::find(open_.begin(), open_.end(), label) != open_.end())
            return std::unexpected(window_exists(label));
        built_.push_back(std::move(spec));
        open_.push_back(label);
    }
    record({label, "build", ""});
    return {};
}

std::vector<std::string> HeadlessApp::window_labels() const {
    std::lock_guard g(lock_);
    return open_;
}

std::expected<void, std::string> HeadlessApp::window_command(const std::string& label, WindowCommand command) {
    // Decided under the lock but acted on after it, since `record` and `exit` both lock. Closing
    // the only window "main" journals "close" and then "exit" with detail "0".
    bool last_closed = false;
    {
        std::lock_guard g(lock_);
        auto it = std::find(open_.begin(), open_.end(), label);
        if (it == open_.end()) return std::unexpected(window_not_found(label));
        if (std::holds_alternative<Close>(command)) {
            open_.erase(it);
            last_closed = open_.empty();
        }
    }
    auto* eval = std::get_if<Eval>(&command);
    record({label, kind_of(command), eval ? eval->script : std::string()});
    // As with real windows, closing the last one ends the application.
    if (last_closed) exit(0);
    return {};
}

void HeadlessApp::deliver_menu_event(std::string id) {
    if (std::this_thread::get_id() != ui_thread_) {
        // The captured `shared_ptr` keeps the backend alive until the job has run. The second call
        // is then on the UI thread and goes on to the core.
        run_on_ui([self = std::static_pointer_cast<HeadlessApp>(shared_from_this()), id] { self->deliver_menu_event(id); });
        return;
    }
    record({"", "menu", id});
    core_.menu_event(handle(), id);
}

std::expected<WindowFacts, std::string> HeadlessApp::window_facts(const std::string& label) {
    auto spec = spec_of(label);
    if (!spec) return std::unexpected(window_not_found(label));
    WindowFacts facts;
    facts.title = spec->title;
    facts.inner_size = {std::uint32_t(spec->inner_size.width), std::uint32_t(spec->inner_size.height)};
    facts.outer_size = facts.inner_size;
    facts.current_monitor = monitors().front();
    // Locked only now because `spec_of` takes the same mutex.
    std::lock_guard g(lock_);
    facts.maximized = std::find(maximized_.begin(), maximized_.end(), label) != maximized_.end();
    // A window built hidden counts as visible once a "show" for its label is in the journal.
    facts.visible = spec->visible || std::any_of(requests_.begin(), requests_.end(), [&](const Request& r) {
                        return r.label == label && r.kind == "show";
                    });
    return facts;
}

std::vector<Monitor> HeadlessApp::monitors() {
    return {Monitor{"headless", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1080}, 1}};
}

std::expected<PhysicalPosition, std::string> HeadlessApp::cursor_position() { return PhysicalPosition{0, 0}; }

std::expected<void, std::string> HeadlessApp::toggle_maximize(const std::string& label) {
    if (!spec_of(label)) return std::unexpected(window_not_found(label));
    {
        std::lock_guard g(lock_);
        // `std::erase` returns how many labels it removed; 0 means the window was not maximized,
        // so it is added. A second call takes it out again.
        if (std::erase(maximized_, label) == 0) maximized_.push_back(label);
    }
    record({label, "maximize", ""});
    return {};
}

std::expected<void, std::string> HeadlessApp::set_cursor_icon(const std::string& label, const std::string& icon) {
    if (!spec_of(label)) return std::unexpected(window_not_found(label));
    record({label, "cursor", icon});
    return {};
}

std::expected<PhysicalPosition, std::string> HeadlessApp::webview_position(const std::string& label) {
    if (!spec_of(label)) return std::unexpected(window_not_found(label));
    return PhysicalPosition{0, 0};
}

std::expected<PhysicalSize, std::string> HeadlessApp::webview_size(const std::string& label) {
    auto facts = window_facts(label);
    if (!facts) return std::unexpected(facts.error());
    return facts->inner_size;
}

std::expected<void, std::string> HeadlessApp::toggle_devtools(const std::string& label) {
    if (!spec_of(label)) return std::unexpected(window_not_found(label));
    record({label, "devtools", ""});
    return {};
}

std::expected<void, std::string> HeadlessApp::tray_apply(const std::string& id, const TrayState& state) {
    auto text = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); };
    // Each inner pair starts with a string, so this becomes a JSON object, whereas the icon's two
    // numbers become an array such as [32,32]. Absent values appear as null, and the menu is
    // reduced to whether there is one. `dump()` writes the keys in alphabetical order, not in the
    // order given here.
    nlohmann::json shown{
        {"icon", state.icon ? nlohmann::json{state.icon->width(), state.icon->height()} : nlohmann::json(nullptr)},
        {"menu", bool(state.menu)},
        {"tooltip", text(state.tooltip)},
        {"title", text(state.title)},
        {"visible", state.visible},
        {"iconAsTemplate", state.icon_as_template},
        {"showMenuOnLeftClick", state.menu_on_left_click},
        {"tempDirPath", state.temp_dir ? nlohmann::json(state.temp_dir->string()) : nlohmann::json(nullptr)}};
    record({id, "tray", shown.dump()});
    return {};
}

void HeadlessApp::tray_remove(const std::string& id) { record({id, "tray-remove", ""}); }

}  // namespace vemlar::desktop
