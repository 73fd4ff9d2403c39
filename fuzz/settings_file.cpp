// "settings.json" as read at every access, whatever another program left there.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "settings/settings.hpp"
#include "system/files.hpp"

namespace {

struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("vemlar-fuzz-" + std::to_string(::getpid()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() { std::filesystem::remove_all(path); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folder folder;
    const auto file = folder.path / "settings.json";
    if (!vemlar::system::write_whole_file(file, {reinterpret_cast<const char*>(data), size})) std::abort();

    const nlohmann::json settings = vemlar::settings::load_settings_file(file);
    (void)vemlar::settings::staging_mode_on(settings);
    // What the reader takes, the writer writes back in a form the reader takes again unchanged.
    if (!vemlar::system::write_whole_file(file, vemlar::settings::to_pretty_json(settings))) std::abort();
    if (vemlar::settings::load_settings_file(file) != settings) std::abort();
    return 0;
}
