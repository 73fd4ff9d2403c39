/*
 * Settles a page call at most once: copies of a responder share one `State`, whose flag lets a
 * single outcome through to `settle`.
 */
#include "desktop/invoke.hpp"

#include <atomic>

namespace vemlar::desktop {

struct Responder::State {
    Settle settle;
    std::atomic<bool> done{false};
};

Responder::Responder(Settle settle) : state_(std::make_shared<State>()) { state_->settle = std::move(settle); }

void Responder::resolve(nlohmann::json value) const {
    // `exchange` tests and claims in one step, so two racing threads cannot both win.
    if (!state_->done.exchange(true)) state_->settle(true, std::move(value));
}

void Responder::reject(std::string error) const {
    if (!state_->done.exchange(true)) state_->settle(false, nlohmann::json(std::move(error)));
}

bool Responder::settled() const { return state_->done.load(); }

}  // namespace vemlar::desktop
