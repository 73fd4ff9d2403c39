// Installing a portable archive over a program folder in a throw-away place:
// the new folder is swapped in and its program started; a hostile or broken
// archive leaves the old folder exactly as it was.
#include <poll.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/tgz.hpp"
#include "updater/install.hpp"

namespace vemlar::updater {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TarEntry;
using test_support::write_file;

// Says, through the fifo named in its environment, which file it was started as.
constexpr std::string_view NEW_PROGRAM = "#!/bin/sh\necho \"new $0\" > \"$VEMLAR_TEST_STARTED\"\n";

// Members are initialised in the order they are declared, and parent, folder, fifo, started and
// place each build on an earlier one, so root has to stay first.
struct Install : ::testing::Test {
    fs::path root = test_support::make_temp_dir("vemlar-install-");
    fs::path parent = root / "opt";
    fs::path folder = parent / "vemlar-desktop";
    fs::path fifo = root / "started";
    // The installed script finds the fifo through this variable, so it must be set before
    // install_portable() starts the program.
    test_support::ScopedVariable started{"VEMLAR_TEST_STARTED", fifo.string()};
    InstallPlace place{folder, "bin/vemlar-desktop"};

    void SetUp() override {
        fs::create_directories(folder / "bin");
        write_file(folder / "bin/vemlar-desktop", "#!/bin/sh\necho old\n");
        fs::permissions(folder / "bin/vemlar-desktop", fs::perms(0755));
        write_file(folder / "bin/wsl.exe", "old stand-in");
        // 0751 differs from the 0755 that the archive gives its top folder, so a test can tell a
        // kept mode from one taken out of the archive.
        fs::permissions(folder, fs::perms(0751));
        // The fifo lies in root and not in parent, otherwise it would turn up in listing().
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    void TearDown() override { test_support::remove_tree(root); }

    std::string tgz(const std::vector<TarEntry>& entries) { return test_support::make_tgz(entries, root / "p.tar.gz"); }

    // The line the started program wrote, waiting at most 30 s for it to start.
    std::string started_line() {
        // Without O_NONBLOCK this open would wait for a writer, for ever if the program never
        // starts. The script's own open for writing waits for a reader, so a script that started
        // earlier still gets its line through.
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        pollfd ready{fd, POLLIN, 0};
        std::string line;
        // On a timeout poll() returns 0 and the line stays empty, so the caller's comparison fails
        // instead of the test hanging.
        if (::poll(&ready, 1, 30000) == 1) {
            char buffer[512];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) line.assign(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return line;
    }
    // Everything in the parent folder, with the contents of the program folder.
    std::vector<std::string> listing() {
        std::vector<std::string> names;
        // The iterator lists a symlink without descending through it, but is_regular_file() and
        // read_file() follow it. A link to a file therefore shows the contents of its target, as
        // in "share/icon.png=png".
        for (const auto& entry : fs::recursive_directory_iterator(parent))
            names.push_back(entry.path().lexically_relative(parent).string() +
                            (entry.is_regular_file() ? "=" + read_file(entry.path()) : ""));
        // Directory iteration has no defined order, so the names are sorted to make two listings
        // comparable.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The modes 04755 and 0777 are there to be reduced on installing. No entry exists for share/ or
// share/icons/, so unpacking has to create them, and one path starts with "./" yet belongs to the
// same top folder. The program must stay third, because another test removes it by position.
const std::vector<TarEntry> GOOD = {
    {TarEntry::folder, "vemlar-desktop-0.9.0-linux-x86_64/", "", 0755},
    {TarEntry::folder, "vemlar-desktop-0.9.0-linux-x86_64/bin/", "", 0755},
    {TarEntry::file, "vemlar-desktop-0.9.0-linux-x86_64/bin/vemlar-desktop", std::string(NEW_PROGRAM), 04755},
    {TarEntry::file, "vemlar-desktop-0.9.0-linux-x86_64/bin/wsl.exe", "new stand-in", 0777},
    {TarEntry::file, "./vemlar-desktop-0.9.0-linux-x86_64/share/icons/32x32.png", "png", 0644},
    {TarEntry::symlink, "vemlar-desktop-0.9.0-linux-x86_64/share/icon.png", "icons/32x32.png", 0777},
};

TEST_F(Install, SwapsTheNewFolderInAndStartsItsProgram) {
    auto installed = install_portable(tgz(GOOD), place);
    ASSERT_TRUE(installed) << installed.error();
    // The script reports its own $0, so this proves that it was started from its final path and
    // not from a temporary folder used while unpacking.
    EXPECT_EQ(started_line(), "new " + (folder / "bin/vemlar-desktop").string() + "\n");

    EXPECT_EQ(listing(), (std::vector<std::string>{
                             "vemlar-desktop",
                             "vemlar-desktop/bin",
                             "vemlar-desktop/bin/vemlar-desktop=" + std::string(NEW_PROGRAM),
                             "vemlar-desktop/bin/wsl.exe=new stand-in",
                             "vemlar-desktop/share",
                             "vemlar-desktop/share/icon.png=png",
                             "vemlar-desktop/share/icons",
                             "vemlar-desktop/share/icons/32x32.png=png",
                         }))
        << "the old folder is gone, nothing else is left beside it";
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0751)) << "the folder keeps its mode";
    EXPECT_EQ(fs::status(folder / "bin/vemlar-desktop").permissions(), fs::perms(0755)) << "no set-id bit";
    // The archive asks for 0777; without the write bits for group and others (022) that leaves
    // 0755.
    EXPECT_EQ(fs::status(folder / "bin/wsl.exe").permissions(), fs::perms(0755)) << "not writable by others";
    // listing() reads through links, so it could not tell this link from a plain copy of the icon.
    EXPECT_TRUE(fs::is_symlink(folder / "share/icon.png"));
}

TEST_F(Install, RefusesWhatIsNotASafePortableArchiveAndKeepsTheOldFolder) {
    // The extra entry goes last, so everything before it is acceptable and the refusal has to hold
    // even after good entries have been read.
    auto with = [](TarEntry extra) {
        auto entries = GOOD;
        entries.push_back(std::move(extra));
        return entries;
    };
    auto without_program = GOOD;
    // Index 2 is bin/vemlar-desktop in GOOD; the rest of the archive stays well formed.
    without_program.erase(without_program.begin() + 2);
    const std::string top = "vemlar-desktop-0.9.0-linux-x86_64/";
    // Each case names a part of the expected error, so a refusal for some other reason does not
    // pass. The link "../../.." is resolved from bin: the first step reaches the top folder and
    // the second already leaves it. In the last case bin points to its sibling share, which is
    // inside the folder, so the failure comes only when the program would be written through that
    // link.
    struct Case {
        std::string name;
        std::string package;
        std::string error_part;
    } cases[] = {
        {"not an archive", "MZ\x90 this is an installer executable", "not a portable archive"},
        {"an empty package", "", "not a portable archive"},
        {"an entry leaving the folder", tgz(with({TarEntry::file, top + "../../escaped", "x"})), "leaves its folder"},
        {"an absolute entry", tgz(with({TarEntry::file, "/tmp/vemlar-escaped", "x"})), "is not relative"},
        {"a link out of the folder", tgz(with({TarEntry::symlink, top + "bin/passwd", "/etc/passwd"})), "points outside"},
        {"a link climbing out", tgz(with({TarEntry::symlink, top + "bin/up", "../../.."})), "points outside"},
        {"a hard link", tgz(with({TarEntry::hardlink, top + "bin/h", "/etc/passwd"})), "hard link"},
        {"a fifo", tgz(with({TarEntry::fifo, top + "bin/f", ""})), "neither a file"},
        {"two top folders", tgz(with({TarEntry::file, "other/x", "x"})), "more than one top folder"},
        {"no program in it", tgz(without_program), "holds no bin/vemlar-desktop"},
        {"a file through a link", tgz({{TarEntry::folder, top, ""}, {TarEntry::symlink, top + "bin", "share"},
                                       {TarEntry::folder, top + "share", ""},
                                       {TarEntry::file, top + "bin/vemlar-desktop", "x", 0755}}),
         "Failed to unpack"},
    };
    // One snapshot serves the whole loop, since no case may change the folder. A leftover from any
    // refused archive shows up under the name of the case that made it.
    const auto before = listing();
    for (const auto& c : cases) {
        auto installed = install_portable(c.package, place);
        // This is an ASSERT because an accepted archive would have replaced the folder, and the
        // later cases would then compare against the wrong state.
        ASSERT_FALSE(installed) << c.name;
        EXPECT_NE(installed.error().find(c.error_part), std::string::npos) << c.name << ": " << installed.error();
        EXPECT_EQ(listing(), before) << c.name;
    }
    EXPECT_FALSE(fs::exists("/tmp/vemlar-escaped"));
}

TEST_F(Install, AFolderThatCannotBeWrittenBesideFailsAndChangesNothing) {
    const auto before = listing();
    // Even root cannot make a folder in /proc: the program folder's parent is unwritable.
    InstallPlace unwritable{"/proc/self", "bin/vemlar-desktop"};
    // The archive itself is good, so the place is the only cause of failure.
    auto installed = install_portable(tgz(GOOD), unwritable);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("cannot create a folder beside /proc/self"), std::string::npos) << installed.error();
    EXPECT_EQ(listing(), before);

    // Here the parent is writable but the program folder does not exist. The install must fail and
    // must not create it, as "not-there" would appear in the listing.
    InstallPlace missing{parent / "not-there", "bin/vemlar-desktop"};
    EXPECT_FALSE(install_portable(tgz(GOOD), missing));
    EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace vemlar::updater
