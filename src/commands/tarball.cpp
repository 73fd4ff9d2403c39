#include "commands/tarball.hpp"

#include <memory>
#include <optional>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

namespace vemlar::commands {
namespace {

namespace fs = std::filesystem;

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string error_of(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

bool has_dot_dot(const fs::path& path) {
    for (const auto& part : path)
        if (part == "..") return true;
    return false;
}

// Why `entry` may not be unpacked into the target, if it may not.
std::optional<std::string> refusal(archive_entry* entry) {
    const fs::path name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (name.empty()) return "an entry without a name";
    if (name.is_absolute()) return fmt::format("'{}' has an absolute path", name.string());
    if (has_dot_dot(name)) return fmt::format("'{}' has a '..' component", name.string());
    if (const char* hard = archive_entry_hardlink(entry)) {
        const fs::path target = hard;
        if (target.is_absolute() || has_dot_dot(target))
            return fmt::format("'{}' links to '{}' outside the target", name.string(), target.string());
    }
    if (const char* soft = archive_entry_symlink(entry)) {
        // Resolved from the link's own folder, it must stay inside.
        const fs::path target = soft;
        const auto resolved = (name.parent_path() / target).lexically_normal();
        if (target.is_absolute() || resolved.empty() || *resolved.begin() == "..")
            return fmt::format("'{}' links to '{}' outside the target", name.string(), target.string());
    }
    return std::nullopt;
}

std::expected<void, std::string> copy_data(archive* in, archive* out) {
    const void* block;
    size_t size;
    la_int64_t offset;
    for (;;) {
        const int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return std::unexpected(error_of(in));
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) return std::unexpected(error_of(out));
    }
}

}  // namespace

std::expected<void, std::string> unpack_tarball(const fs::path& archive_file, const fs::path& into) {
    const auto failed = [](const std::string& cause) { return std::unexpected("Extraction failed: " + cause); };
    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_filename(in.get(), archive_file.c_str(), 1 << 16) != ARCHIVE_OK)
        return std::unexpected("Failed to open tarball: " + error_of(in.get()));
    std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
    // libarchive's own guards as well: never write through a link, never
    // follow "..". Names are checked before they are put under `into`, which
    // makes them absolute.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return failed(error_of(in.get()));
        if (auto why = refusal(entry)) return failed(*why);
        archive_entry_set_pathname(entry, (into / archive_entry_pathname(entry)).c_str());
        if (const char* hard = archive_entry_hardlink(entry))
            archive_entry_set_hardlink(entry, (into / hard).c_str());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return failed(error_of(out.get()));
        if (archive_entry_size(entry) > 0)
            if (auto copied = copy_data(in.get(), out.get()); !copied) return failed(copied.error());
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return failed(error_of(out.get()));
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN) return failed(error_of(out.get()));
    return {};
}

}  // namespace vemlar::commands
