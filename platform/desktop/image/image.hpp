#pragma once
// Images a page hands over (encoded bytes, a file, raw pixels), kept as
// straight RGBA and referred to by resource id. Decoding is bounded: the
// input size and the pixel count are checked before any pixel is allocated.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "desktop/page_commands.hpp"

namespace vemlar::desktop {

inline constexpr std::size_t MAX_IMAGE_BYTES = 64u << 20;  // encoded input
inline constexpr std::uint32_t MAX_IMAGE_SIDE = 16384;
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 16u << 20;  // 64 MiB of RGBA

class Image : public Resource {
public:
    Image(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height)
        : rgba_(std::move(rgba)), width_(width), height_(height) {}

    // Straight RGBA, rows top to bottom, width * height * 4 bytes.
    const std::vector<std::uint8_t>& rgba() const { return rgba_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    std::vector<std::uint8_t> rgba_;
    std::uint32_t width_;
    std::uint32_t height_;
};

// Any format gdk-pixbuf reads (PNG, JPEG, ICO, GIF's first frame...).
std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes);
std::expected<Image, std::string> load_image(const std::filesystem::path& path);
// Raw straight RGBA; the length must be width * height * 4.
std::expected<Image, std::string> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                  std::uint32_t height);
// Writes `image` as a PNG file.
std::expected<void, std::string> save_png(const Image& image, const std::filesystem::path& path);

}  // namespace vemlar::desktop
