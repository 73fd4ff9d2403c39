/*
 * Keeps resources under numeric ids behind a lock, words argument errors and builds the
 * framework's command table on first use. Looking up a resource hands out a shared pointer, so one
 * that is still in use outlives the closing of its id.
 */
#include "desktop/page_commands.hpp"

#include "desktop/areas/areas.hpp"
#include "desktop/plugins/plugins.hpp"

namespace vemlar::desktop {

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> resource) {
    std::lock_guard g(lock_);
    auto id = next_++;
    resources_.emplace(id, std::move(resource));
    return id;
}

std::shared_ptr<Resource> ResourceTable::get(std::uint32_t id) const {
    std::lock_guard g(lock_);
    auto it = resources_.find(id);
    return it == resources_.end() ? nullptr : it->second;
}

bool ResourceTable::close(std::uint32_t id) {
    // Declared before the guard and therefore destroyed after it: a resource whose destructor came
    // back to this table would otherwise deadlock.
    std::shared_ptr<Resource> gone;  // released outside the lock
    std::lock_guard g(lock_);
    auto it = resources_.find(id);
    if (it == resources_.end()) return false;
    gone = std::move(it->second);
    resources_.erase(it);
    return true;
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

const PageCommandTable& framework_page_commands() {
    static const PageCommandTable table = [] {
        PageCommandTable t;
        add_core_area_commands(t);
        for (const auto& plugin : registered_plugins())
            if (plugin.add_commands) plugin.add_commands(t);
        return t;
    }();
    return table;
}

}  // namespace vemlar::desktop
