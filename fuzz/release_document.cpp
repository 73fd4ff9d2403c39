// The release document the update check fetches from the update server.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/release.hpp"

using namespace vemlar::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    const auto release = parse_release(document);
    if (!release) {
        if (release.error().empty()) std::abort();
        return 0;
    }
    // A document that parses names its package somewhere: by target, or at its top level.
    if (release->platforms.empty() && !release->package) std::abort();
    for (const char* kind : {"portable", "deb", ""}) {
        const auto package = select_package(*release, Target::this_build(kind));
        if (!package && package.error().empty()) std::abort();
        if (!release->platforms.empty() || !package) continue;
        // Without "platforms", every target gets the top-level package.
        if (package->url != release->package->url || package->signature != release->package->signature) std::abort();
    }
    return 0;
}
