#pragma once
// Release archives made at test time: gzip-compressed tar files written with
// libarchive, holding the tool's tree or anything a test needs to refuse.
#include <filesystem>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "support/files.hpp"

namespace vemlar::test_support {

struct ArchiveEntry {
    enum class Type { File, Directory, Symlink, Hardlink };
    std::string name;
    Type type = Type::File;
    std::string content;  // a file's bytes, or a link's target
    int mode = 0755;
};

inline void write_archive(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries) {
    archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_format_pax_restricted(out);
    if (archive_write_open_filename(out, file.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(out));
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.type) {
        case ArchiveEntry::Type::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case ArchiveEntry::Type::Directory: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case ArchiveEntry::Type::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        case ArchiveEntry::Type::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.content.c_str());
            break;
        }
        archive_write_header(out, entry);
        if (e.type == ArchiveEntry::Type::File && !e.content.empty())
            archive_write_data(out, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(out);
    archive_write_free(out);
}

// The release archive's layout: "vemlar/bin/vemlar" holding `tool`.
inline void write_tool_archive(const std::filesystem::path& file, const std::string& tool) {
    using T = ArchiveEntry::Type;
    write_archive(file, {{"vemlar", T::Directory, "", 0755},
                         {"vemlar/bin", T::Directory, "", 0755},
                         {"vemlar/bin/vemlar", T::File, tool, 0755}});
}

// The fixture tool's bytes.
inline std::string fixture_tool() { return read_file(VEMLAR_FIXTURE_TOOL); }

}  // namespace vemlar::test_support
