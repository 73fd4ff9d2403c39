#pragma once
// Windows as the program sees them: what to build (WindowSpec) and a cheap
// handle to one that exists (Window). Every window holds exactly one web view,
// so the handle serves for both.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vemlar::desktop {

class AppBackend;
class Window;

enum class PageLoadEvent { Started, Finished };

// A page of the application's own assets, e.g. "splashscreen.html"; such pages
// count as local.
struct AppPage {
    std::string path;
};

// Any other page, e.g. "https://dashboard.example".
struct ExternalUrl {
    std::string url;
};

using WindowContent = std::variant<AppPage, ExternalUrl>;

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

// Called on the UI thread for every page-load event of the window's web view.
using PageLoadHandler = std::function<void(const Window& webview, PageLoadEvent kind, std::string_view url)>;

struct WindowSpec {
    std::string label;
    WindowContent content;
    std::string title;
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_inner_size;
    bool centered = false;
    bool visible = true;
    // Runs in the main frame before the page's own scripts, only in pages whose
    // origin is the origin of `content`.
    std::optional<std::string> initialization_script;
    PageLoadHandler on_page_load;
};

// What may be asked of an existing window.
struct Show {};
struct Focus {};
struct Close {};
struct Eval {
    std::string script;
};
using WindowCommand = std::variant<Show, Focus, Close, Eval>;

// A handle to a window by label; copyable and usable from any thread. Every
// operation fails as a value (e.g. once the window has gone) that the caller
// may ignore.
class Window {
public:
    Window(std::shared_ptr<AppBackend> backend, std::string label)
        : backend_(std::move(backend)), label_(std::move(label)) {}

    const std::string& label() const { return label_; }

    std::expected<void, std::string> show() const;
    std::expected<void, std::string> set_focus() const;
    std::expected<void, std::string> close() const;
    // Evaluates `script` in the main world of the web view's top frame; does
    // not wait for it to run.
    std::expected<void, std::string> eval(std::string script) const;

private:
    std::shared_ptr<AppBackend> backend_;
    std::string label_;
};

// The same handle, where the code means the web view inside the window.
using Webview = Window;

}  // namespace vemlar::desktop
