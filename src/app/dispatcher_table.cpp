// The table of desktop commands. Each entry reads its page arguments in the
// declared order (any failure rejects before the work runs), does the work,
// and answers with a JSON value or an error text.
#include "app/desktop_commands.hpp"
#include "app/dispatcher.hpp"
#include "commands/blocking.hpp"
#include "commands/install_host.hpp"
#include "commands/install_wsl.hpp"
#include "commands/secret.hpp"
#include "commands/update_beta.hpp"
#include "commands/app_update.hpp"
#include "commands/wsl_distros.hpp"
#include "context/deployment.hpp"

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

    // The tool's installation and beta update: tasks whose work blocks, so it
    // runs on the blocking pool while the task waits for it. Each job is a
    // named local: g++ 12 destroys a temporary inside a co_await twice.
    auto add_task = [&](std::string name, TaskBody body) { table.push_back({std::move(name), std::move(body)}); };
    add_task("install_vemlar_wsl", [](desktop::Invocation call) -> boost::asio::awaitable<Answer> {
        auto distro = argument<std::string>(call, "distro");
        if (!distro) co_return std::unexpected(distro.error());
        std::function<commands::Outcome()> job = [app = call.app, distro = std::move(*distro)] {
            return commands::install_into_wsl(app, distro, TOOL_RELEASE_URL);
        };
        auto outcome = co_await commands::on_blocking_pool(std::move(job));
        co_return done(std::move(outcome));
    });
    for (auto [name, channel] : {std::pair{"install_vemlar", "stable"}, std::pair{"install_vemlar_beta", "beta"}}) {
        add_task(name, [channel](desktop::Invocation call) -> boost::asio::awaitable<Answer> {
            auto given = argument<std::string>(call, "password");
            if (!given) co_return std::unexpected(given.error());
            // The page's copy goes too: the password lives only as long as the install.
            commands::SecretText::wipe(call.args["password"].get_ref<std::string&>());
            auto password = std::make_shared<commands::SecretText>(*given);
            std::function<commands::Outcome()> job = [app = call.app, password, channel] {
                return commands::install_on_host(app, password->view(), channel, TOOL_RELEASE_URL);
            };
            auto outcome = co_await commands::on_blocking_pool(std::move(job));
            co_return done(std::move(outcome));
        });
    }
    add_task("update_vemlar_beta", [](desktop::Invocation call) -> boost::asio::awaitable<Answer> {
        std::function<commands::Outcome()> job = [app = call.app] { return commands::update_vemlar_beta(app); };
        auto outcome = co_await commands::on_blocking_pool(std::move(job));
        co_return done(std::move(outcome));
    });
    // The program's own update.
    add_task("check_for_updates", [](desktop::Invocation call) -> boost::asio::awaitable<Answer> {
        auto outcome = co_await commands::check_for_updates(call.app);
        co_return done(std::move(outcome));
    });
    return table;
}

}  // namespace

const CommandTable& desktop_commands() {
    static const CommandTable table = make_table();
    return table;
}

}  // namespace vemlar::app
