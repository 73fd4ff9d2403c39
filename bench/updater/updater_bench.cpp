// Self-update of a 100 MiB package from a loopback server: the check, the
// download (held in memory, progress handler per chunk) and the signature
// check, beside `curl -o` and `minisign -V` on the same file and server.
// Run by hand: ./updater_bench [MiB]
#include <chrono>
#include <cstdio>
#include <random>
#include <cstring>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/minisign_tool.hpp"
#include "support/scoped_env.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"

using namespace vemlar;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Blocks until the shell exits, so the figure includes starting the shell and the tool. A nonzero
// status throws, so a failed command never yields a time.
double timed_command(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 100;
    const auto folder = test_support::make_temp_dir("vemlar-updater-bench-");
    const auto package = folder / "package.tar.gz";
    {
        // `mib << 20` turns MiB into bytes, 100 giving 104857600. That is a multiple of 8, so the
        // loop below fills the string to its end, and the fixed seed gives every run the same
        // package. The block frees this copy before anything is timed.
        std::string bytes(mib << 20, '\0');
        std::mt19937_64 random(7);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const auto word = random();
            std::memcpy(bytes.data() + i, &word, 8);
        }
        test_support::write_file(package, bytes);
    }
    const auto key = test_support::MinisignKey::make(folder);
    const std::string signature = test_support::base64(key.sign(package));

    test_support::HttpServer server;
    const std::string url = server.origin() + "/package.tar.gz";
    // The check finds an update only if this document fits the configuration below: 0.9.0 is above
    // 0.8.1, and the platform key joins the three parts of `config.target` with dashes.
    server.on("/latest.json", test_support::Reply{"200 OK", {}, {nlohmann::json{
        {"version", "0.9.0"},
        {"platforms", {{"linux-x86_64-tgz", {{"url", url}, {"signature", signature}}}}}}.dump()}});
    // The length is stated by hand and must equal the size of the file written above.
    test_support::Reply body{"200 OK", {fmt::format("Content-Length: {}", mib << 20)}};
    body.body_file = package;
    server.on("/package.tar.gz", body);

    updater::UpdaterConfig config;
    config.endpoints = {server.origin() + "/latest.json"};
    config.pubkey = key.public_base64();
    config.current_version = "0.8.1";
    config.target = {"linux", "x86_64", "tgz"};
    auto made = updater::Updater::make(config);
    if (!made) return std::fprintf(stderr, "%s\n", made.error().c_str()), 1;

    auto start = Clock::now();
    auto update = made->check();
    const double check = seconds_since(start);
    // Two separate cases end here: the check failed, or it succeeded and found nothing newer.
    if (!update || !*update) return std::fprintf(stderr, "no update\n"), 1;

    std::size_t chunks = 0;
    Clock::time_point ended;
    start = Clock::now();
    // One call both downloads and verifies. The second handler runs between the two and its
    // timestamp splits the total, so 0.5 s in all with `ended` at 0.3 s gives 0.3 for the download
    // and 0.2 for the check.
    auto downloaded = (*update)->download([&](std::size_t, std::optional<std::uint64_t>) { ++chunks; },
                                          [&] { ended = Clock::now(); });
    const double download = std::chrono::duration<double>(ended - start).count();
    const double verify = seconds_since(ended);
    // Tested after the subtraction but before printing, so times from a failed download are never
    // reported.
    if (!downloaded) return std::fprintf(stderr, "%s\n", downloaded.error().c_str()), 1;

    const double curl = timed_command(fmt::format("curl -s -o '{}/curl.out' '{}'", folder.string(), url));
    // Needs the curl step first, since it verifies curl's copy against the signature made for the
    // original package.
    const double minisign = timed_command(fmt::format("minisign -V -q -p '{}' -m '{}/curl.out' -x '{}.minisig'",
                                                      key.public_file.string(), folder.string(), package.string()));
    test_support::remove_tree(folder);

    fmt::print("package: {} MiB, {} chunks\n", mib, chunks);
    fmt::print("{:<28}{:>10}\n", "step", "seconds");
    fmt::print("{:<28}{:>10.3f}\n", "updater check", check);
    fmt::print("{:<28}{:>10.3f}\n", "updater download (memory)", download);
    fmt::print("{:<28}{:>10.3f}\n", "updater verify", verify);
    fmt::print("{:<28}{:>10.3f}\n", "curl -o", curl);
    fmt::print("{:<28}{:>10.3f}\n", "minisign -V", minisign);
    // Below 1 the updater beats the two tools together; the update check is left out of both
    // sides.
    fmt::print("ratio download+verify / (curl -o + minisign -V): {:.2f}\n", (download + verify) / (curl + minisign));
    return 0;
}
