#include "app/edit_menu.hpp"

namespace vemlar::app {

void handle_edit_menu_event(const desktop::AppHandle& app, std::string_view id) {
    if (id == "undo") eval_in_all_webviews(app, UNDO_SCRIPT);
    else if (id == "redo") eval_in_all_webviews(app, REDO_SCRIPT);
}

void eval_in_all_webviews(const desktop::AppHandle& app, std::string_view script) {
    // A web view that is closing refuses; the others still get the script.
    for (const auto& webview : app.webviews()) (void)webview.eval(std::string(script));
}

}  // namespace vemlar::app
