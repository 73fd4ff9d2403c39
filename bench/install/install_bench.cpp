// The installers' download and unpack of a 200 MiB release archive from a
// loopback server, measured in one go against `curl -o` of the same file from
// the same server, with the program's peak resident memory before and after
// (the archive is streamed to disk and unpacked from it, never held whole).
// Run by hand; never by ctest.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "commands/download.hpp"
#include "commands/tarball.hpp"
#include "support/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t TOOL_BYTES = 200u << 20;

// A release archive whose tool is TOOL_BYTES of random bytes: gzip cannot
// shrink it, so the archive is as large as the tool.
void make_archive(const fs::path& file) {
    archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_filter_option(out, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(out);
    archive_write_open_filename(out, file.c_str());
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "vemlar/bin/vemlar");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, TOOL_BYTES);
    archive_write_header(out, entry);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t written = 0; written < TOOL_BYTES; written += block.size() * 8) {
        for (auto& word : block) word = random();
        archive_write_data(out, block.data(), block.size() * 8);
    }
    archive_entry_free(entry);
    archive_write_close(out);
    archive_write_free(out);
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    std::string pattern = "/var/tmp/vemlar-install-bench-XXXXXX";
    const fs::path root = ::mkdtemp(pattern.data());
    const auto archive = root / "release.tar.gz";
    make_archive(archive);
    const double mib = static_cast<double>(fs::file_size(archive)) / (1 << 20);

    vemlar::test_support::HttpServer server;
    vemlar::test_support::Reply reply{"200 OK", {"Content-Length: " + std::to_string(fs::file_size(archive))}};
    reply.body_file = archive;
    server.on("/release.tar.gz", reply);
    const std::string url = server.origin() + "/release.tar.gz";

    auto start = Clock::now();
    const std::string curl = "curl -sS -o '" + (root / "curl.tar.gz").string() + "' " + url;
    if (std::system(curl.c_str()) != 0) return 1;
    const double curl_s = seconds_since(start);

    const long rss_before = peak_rss_kib();
    const auto dir = root / "vemlar-install";
    start = Clock::now();
    if (auto made = vemlar::commands::fresh_install_dir(dir); !made) return 1;
    auto got = vemlar::commands::download_to_file(url, dir / "vemlar.tar.gz", [](std::uint64_t, std::uint64_t) {});
    if (!got) {
        std::fprintf(stderr, "%s\n", got.error().c_str());
        return 1;
    }
    const double download_s = seconds_since(start);
    start = Clock::now();
    if (auto unpacked = vemlar::commands::unpack_tarball(dir / "vemlar.tar.gz", dir); !unpacked) {
        std::fprintf(stderr, "%s\n", unpacked.error().c_str());
        return 1;
    }
    const double unpack_s = seconds_since(start);
    const long rss_after = peak_rss_kib();

    std::printf("archive: %.1f MiB\n", mib);
    std::printf("curl -o:                 %6.3f s  %7.1f MiB/s\n", curl_s, mib / curl_s);
    std::printf("program download:        %6.3f s  %7.1f MiB/s\n", download_s, mib / download_s);
    std::printf("program download+unpack: %6.3f s  %7.1f MiB/s\n", download_s + unpack_s,
                mib / (download_s + unpack_s));
    std::printf("peak RSS before: %ld KiB, after download+unpack: %ld KiB (growth %ld KiB)\n", rss_before, rss_after,
                rss_after - rss_before);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
