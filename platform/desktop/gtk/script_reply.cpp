/*
 * Carries an answer from any thread to the page by queueing the WebKit calls for the UI thread,
 * with shared state keeping reply and context alive until then.
 */
#include "desktop/gtk/script_reply.hpp"

#include "desktop/gtk/ui_queue.hpp"

namespace vemlar::desktop {

struct ScriptReply::State {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    State(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~State() {
        // The last copy may go on any thread; WebKit objects are released on the UI thread.
        post_to_ui([reply = reply, context = context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
};

ScriptReply::ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : state_(std::make_shared<State>(reply, context)) {}

void ScriptReply::settle(bool ok, nlohmann::json value) const {
    nlohmann::json answer{{"ok", ok}, {"value", std::move(value)}};
    // Serialized on the calling thread; invalid UTF-8 is replaced, where the default handler would
    // throw.
    post_to_ui([state = state_, text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)] {
        JSCValue* result = jsc_value_new_string(state->context, text.c_str());
        webkit_script_message_reply_return_value(state->reply, result);
        g_object_unref(result);
    });
}

}  // namespace vemlar::desktop
