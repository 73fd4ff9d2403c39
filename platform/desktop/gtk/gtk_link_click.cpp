#include "desktop/gtk/gtk_link_click.hpp"

#include <gtk/gtk.h>

namespace vemlar::desktop {

std::optional<opener::LinkClick> gtk_link_click(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return std::nullopt;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
        return std::nullopt;
    // No button: Enter or a script activated the link, which the page sees as
    // a primary click. WebKit passes the button and the keys held only for the
    // user's own input, never for a click a script made.
    guint button = webkit_navigation_action_get_mouse_button(action);
    guint keys = webkit_navigation_action_get_modifiers(action);
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    const char* target = new_window ? webkit_navigation_action_get_frame_name(action) : nullptr;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    opener::LinkClick click;
    click.primary = button == 0 || button == GDK_BUTTON_PRIMARY;
    click.ctrl = keys & GDK_CONTROL_MASK;
    click.shift = keys & GDK_SHIFT_MASK;
    click.meta = keys & GDK_META_MASK;
    click.alt = keys & GDK_MOD1_MASK;
    click.target = target ? target : "";
    click.url = uri ? uri : "";
    return click;
}

}  // namespace vemlar::desktop
