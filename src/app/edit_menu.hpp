#pragma once
// Native "undo" and "redo" menu entries turned into the key presses page code
// already handles (Meta+Z, Meta+Shift+Z).
#include <string_view>

#include "desktop/app_handle.hpp"

namespace vemlar::app {

inline constexpr std::string_view UNDO_SCRIPT =
    "(function(){var e=new KeyboardEvent('keydown',{key:'z',code:'KeyZ',metaKey:true,bubbles:true,cancelable:true});"
    "(document.activeElement||document.body).dispatchEvent(e);if(!e.defaultPrevented)window.dispatchEvent(e);})();";

inline constexpr std::string_view REDO_SCRIPT =
    "(function(){var e=new KeyboardEvent('keydown',{key:'z',code:'KeyZ',metaKey:true,shiftKey:true,bubbles:true,"
    "cancelable:true});(document.activeElement||document.body).dispatchEvent(e);if(!e.defaultPrevented)"
    "window.dispatchEvent(e);})();";

// The application's menu-event listener: "undo" and "redo" (exactly) reach
// every page; every other id is left alone.
void handle_edit_menu_event(const desktop::AppHandle& app, std::string_view id);

// Asks every web view to run `script`, skipping any that cannot; waits for none.
void eval_in_all_webviews(const desktop::AppHandle& app, std::string_view script);

}  // namespace vemlar::app
