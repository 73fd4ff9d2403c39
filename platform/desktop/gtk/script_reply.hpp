#pragma once
// The answer to one page call through the bridge: a copyable handle that
// settles the page's promise from any thread. It is settled once: directly for
// a malformed call, else through the call's Responder, which lets only its
// first answer through.
#include <memory>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace vemlar::desktop {

class ScriptReply {
public:
    // Takes a reference on `reply` and `context` (the calling message's script context).
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context);

    // Sends {"ok": ok, "value": value}, as JSON text, to the page.
    void settle(bool ok, nlohmann::json value) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vemlar::desktop
