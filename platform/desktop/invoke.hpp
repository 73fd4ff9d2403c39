#pragma once
// A page's call of a desktop command, as the script bridge hands it to the
// program's dispatcher on the UI thread.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/app_handle.hpp"

namespace vemlar::desktop {

// Settles one page call. Copies share the call; only the first resolve or
// reject reaches the page, from any thread.
class Responder {
public:
    using Settle = std::function<void(bool ok, nlohmann::json value_or_error)>;
    explicit Responder(Settle settle);

    void resolve(nlohmann::json value) const;
    void reject(std::string error) const;
    bool settled() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string command;   // the command name, exactly as the page gave it
    nlohmann::json args;   // the named arguments, a JSON object
    std::string page_url;  // the true URL of the calling page
    std::string window_label;
    AppHandle app;         // the application of the calling web view
    Responder responder;
};

// Returns false when it does not handle `call.command`; the bridge then rejects
// the call itself. When it returns true it owns settling the responder.
using CommandDispatcher = std::function<bool(Invocation& call)>;

}  // namespace vemlar::desktop
