#include "context/embedded_assets.hpp"

#include <brotli/decode.h>

namespace vemlar::context {

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view key) const {
    for (const auto& asset : table_) {
        if (asset.key != key) continue;
        auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (!state) return std::nullopt;
        std::vector<std::uint8_t> out;
        std::uint8_t chunk[16384];
        std::size_t available_in = asset.brotli.size();
        const std::uint8_t* next_in = asset.brotli.data();
        BrotliDecoderResult result;
        do {
            std::size_t available_out = sizeof chunk;
            std::uint8_t* next_out = chunk;
            result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
            out.insert(out.end(), chunk, next_out);
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        BrotliDecoderDestroyInstance(state);
        // A truncated stream asks for more input we do not have; trailing bytes
        // after a finished stream are as broken as a bad one.
        if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::vector<std::string> EmbeddedAssets::csp_hashes(std::string_view) const { return {}; }

}  // namespace vemlar::context
