/*
 * Unpacks a gzip-compressed tar, from a file or from memory, by pairing a libarchive reader with a
 * libarchive disk writer. Each header goes to the caller's `place`, which refuses the entry, skips
 * it or names its destination, and the data is then copied block by block. The first failure ends
 * the run and says which stage it came from; entries written before it stay on disk.
 */
#include "archive/tar_gz.hpp"

#include <memory>

#include <archive.h>
#include <archive_entry.h>

namespace vemlar::tar {
namespace {

struct ReadDeleter {
    void operator()(::archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(::archive* a) const { archive_write_free(a); }
};

// Each handle keeps its own error text, so `a` must be the one whose call just failed. libarchive
// may have no text to give, hence the fallback.
std::unexpected<UnpackFailure> failure(UnpackFailure::Where where, ::archive* a) {
    const char* text = archive_error_string(a);
    return std::unexpected(UnpackFailure{where, text ? text : "unknown archive error"});
}

}  // namespace

std::expected<std::size_t, UnpackFailure> unpack_tar_gz(
    const std::variant<std::filesystem::path, std::string_view>& source, const UnpackOptions& options,
    const PlaceEntry& place) {
    using Where = UnpackFailure::Where;
    std::unique_ptr<::archive, ReadDeleter> in(archive_read_new());
    std::unique_ptr<::archive, WriteDeleter> out(archive_write_disk_new());
    if (!in || !out) return std::unexpected(UnpackFailure{Where::open, "out of memory"});
    // libarchive's failure codes are negative and lower means worse, so `status < worst` is the
    // test throughout. A warning passes with ARCHIVE_WARN as the bound and fails with ARCHIVE_OK.
    const int worst = options.warnings_fail ? ARCHIVE_OK : ARCHIVE_WARN;
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // These two flags are ORed in, so a caller's `write_flags` can add to them but not switch them
    // off.
    archive_write_disk_set_options(
        out.get(), options.write_flags | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    const int opened = std::holds_alternative<std::filesystem::path>(source)
                           ? archive_read_open_filename(in.get(), std::get<std::filesystem::path>(source).c_str(), 1 << 16)
                           : archive_read_open_memory(in.get(), std::get<std::string_view>(source).data(),
                                                      std::get<std::string_view>(source).size());
    if (opened != ARCHIVE_OK) return failure(Where::open, in.get());

    std::size_t entries = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(in.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < worst) return failure(Where::read, in.get());
        // Counted before `place` decides, so the returned total includes skipped entries.
        ++entries;
        auto target = place(entry);
        if (!target) return std::unexpected(UnpackFailure{Where::refused, std::move(target.error())});
        // The unread data needs no draining, as the next header call moves past it.
        if (!*target) continue;
        archive_entry_set_pathname(entry, (*target)->c_str());
        if (archive_write_header(out.get(), entry) < worst) return failure(Where::write, out.get());
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int read = archive_read_data_block(in.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read < worst) return failure(Where::read, in.get());
                if (archive_write_data_block(out.get(), block, size, offset) < worst)
                    return failure(Where::write, out.get());
            }
        }
        if (archive_write_finish_entry(out.get()) < worst) return failure(Where::write, out.get());
    }
    // Closed explicitly because late errors surface here and the deleter would discard them.
    if (archive_write_close(out.get()) < worst) return failure(Where::write, out.get());
    return entries;
}

}  // namespace vemlar::tar
