#pragma once
// The answer to one page call through the bridge: a copyable handle that
// settles the page's promise once, from any thread.
#include <memory>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace vemlar::desktop {

class ScriptReply {
public:
    // Takes a reference on `reply` and `context` (the calling message's script context).
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context);

    // Only the first call reaches the page, as {"ok": ok, "value": value} in JSON text.
    void settle(bool ok, nlohmann::json value) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vemlar::desktop
