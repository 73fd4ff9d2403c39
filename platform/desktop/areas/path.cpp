// plugin:path|...: paths on POSIX rules, and the framework's base directories
// mapped to the XDG folders.
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/app_handle.hpp"
#include "desktop/areas/areas.hpp"

namespace vemlar::desktop {

namespace {

void add(PageCommandTable& table, std::string_view name, PageCommand command) {
    table.emplace(page_command_key("path", name), std::move(command));
}

// "a//b/./c/../d/" -> "a/b/d/"; keeps a leading "/" and a trailing one.
std::string normalize(std::string_view path) {
    if (path.empty()) return ".";
    const bool absolute = path.front() == '/';
    const bool trailing = path.back() == '/';
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    // Each round takes the part up to the next slash. The last one sets `at` to size + 1, which
    // ends the loop; a trailing slash gives one more, empty part, which is skipped.
    while (at <= path.size()) {
        auto end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // ".." removes the part before it unless that is a kept ".." itself. With nothing to
            // remove, a relative path keeps it, as in "../../a", while an absolute one drops it,
            // since the root has no parent: "/../a" becomes "/a".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + std::string(parts[i]);
    // Parts that cancel out, as in "a/..", leave nothing, and the current directory is written as
    // ".".
    if (out.empty()) return absolute ? "/" : ".";
    if (trailing && out != "/") out += '/';
    return out;
}

// Leaves a lone "/" alone, so the root does not turn into an empty path. The result points into
// the argument and is valid only as long as that text lives.
std::string_view strip_trailing(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

// Trailing slashes do not count: "/usr/lib/" gives "lib". The root has no last part and gives an
// empty string.
std::string basename_of(std::string_view path) {
    path = strip_trailing(path);
    if (path == "/") return "";
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirname_of(std::string_view path) {
    path = strip_trailing(path);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    // Stripping again removes doubled slashes before the last part: "a//b" gives "a" and not "a/".
    return std::string(strip_trailing(path.substr(0, slash)));
}

std::string extname_of(std::string_view path) {
    auto base = basename_of(path);
    auto dot = base.rfind('.');
    // A dot in first place marks a hidden file and not an extension, so ".profile" gives an empty
    // string while "a.tar.gz" gives "gz", without the dot.
    if (dot == std::string::npos || dot == 0) return "";
    return base.substr(dot + 1);
}

std::expected<std::vector<std::string>, std::string> paths_argument(const Invocation& call) {
    auto it = call.args.find("paths");
    if (it == call.args.end() || !it->is_array())
        return std::unexpected(argument_error(call.command, "paths", "missing required key paths"));
    std::vector<std::string> paths;
    for (const auto& p : *it) {
        if (!p.is_string())
            return std::unexpected(argument_error(call.command, "paths", "invalid type: expected an array of strings"));
        paths.push_back(p.get<std::string>());
    }
    return paths;
}

std::filesystem::path env_dir(const char* name, const std::filesystem::path& fallback) {
    // Only absolute values count. An unset, empty or relative variable leads to the fallback; the
    // XDG rules likewise say to ignore relative paths.
    if (const char* v = std::getenv(name); v && *v == '/') return v;
    return fallback;
}

std::filesystem::path home() { return env_dir("HOME", "/"); }

// A folder of ~/.config/user-dirs.dirs ("XDG_DOCUMENTS_DIR=\"$HOME/Documents\""), else `fallback` under home.
std::filesystem::path user_dir(std::string_view key, std::string_view fallback) {
    // If the file cannot be opened, the loop below reads no line and the fallback is used.
    std::ifstream dirs(env_dir("XDG_CONFIG_HOME", home() / ".config") / "user-dirs.dirs");
    std::string line, prefix = fmt::format("XDG_{}_DIR=\"", key);
    while (std::getline(dirs, line)) {
        if (!line.starts_with(prefix) || !line.ends_with('"')) continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        // Skips the slash after $HOME as well, because joining a path that starts with "/" would
        // replace the home folder instead of extending it.
        if (value.starts_with("$HOME")) return home() / value.substr(value.size() > 5 ? 6 : 5);
        if (value.starts_with('/')) return value;
    }
    return home() / fallback;
}

// Maps a directory name from the page to a folder without checking that it exists. With default
// settings and the identifier "com.example.app", "appLog" gives
// ~/.local/share/com.example.app/logs.
std::expected<std::filesystem::path, std::string> base_directory(std::string_view name, const AppConfig& config) {
    auto data = env_dir("XDG_DATA_HOME", home() / ".local/share");
    auto conf = env_dir("XDG_CONFIG_HOME", home() / ".config");
    auto cache = env_dir("XDG_CACHE_HOME", home() / ".cache");
    if (name == "home") return home();
    if (name == "config") return conf;
    if (name == "data" || name == "localData") return data;
    if (name == "cache") return cache;
    if (name == "appConfig") return conf / config.identifier;
    if (name == "appData" || name == "appLocalData") return data / config.identifier;
    if (name == "appCache") return cache / config.identifier;
    if (name == "appLog") return data / config.identifier / "logs";
    if (name == "temp") return env_dir("TMPDIR", "/tmp");
    if (name == "desktop") return user_dir("DESKTOP", "Desktop");
    if (name == "document") return user_dir("DOCUMENTS", "Documents");
    if (name == "download") return user_dir("DOWNLOAD", "Downloads");
    if (name == "audio") return user_dir("MUSIC", "Music");
    if (name == "picture") return user_dir("PICTURES", "Pictures");
    if (name == "video") return user_dir("VIDEOS", "Videos");
    if (name == "public") return user_dir("PUBLICSHARE", "Public");
    if (name == "template") return user_dir("TEMPLATES", "Templates");
    if (name == "font") return data / "fonts";
    if (name == "runtime") {
        // The one folder taken from the environment that has no fallback: without an absolute
        // XDG_RUNTIME_DIR the call fails.
        if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v == '/') return std::filesystem::path(v);
        return std::unexpected(std::string("unknown path: the runtime directory is not set"));
    }
    if (name == "resource" || name == "executable") {
        std::error_code ec;
        // On Linux this link leads to the running program, so both names give the folder it lies
        // in, whatever the working directory is. Passing an error code makes a failed read come
        // back as an error and not as an exception.
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(fmt::format("unknown path: {}", ec.message()));
        return self.parent_path();
    }
    return std::unexpected(fmt::format("unknown base directory `{}`", name));
}

}  // namespace

void add_path_commands(PageCommandTable& table) {
    // The command stored in the table captures only the function pointer, by value; the reference
    // to the table is used just while registering.
    auto one = [&table](std::string_view name, std::string (*fn)(std::string_view)) {
        add(table, name, [fn](PageCall& c) {
            auto path = page_argument<std::string>(c.call, "path");
            if (!path) return c.call.responder.reject(path.error());
            c.call.responder.resolve(fn(*path));
        });
    };
    one("basename", basename_of);
    one("dirname", dirname_of);
    one("extname", extname_of);
    one("normalize", normalize);
    add(table, "is_absolute", [](PageCall& c) {
        auto path = page_argument<std::string>(c.call, "path");
        if (!path) return c.call.responder.reject(path.error());
        c.call.responder.resolve(path->starts_with('/'));
    });
    add(table, "join", [](PageCall& c) {
        auto paths = paths_argument(c.call);
        if (!paths) return c.call.responder.reject(paths.error());
        // Empty parts are skipped, so they add no slash. If nothing is left, normalize turns the
        // empty string into ".".
        std::string joined;
        for (const auto& p : *paths)
            if (!p.empty()) joined += (joined.empty() ? "" : "/") + p;
        c.call.responder.resolve(normalize(joined));
    });
    add(table, "resolve", [](PageCall& c) {
        auto paths = paths_argument(c.call);
        if (!paths) return c.call.responder.reject(paths.error());
        std::string resolved;
        // Works from the last path to the first and stops once the result is absolute, so earlier
        // paths no longer matter: "/a", "/b", "c" gives "/b/c".
        for (auto it = paths->rbegin(); it != paths->rend() && !resolved.starts_with('/'); ++it)
            if (!it->empty()) resolved = resolved.empty() ? *it : *it + "/" + resolved;
        // With no absolute path among the arguments, the process's working directory goes in
        // front.
        if (!resolved.starts_with('/')) resolved = std::filesystem::current_path().string() + "/" + resolved;
        // strip_trailing returns a view into the temporary string from normalize, so it is copied
        // into a std::string before that temporary ends.
        c.call.responder.resolve(std::string(strip_trailing(normalize(resolved))));
    });
    add(table, "resolve_directory", [](PageCall& c) {
        auto directory = page_argument<std::string>(c.call, "directory");
        // "path" is optional. When it is empty, the base folder is returned as it stands, without
        // going through normalize.
        auto path = directory ? page_argument_or<std::string>(c.call, "path", "") : std::unexpected(directory.error());
        if (!path) return c.call.responder.reject(path.error());
        auto base = base_directory(*directory, c.config);
        if (!base) return c.call.responder.reject(base.error());
        c.call.responder.resolve(path->empty() ? base->string() : normalize((*base / *path).string()));
    });
}

}  // namespace vemlar::desktop
