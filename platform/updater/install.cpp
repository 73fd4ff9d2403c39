/*
 * Replaces a portable program folder with the contents of a tar archive and starts the new
 * program. install_portable() unpacks into a fresh folder beside the live one, checks that the
 * expected executable is there, swaps the two folders by renaming and spawns the result. Up to the
 * swap the live folder is only read, so an earlier failure needs nothing more than removal of the
 * staging folder. After the swap the two paths have traded contents, and the staging path holds
 * the previous version until the new one has started.
 */
#include "updater/install.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "archive/tar_gz.hpp"
#include "process/command.hpp"
#include "system/os_error.hpp"

namespace vemlar::updater {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> unpack_error(std::string_view why) {
    return std::unexpected(fmt::format("The update package is not a portable archive of the program: {}", why));
}

// The path below the archive's one top folder, checked to stay inside it:
// relative, no "." or ".." parts. Empty for the top folder itself.
std::expected<fs::path, std::string> inner_path(std::string_view name, std::optional<std::string>& top) {
    while (name.starts_with("./")) name.remove_prefix(2);
    while (name.ends_with('/')) name.remove_suffix(1);
    // The trimming above turns "./" and "/" into an empty name, so both end here as errors, as
    // does an entry without a path name.
    if (name.empty() || name.starts_with('/')) return std::unexpected(fmt::format("entry \"{}\" is not relative", name));
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto slash = name.find('/', start);
        // Without a further slash the count is npos, which takes the rest of the name.
        // "app/bin/tool" gives "app", "bin" and "tool"; "app//tool" gives an empty middle part,
        // refused below.
        parts.push_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    for (auto part : parts)
        if (part.empty() || part == "." || part == "..")
            return std::unexpected(fmt::format("entry \"{}\" leaves its folder", name));
    // The first entry fixes the top folder, and every later one must share it. The caller keeps
    // `top` across entries for this reason.
    if (!top) top = std::string(parts.front());
    else if (*top != parts.front()) return std::unexpected(std::string("it holds more than one top folder"));
    fs::path inner;
    // Starts at 1 to drop the top folder: "app/bin/tool" becomes "bin/tool", and "app/" becomes an
    // empty path.
    for (std::size_t i = 1; i < parts.size(); ++i) inner /= std::string(parts[i]);
    return inner;
}

// A symbolic link may only point, relatively, somewhere inside the folder.
bool link_stays_inside(const fs::path& inner, std::string_view target) {
    if (target.empty() || target.starts_with('/')) return false;
    // Depth counts the folders between the top and the link. For a link at "lib/a", depth starts
    // at 1: target "../b" takes it to 0 and then 1 and passes, while "../../b" takes it to -1 and
    // fails.
    int depth = 0;
    for (const auto& part : inner.parent_path()) (void)part, ++depth;
    for (const auto& part : fs::path(std::string(target))) {
        if (part == "..") {
            // Tested at each step, not at the end, so that "../../x/y" from depth 1 is refused
            // although its names would bring the count back up.
            if (--depth < 0) return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
}

std::expected<void, std::string> unpack(std::string_view package, const fs::path& destination) {
    std::optional<std::string> top;
    // Our own checks keep every path inside; libarchive also refuses to write
    // through a link that an earlier entry placed.
    const auto place = [&](archive_entry* entry) -> std::expected<std::optional<fs::path>, std::string> {
        // libarchive may return a null path name, which a string_view must not be built from; the
        // empty string makes inner_path() report it instead.
        auto inner = inner_path(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "", top);
        if (!inner) return std::unexpected(inner.error());
        const auto type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry)) return std::unexpected(std::string("it holds a hard link"));
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*inner, target))
                return std::unexpected(fmt::format("the link \"{}\" points outside the folder", inner->string()));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return std::unexpected(fmt::format("\"{}\" is neither a file, a folder nor a link", inner->string()));
        }
        // An empty path is the top folder's own entry. Its recorded mode is not used, since
        // install_portable() copies the mode of the live folder onto the staging folder.
        if (inner->empty()) {
            if (type != AE_IFDIR) return std::unexpected(std::string("its top entry is not a folder"));
            return std::nullopt;  // the destination stands for it
        }
        // No set-id bits and nothing writable by others, whatever the archive says.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        return destination / *inner;
    };
    // ARCHIVE_EXTRACT_PERM applies the mode set in `place` as it is, without the umask, so the
    // masking to 0755 there decides the final permissions.
    const auto unpacked = tar::unpack_tar_gz(
        package, {.write_flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_NO_OVERWRITE, .warnings_fail = true},
        place);
    if (!unpacked) {
        // A write failure lies with this machine, such as a full disk, so it is not reported as a
        // fault of the package.
        if (unpacked.error().where == tar::UnpackFailure::Where::write)
            return std::unexpected(fmt::format("Failed to unpack the update: {}", unpacked.error().text));
        return unpack_error(unpacked.error().text);
    }
    if (*unpacked == 0) return unpack_error("it is empty");
    return {};
}

