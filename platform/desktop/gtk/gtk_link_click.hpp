#pragma once
// The link click behind a web view's request for a navigation or a new window.
// A frame's clicks reach the application only this way: the page API's bridge
// answers the top frame alone.
#include <optional>

#include <webkit2/webkit2.h>

#include "desktop/plugins/opener/opener.hpp"

namespace vemlar::desktop {

// Nothing for a request no link click made: a script's window.open or
// location change, a form, a reload, the page's own load.
std::optional<opener::LinkClick> gtk_link_click(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

}  // namespace vemlar::desktop
