/*
 * Turns a list of entries into a gzip-compressed tar file through libarchive. write_tgz writes a
 * header for each entry in list order, followed by data for regular files only, and make_tgz reads
 * the finished file back. Paths and link targets go to libarchive as given, which is what lets a
 * test build hostile archives.
 */
#pragma once
// Gzip-compressed tar archives made entry by entry for tests, hostile
// entries included (paths leaving the folder, links, devices).
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "support/files.hpp"

namespace vemlar::test_support {

struct TarEntry {
    enum Kind { file, folder, symlink, hardlink, fifo } kind = file;
    std::string path;
    // Not used for folders and fifos.
    std::string content;  // a file's bytes, or a link's target
    // Applies to folders too, so one that should be enterable after unpacking needs a mode such as
    // 0755.
    int mode = 0644;
};

// Writes the archive to `file`.
inline void write_tgz(const std::filesystem::path& file, const std::vector<TarEntry>& entries) {
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    // Adds pax extension headers only for entries that plain tar fields cannot hold.
    archive_write_set_format_pax_restricted(writer);
    if (archive_write_open_filename(writer, file.c_str()) != ARCHIVE_OK)
        throw std::runtime_error("cannot write " + file.string() + ": " + archive_error_string(writer));
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
        case TarEntry::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size belongs to the header, which comes before the data, so it must be known by
            // then: "hello" declares 5 bytes.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case TarEntry::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case TarEntry::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        case TarEntry::hardlink:
            // The link target, not the file type, makes this a hard link, and no data follows its
            // header.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.content.c_str());
            break;
        case TarEntry::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        archive_write_header(writer, entry);
        if (e.kind == TarEntry::file) archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Writes out the end of the archive and the last compressed bytes.
    archive_write_close(writer);
    archive_write_free(writer);
}

// The archive's bytes, written by way of the file `scratch`.
inline std::string make_tgz(const std::vector<TarEntry>& entries, const std::filesystem::path& scratch) {
    // The writer is closed when this returns, so the read below gets the whole archive. `scratch`
    // stays on disk.
    write_tgz(scratch, entries);
    return read_file(scratch);
}

}  // namespace vemlar::test_support
