// A page installs the tool into a fresh sandbox distribution through the
// program's own dispatcher, from the build's configured release host (reached
// through a proxy on loopback), with the default temporary folder; a terminal
// run afterwards finds the tool there. The default temporary folder is the
// host's /tmp: the test runs again inside a sandbox that has its own.
#include <gtest/gtest.h>

#include <future>

#include "app/dispatcher.hpp"
#include "command_support.hpp"
#include "context/deployment.hpp"
#include "support/host_sandbox.hpp"
#include "support/http_server.hpp"
#include "support/run_process.hpp"
#include "system/host.hpp"

namespace vemlar::test_support {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The host of the configured release address as its certificate names it:
// without scheme, port or path, an IPv6 address without its brackets.
std::string release_host_name() {
    std::string_view url = TOOL_RELEASE_URL;
    url.remove_prefix(url.find("://") + 3);
    if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
    return std::string(url.substr(0, url.find_first_of(":/")));
}

std::string tool_archive(const fs::path& folder) {
    const auto stage = folder / "stage";
    fs::create_directories(stage / "vemlar" / "bin");
    fs::copy_file(VEMLAR_FIXTURE_TOOL, stage / "vemlar" / "bin" / "vemlar");
    const auto archive = folder / "release.tar.gz";
    const auto tar = run_process({"tar", "-czf", archive.string(), "-C", stage.string(), "vemlar"});
    if (tar.exit_code != 0) throw std::runtime_error("tar failed: " + tar.err);
    return read_file(archive);
}

struct Settled {
    bool ok;
    json value;
};

using InstallThenRun = CommandRunTest;

TEST_F(InstallThenRun, APageInstallsTheToolAndATerminalRunFindsIt) {
    if (!HostSandbox::inside()) {
        HostSandbox box;
        box.expect_rerun_passes();
        EXPECT_FALSE(fs::exists(box.tmp() / "vemlar-install"));
        return;
    }
    const auto fresh = wsl.sandbox("Fresh");
    const bool https = std::string_view(TOOL_RELEASE_URL).starts_with("https://");
    std::optional<TlsIdentity> identity;
    if (https) identity = TlsIdentity::make(home.root(), release_host_name());
    HttpServer release(identity);
    const auto archive = tool_archive(home.root());
    const std::string arch = system::machine_name() == "aarch64" ? "arm64" : "x64";
    release.on("/channels/stable/vemlar-linux-" + arch + ".tar.gz",
               Reply{"200 OK", {"Content-Length: " + std::to_string(archive.size())}, {archive}});
    const std::string proxy = "http://127.0.0.1:" + std::to_string(release.port());
    ScopedVariable http_proxy("http_proxy", proxy), https_proxy("https_proxy", proxy);
    ScopedVariable no_proxy("no_proxy", std::nullopt), no_proxy_upper("NO_PROXY", std::nullopt);
    std::optional<ScopedVariable> trust;
    if (identity) trust.emplace("SSL_CERT_FILE", identity->certificate.string());
    ScopedVariable no_tmpdir("TMPDIR", std::nullopt), no_tmp("TMP", std::nullopt), no_temp("TEMP", std::nullopt),
        no_tempdir("TEMPDIR", std::nullopt);

    std::promise<Settled> answer;
    desktop::Invocation call{"install_vemlar_wsl",
                             {{"distro", "Fresh"}},
                             std::string(PRODUCTION_DASHBOARD_URL) + "/",
                             "main",
                             recording_handle(app),
                             desktop::Responder([&](bool ok, json value) { answer.set_value({ok, std::move(value)}); })};
    ASSERT_TRUE(app::desktop_invoke_handler(call));
    auto settled = answer.get_future();
    ASSERT_EQ(settled.wait_for(120s), std::future_status::ready);
    const auto result = settled.get();
    ASSERT_TRUE(result.ok) << result.value;
    EXPECT_EQ(result.value, nullptr);
    ASSERT_FALSE(app->events.empty());
    EXPECT_EQ(app->events.back(), (std::pair<std::string, json>{"install://done", {{"success", true}}}));
    EXPECT_EQ(settings::load_settings(recording_handle(app)).at("wsl_distro"), "Fresh");
    EXPECT_FALSE(fs::exists("/tmp/vemlar-install"));

    auto page = open_page();
    ASSERT_EQ(start("terminal", page.session_id, json::object()).result(), http::status::no_content);
    page.terminal->send_text("ls -l /usr/local/bin/vemlar; /usr/local/bin/vemlar --version; exit\r");
    const auto stream = read_to_close(*page.terminal);
    EXPECT_NE(stream.output.find("/usr/local/bin/vemlar -> /usr/local/lib/vemlar/bin/vemlar"), std::string::npos)
        << stream.output;
    EXPECT_NE(stream.output.find("1.2.3-fixture"), std::string::npos) << stream.output;
    EXPECT_TRUE(fs::is_symlink(fresh.usr_local() / "bin" / "vemlar"));
}

}  // namespace
}  // namespace vemlar::test_support
