// plugin:resources|close: frees any resource the page holds (an image, a menu,
// a tray icon) by id.
#include "desktop/areas/areas.hpp"
#include "desktop/areas/resource_args.hpp"

namespace vemlar::desktop {

void add_resources_commands(PageCommandTable& table) {
    table.emplace(page_command_key("resources", "close"), [](PageCall& c) {
        auto rid = page_argument<std::uint32_t>(c.call, "rid");
        if (!rid) return c.call.responder.reject(rid.error());
        if (!c.state.resources.close(*rid)) return c.call.responder.reject(unknown_resource(*rid));
        c.call.responder.resolve(nullptr);
    });
}

}  // namespace vemlar::desktop
