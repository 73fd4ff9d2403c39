// The table of desktop commands. Each entry reads its page arguments in the
// declared order (any failure rejects before the work runs), does the work,
// and answers with a JSON value or an error text.
#include "app/desktop_commands.hpp"
#include "app/dispatcher.hpp"
#include "commands/app_update.hpp"
#include "commands/wsl_distros.hpp"

namespace vemlar::app {
namespace {

Answer done(std::expected<void, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return nullptr;
}

template <typename T>
nlohmann::json or_null(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

CommandTable make_table() {
    CommandTable table;
    auto add = [&](std::string name, InlineBody body) { table.push_back({std::move(name), std::move(body)}); };

    add("get_staging_mode", [](const desktop::Invocation& call) -> Answer { return get_staging_mode(call.app); });
    add("set_staging_mode", [](const desktop::Invocation& call) -> Answer {
        auto enabled = argument<bool>(call, "enabled");
        if (!enabled) return std::unexpected(enabled.error());
        return done(set_staging_mode(call.app, *enabled));
    });
    add("get_wsl_distro", [](const desktop::Invocation& call) -> Answer { return or_null(get_wsl_distro(call.app)); });
    add("set_wsl_distro", [](const desktop::Invocation& call) -> Answer {
        auto distro = argument<std::string>(call, "distro");
        if (!distro) return std::unexpected(distro.error());
        return done(set_wsl_distro(call.app, std::move(*distro)));
    });
    add("get_vemlar_version",
        [](const desktop::Invocation& call) -> Answer { return or_null(get_vemlar_version(call.app)); });
    add("is_vemlar_installed", [](const desktop::Invocation& call) -> Answer { return is_vemlar_installed(call.app); });

    add("get_wsl_distros", [](const desktop::Invocation&) -> Answer {
        auto names = commands::get_wsl_distros();
        if (!names) return std::unexpected(names.error());
        return *names;
    });
    add("check_wsl_installed", [](const desktop::Invocation&) -> Answer { return commands::check_wsl_installed(); });
    add("guide_wsl_install",
        [](const desktop::Invocation& call) -> Answer { return done(commands::guide_wsl_install(call.app)); });

    // The program's own update.
    table.push_back({"check_for_updates", TaskBody([](desktop::Invocation call) -> boost::asio::awaitable<Answer> {
                         co_return done(co_await commands::check_for_updates(call.app));
                     })});
    return table;
}

}  // namespace

const CommandTable& desktop_commands() {
    static const CommandTable table = make_table();
    return table;
}

}  // namespace vemlar::app
