// plugin:image|...: images the page hands over become resources it refers to
// by id; it may read their pixels and size back, and give them to a tray icon.
#include "desktop/areas/areas.hpp"
#include "desktop/areas/resource_args.hpp"
#include "desktop/image/image.hpp"

namespace vemlar::desktop {

namespace {

void add(PageCommandTable& table, std::string_view name, PageCommand command) {
    table.emplace(page_command_key("image", name), std::move(command));
}

// Answers the call in both cases, so a command must not respond again after it. A failed image
// becomes the rejection; a good one moves into shared ownership among the page state's resources,
// and the page receives the id that add returns.
void keep(PageCall& c, std::expected<Image, std::string> image) {
    if (!image) return c.call.responder.reject(image.error());
    c.call.responder.resolve(c.state.resources.add(std::make_shared<Image>(std::move(*image))));
}

}  // namespace

void add_image_commands(PageCommandTable& table) {
    add(table, "from_bytes", [](PageCall& c) {
        auto bytes = byte_argument(c.call, "bytes");
        if (!bytes) return c.call.responder.reject(bytes.error());
        keep(c, decode_image(*bytes));
    });
    add(table, "from_path", [](PageCall& c) {
        auto path = page_argument<std::string>(c.call, "path");
        if (!path) return c.call.responder.reject(path.error());
        keep(c, load_image(*path));
    });
    add(table, "new", [](PageCall& c) {
        auto rgba = byte_argument(c.call, "rgba");
        // Each argument is read only if the one before it succeeded, and the first error travels
        // on to height, so a single check covers all three.
        auto width = rgba ? page_argument<std::uint32_t>(c.call, "width") : std::unexpected(rgba.error());
        auto height = width ? page_argument<std::uint32_t>(c.call, "height") : std::unexpected(width.error());
        if (!height) return c.call.responder.reject(height.error());
        keep(c, image_from_rgba(std::move(*rgba), *width, *height));
    });
    add(table, "rgba", [](PageCall& c) {
        auto image = resource_argument<Image>(c, "rid", "an image");
        if (!image) return c.call.responder.reject(image.error());
        // The first star opens the expected, the second reaches the image it refers to.
        c.call.responder.resolve((*image)->rgba());
    });
    add(table, "size", [](PageCall& c) {
        auto image = resource_argument<Image>(c, "rid", "an image");
        if (!image) return c.call.responder.reject(image.error());
        // Both inner pairs start with a string, which makes the JSON library build an object here
        // and not an array of arrays.
        c.call.responder.resolve({{"width", (*image)->width()}, {"height", (*image)->height()}});
    });
}

}  // namespace vemlar::desktop