// Exchanges the two folders in one step; where the file system cannot,
// moves the old one aside and the new one in, putting the old one back if
// the second move fails. Afterwards `staged` names the folder that was `live`.
std::expected<void, std::string> swap_folders(const fs::path& live, const fs::path& staged) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) == 0) return {};
    // These three codes are taken to mean that the exchange is not supported here, and lead to the
    // plain renames below. Other errors end the attempt with both folders still in place.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return std::unexpected(fmt::format("Failed to swap in the update: {}", system::os_error_text(errno)));
    // Derived from the staging name, whose random part from mkdtemp keeps it from clashing with
    // other folders.
    const fs::path aside = staged.string() + ".old";
    if (::rename(live.c_str(), aside.c_str()) != 0)
        return std::unexpected(fmt::format("Failed to swap in the update: {}", system::os_error_text(errno)));
    if (::rename(staged.c_str(), live.c_str()) != 0) {
        // Saved first, because the rename that restores the old folder may overwrite errno.
        const int error = errno;
        ::rename(aside.c_str(), live.c_str());
        return std::unexpected(fmt::format("Failed to swap in the update: {}", system::os_error_text(error)));
    }
    if (::rename(aside.c_str(), staged.c_str()) != 0) {
        const int error = errno;
        return std::unexpected(fmt::format("Failed to swap in the update: {}", system::os_error_text(error)));
    }
    return {};
}

// For cleanup whose failure must not replace the result or error being reported.
void remove_quietly(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace

std::expected<InstallPlace, std::string> running_program_place() {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(fmt::format("Failed to find the running program: {}", error.message()));
    // The layout must be <folder>/bin/<program>: /opt/vemlar-desktop/bin/vemlar-desktop gives the
    // folder /opt/vemlar-desktop and the executable bin/vemlar-desktop. Without this check an
    // unrelated parent folder could be swapped out.
    if (exe.parent_path().filename() != "bin")
        return std::unexpected(fmt::format("The running program {} is not inside a portable program folder", exe.string()));
    return InstallPlace{exe.parent_path().parent_path(), fs::path("bin") / exe.filename()};
}

std::expected<void, std::string> install_portable(std::string_view archive, const InstallPlace& place) {
    const fs::path live = place.folder;
    struct stat live_status {};
    if (::stat(live.c_str(), &live_status) != 0 || !S_ISDIR(live_status.st_mode))
        return std::unexpected(fmt::format("Failed to install the update: {} is not a folder", live.string()));

    // A sibling of the live folder, because rename cannot cross file systems. /opt/vemlar-desktop
    // gives /opt/.vemlar-desktop.update-XXXXXX, and mkdtemp replaces the six X's in the string
    // itself, so `pattern` holds the real name afterwards.
    std::string pattern = (live.parent_path() / ("." + live.filename().string() + ".update-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return std::unexpected(fmt::format("Failed to install the update: cannot create a folder beside {}: {}",
                                           live.string(), system::os_error_text(errno)));
    const fs::path staged = pattern;

    // Removes whatever `staged` names at the time of the call, so after the swap it may be used
    // only once the old version is back in `live`.
    auto fail = [&](std::string message) {
        remove_quietly(staged);
        return std::unexpected(std::move(message));
    };
    if (auto unpacked = unpack(archive, staged); !unpacked) return fail(unpacked.error());
    const fs::path program = staged / place.executable;
    struct stat program_status {};
    // Checked before the swap, so a package lacking a regular, owner-executable program at this
    // path does not touch the live folder. stat follows links, so a link to such a file passes.
    if (::stat(program.c_str(), &program_status) != 0 || !S_ISREG(program_status.st_mode) ||
        (program_status.st_mode & S_IXUSR) == 0)
        return fail(fmt::format("The update package is not a portable archive of the program: it holds no {}",
                                place.executable.string()));
    ::chmod(staged.c_str(), live_status.st_mode & 07777);

    if (auto swapped = swap_folders(live, staged); !swapped) return fail(swapped.error());
    // Started from the live path while the old folder still exists under `staged`; deleting it
    // earlier would leave nothing to swap back.
    if (auto started = process::spawn_detached({(live / place.executable).string(), {}, 0}); !started) {
        // Put the running version back before saying so.
        const std::string why = fmt::format("Failed to start the updated program: {}", started.error());
        // Returns without fail() here, because `staged` may still hold the previous version and
        // must not be deleted.
        if (auto back = swap_folders(live, staged); !back) return std::unexpected(why + "; " + back.error());
        return fail(why);
    }
    // By now `staged` is the previous version. A process still running from it carries on, since
    // Linux keeps an unlinked executable until it is no longer in use.
    remove_quietly(staged);
    return {};
}

}  // namespace vemlar::updater
