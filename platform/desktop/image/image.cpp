/*
 * Turns encoded bytes, files and raw pixels into `Image` objects and writes them back out as PNG
 * through gdk-pixbuf. `load_image` reads a file and hands it to `decode_image`, which checks the
 * size the loader announces, checks the finished pixbuf again and copies it with `straight_rgba`.
 * `image_from_rgba` applies the same pixel bounds without decoding. Failures come back as message
 * text, and GLib objects and errors are released before each function returns.
 */
#include "desktop/image/image.hpp"

#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace vemlar::desktop {

namespace {

std::string too_large(std::uint64_t width, std::uint64_t height) {
    return fmt::format("image too large: {}x{} pixels (at most {} per side and {} in all)", width, height,
                       MAX_IMAGE_SIDE, MAX_IMAGE_PIXELS);
}

// Both sides are bounded before they are multiplied, so the product cannot overflow. 4096x4096 is
// exactly the 16777216 pixels allowed; 8192x4096 passes the side check but is refused for its
// total. Zero passes, so callers test for it themselves.
bool fits(std::uint64_t width, std::uint64_t height) {
    return width <= MAX_IMAGE_SIDE && height <= MAX_IMAGE_SIDE && width * height <= MAX_IMAGE_PIXELS;
}

// Carries the announced size and the refusal out of the signal callback, which has no other way to
// report to `decode_image`.
struct Prepared {
    int width = 0;
    int height = 0;
    bool refused = false;
};

// Expects 8 bits per sample and at least 3 channels, which the caller has checked.
Image straight_rgba(GdkPixbuf* pixbuf) {
    const auto width = std::uint32_t(gdk_pixbuf_get_width(pixbuf));
    const auto height = std::uint32_t(gdk_pixbuf_get_height(pixbuf));
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    auto* out = rgba.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        // Rows may be padded, so they are found by the stride and not by width times channels: 5
        // RGB pixels use 15 bytes, yet the next row may start at 16.
        const guint8* row = pixels + std::size_t(y) * stride;
        for (std::uint32_t x = 0; x < width; ++x, out += 4) {
            const guint8* p = row + std::size_t(x) * channels;
            out[0] = p[0];
            out[1] = p[1];
            out[2] = p[2];
            // Without an alpha channel the pixel is made opaque.
            out[3] = channels == 4 ? p[3] : 0xff;
        }
    }
    return Image(std::move(rgba), width, height);
}

}  // namespace

std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::unexpected(std::string("invalid image: no bytes"));
    if (bytes.size() > MAX_IMAGE_BYTES)
        return std::unexpected(
            fmt::format("image too large: {} bytes (at most {})", bytes.size(), std::size_t(MAX_IMAGE_BYTES)));
    std::unique_ptr<GdkPixbufLoader, void (*)(gpointer)> loader(gdk_pixbuf_loader_new(), g_object_unref);
    Prepared prepared;
    // Told the size before any pixel is allocated: a size of 0 makes the loader give up.
    g_signal_connect(loader.get(), "size-prepared",
                     G_CALLBACK(+[](GdkPixbufLoader* l, int width, int height, Prepared* p) {
                         p->width = width;
                         p->height = height;
                         if (width <= 0 || height <= 0 || !fits(std::uint64_t(width), std::uint64_t(height))) {
                             p->refused = true;
                             gdk_pixbuf_loader_set_size(l, 0, 0);
                         }
                     }),
                     &prepared);
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
    // Closing is needed even after a failed write, and reports a truncated image.
    ok = gdk_pixbuf_loader_close(loader.get(), ok ? &error : nullptr) && ok;
    std::string reason = error ? error->message : "unrecognized image data";
    if (error) g_error_free(error);
    // Tested before the loader's own error, which would hide the real cause. Clamping at 0 keeps a
    // negative size from turning into a huge unsigned number in the message.
    if (prepared.refused) return std::unexpected(too_large(std::uint64_t(std::max(prepared.width, 0)),
                                                           std::uint64_t(std::max(prepared.height, 0))));
    // The loader still owns this pixbuf, so it is not unreferenced here and must be copied before
    // the loader goes away.
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!pixbuf) return std::unexpected(fmt::format("invalid image: {}", reason));
    // Some loaders ignore the size request; the bound still holds.
    if (!fits(std::uint64_t(gdk_pixbuf_get_width(pixbuf)), std::uint64_t(gdk_pixbuf_get_height(pixbuf))))
        return std::unexpected(too_large(std::uint64_t(gdk_pixbuf_get_width(pixbuf)),
                                         std::uint64_t(gdk_pixbuf_get_height(pixbuf))));
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) < 3)
        return std::unexpected(std::string("invalid image: unsupported pixel layout"));
    return straight_rgba(pixbuf);
}

std::expected<Image, std::string> load_image(const std::filesystem::path& path) {
    auto failed = [&](std::string_view why) {
        return std::unexpected(fmt::format("failed to read image `{}`: {}", path.string(), why));
    };
    std::error_code ec;
    // A directory sets no error code, hence the fallback text.
    if (!std::filesystem::is_regular_file(path, ec)) return failed(ec ? ec.message() : "not a file");
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return failed(ec.message());
    // Checked from the file's metadata, before a buffer of that size is allocated.
    if (size > MAX_IMAGE_BYTES)
        return std::unexpected(fmt::format("image too large: {} bytes (at most {})", size, std::size_t(MAX_IMAGE_BYTES)));
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(size);
    // A file that shrank after it was measured gives a short read and fails here. An empty file
    // passes and is rejected by `decode_image`.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size))) return failed("read error");
    return decode_image(bytes);
}

std::expected<Image, std::string> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                  std::uint32_t height) {
    if (width == 0 || height == 0) return std::unexpected(fmt::format("invalid image size {}x{}", width, height));
    if (!fits(width, height)) return std::unexpected(too_large(width, height));
    // Cannot overflow after `fits`. For 2x3 pixels this is 24 bytes.
    const std::size_t expected = std::size_t(width) * height * 4;
    if (rgba.size() != expected)
        return std::unexpected(fmt::format("invalid image: {} bytes of RGBA for {}x{} pixels (expected {})",
                                           rgba.size(), width, height, expected));
    return Image(std::move(rgba), width, height);
}

// Relies on the image holding width * height * 4 bytes, as the row stride passed below assumes.
std::expected<void, std::string> save_png(const Image& image, const std::filesystem::path& path) {
    GBytes* bytes = g_bytes_new(image.rgba().data(), image.rgba().size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width()),
                                                  int(image.height()), int(image.width()) * 4);
    // `g_bytes_new` copied the pixels and the pixbuf holds its own reference, so this one can be
    // dropped before saving.
    g_bytes_unref(bytes);
    GError* error = nullptr;
    bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (ok) return {};
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(fmt::format("failed to write `{}`: {}", path.string(), why));
}

}  // namespace vemlar::desktop
