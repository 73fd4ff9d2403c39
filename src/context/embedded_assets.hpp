#pragma once
// The program's own front end, compressed inside the executable, and the raw
// default window icon.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vemlar::context {

struct EmbeddedAsset {
    std::string_view key;                   // "/" followed by the file's path in the front-end folder
    std::span<const std::uint8_t> brotli;   // the file, as one brotli stream
};

// An immutable view of an asset table. Copying it copies no asset bytes.
class EmbeddedAssets {
public:
    constexpr explicit EmbeddedAssets(std::span<const EmbeddedAsset> table) : table_(table) {}

    // The asset whose key equals `key` exactly, freshly decompressed into a
    // buffer the caller owns; nothing when the key is unknown or its stream is
    // broken.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

    // Every entry, in the table's order.
    std::span<const EmbeddedAsset> entries() const { return table_; }

    // Content-security hashes to add to a page's policy: none, as no policy is configured.
    std::vector<std::string> csp_hashes(std::string_view key) const;

private:
    std::span<const EmbeddedAsset> table_;
};

// "/icon.png" and "/splashscreen.html", in that order.
extern const EmbeddedAssets EMBEDDED_ASSETS;

struct Icon {
    std::span<const std::uint8_t> rgba;  // straight RGBA, rows top to bottom
    std::uint32_t width;
    std::uint32_t height;
};

// 32 by 32 pixels, referred to in place.
extern const Icon DEFAULT_WINDOW_ICON;

}  // namespace vemlar::context
