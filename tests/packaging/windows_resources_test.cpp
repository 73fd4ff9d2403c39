// The Windows executable's resources, compiled by mingw-w64's windres into
// the COFF object a Windows link takes, then read back from its .rsrc section.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/run_process.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t RT_ICON = 3, RT_GROUP_ICON = 14, RT_VERSION = 16, RT_MANIFEST = 24;
constexpr std::uint32_t EN_US = 0x409;

// Reads little-endian and throws past the end, so a malformed file fails the test and isn't read
// out of bounds. The casts matter where char is signed: 0xb0 would otherwise turn negative and
// spoil the OR.
std::uint16_t u16(const std::string& b, std::size_t at) {
    if (at + 2 > b.size()) throw std::out_of_range("u16 past the end");
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | std::uint32_t(u16(b, at + 2)) << 16; }

// (type, id, language) -> bytes, for every resource of the object's .rsrc section.
using Resources = std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::string>;

// Copies the resources out of a COFF object, so the result doesn't depend on the object's text or
// file. Throws when there is no .rsrc section or an offset leads outside the data.
Resources read_resources(const std::string& object) {
    const std::uint16_t sections = u16(object, 2);
    // The section table follows the 20-byte file header and the optional header, whose size is at
    // offset 16. Section headers are 40 bytes each.
    const std::size_t table = 20 + u16(object, 16);
    std::string rsrc;
    for (std::uint16_t i = 0; i < sections; ++i) {
        const std::size_t header = table + 40 * i;
        // Comparing six bytes takes in the padding NUL, so a longer name such as ".rsrc$01"
        // doesn't match. In the header the size of the raw data is at 16 and its file offset at
        // 20.
        if (object.compare(header, 6, ".rsrc\0", 6) == 0)
            rsrc = object.substr(u32(object, header + 20), u32(object, header + 16));
    }
    if (rsrc.empty()) throw std::runtime_error("no .rsrc section");
    // Three levels of directories (type, id, language), then data entries
    // whose offsets the link relocates; in the object they are section offsets.
    auto entries = [&](std::size_t directory) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
        // A directory has a 16-byte header ending in two counts, named entries and numbered ones;
        // the 8-byte entries after it are an id and an offset.
        const std::size_t count = u16(rsrc, directory + 12) + u16(rsrc, directory + 14);
        for (std::size_t i = 0; i < count; ++i)
            list.emplace_back(u32(rsrc, directory + 16 + 8 * i), u32(rsrc, directory + 20 + 8 * i));
        return list;
    };
    // The top bit of an offset marks a subdirectory and is masked off on the way down. At the
    // language level the offset leads to a data entry instead, which starts with the position and
    // size of the bytes.
    Resources resources;
    for (auto [type, types] : entries(0))
        for (auto [id, ids] : entries(types & 0x7fffffff))
            for (auto [language, leaf] : entries(ids & 0x7fffffff))
                resources[{type, id, language}] = rsrc.substr(u32(rsrc, leaf), u32(rsrc, leaf + 4));
    return resources;
}

// The images of an .ico file, in its order: (width, bytes).
std::vector<std::pair<unsigned, std::string>> ico_images(const std::string& ico) {
    std::vector<std::pair<unsigned, std::string>> images;
    // The image count is at offset 4 of the 6-byte header, and the directory entries are 16 bytes
    // each, with the size at 8 and the file offset at 12.
    for (std::size_t i = 0; i < u16(ico, 4); ++i) {
        const std::size_t entry = 6 + 16 * i;
        const unsigned width = static_cast<unsigned char>(ico[entry]);
        images.emplace_back(width == 0 ? 256 : width, ico.substr(u32(ico, entry + 12), u32(ico, entry + 8)));
    }
    return images;
}

// Reads a NUL-terminated UTF-16 key and leaves end just past the terminator, where the padding
// before the value starts. It keeps the low byte of each unit, which is enough for ASCII keys. A
// missing terminator ends in u16's exception.
std::string utf16_key(const std::string& b, std::size_t at, std::size_t& end) {
    std::string key;
    for (end = at; u16(b, end) != 0; end += 2) key += static_cast<char>(u16(b, end));
    end += 2;
    return key;
}
// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
std::size_t align4(std::size_t at) { return (at + 3) & ~std::size_t(3); }

// The version resource as key paths ("StringFileInfo/000004b0/CompanyName")
// to their raw values.
void walk_version(const std::string& b, std::size_t at, const std::string& path,
                  std::map<std::string, std::string>& out) {
    // A block is three 16-bit fields, the key, padding, the value, padding, then child blocks of
    // the same shape. The length covers all of it, children included.
    const std::size_t length = u16(b, at), value_length = u16(b, at + 2), type = u16(b, at + 4);
    std::size_t end = 0;
    const std::string key = utf16_key(b, at + 6, end);
    const std::string here = path.empty() ? key : path + "/" + key;
    std::size_t value = align4(end);
    // Text values give their length in 16-bit units, binary ones in bytes: "0.8.1" with its
    // terminator is 6 units, so 12 bytes.
    const std::size_t value_bytes = type == 1 ? value_length * 2 : value_length;
    out[here] = b.substr(value, value_bytes);
    // A child's length leaves out the padding after it, so the step to the next one is rounded up.
    // Offsets count from the start of the resource, which keeps the alignment right at any depth.
    for (std::size_t child = align4(value + value_bytes); child < at + length; child = align4(child + u16(b, child)))
        walk_version(b, child, here, out);
}

// Skips NUL units, so the terminator stored with a string value doesn't get into the comparison.
// Like utf16_key, it suits ASCII text.
std::string narrow(const std::string& utf16) {
    std::string text;
    for (std::size_t i = 0; i + 1 < utf16.size(); i += 2)
        if (u16(utf16, i) != 0) text += static_cast<char>(u16(utf16, i));
    return text;
}

TEST(WindowsResources, CompileIntoTheIconGroupVersionAndManifest) {
    ASSERT_STRNE(VEMLAR_WINDRES, "") << "mingw-w64's windres is needed (scripts/setup.sh installs it)";
    const fs::path out = vemlar::test_support::make_temp_dir("vemlar-rc-");
    const fs::path object = out / "resources.o";
    // Its own preprocessor needs mingw's gcc; the host's cpp does the same job.
    // The resource script names its files from the checkout's top, so windres runs there.
    const auto windres = vemlar::test_support::run_process(
        {"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", VEMLAR_SOURCE_DIR, VEMLAR_WINDRES, "--preprocessor=cpp",
         "-i", "packaging/windows/vemlar-desktop.rc", "-O", "coff", "-o", object.string()});
    ASSERT_EQ(windres.exit_code, 0) << windres.err;
    const Resources resources = read_resources(vemlar::test_support::read_file(object));
    vemlar::test_support::remove_tree(out);

    // The icon group: id 32512, English (United States), six PNG images.
    const auto group = resources.find({RT_GROUP_ICON, 32512, EN_US});
    ASSERT_NE(group, resources.end());
    const std::string& dir = group->second;
    ASSERT_EQ(u16(dir, 2), 1) << "an icon group";
    const auto images = ico_images(vemlar::test_support::read_file(fs::path(VEMLAR_SOURCE_DIR) / "icons/icon.ico"));
    ASSERT_EQ(u16(dir, 4), 6);
    ASSERT_EQ(images.size(), 6u);
    const unsigned sizes[] = {32, 16, 24, 48, 64, 256};
    for (std::size_t i = 0; i < 6; ++i) {
        // Group entries are 14 bytes, not the 16 of an .ico file: they end in the 2-byte id of an
        // RT_ICON resource where the file has a 4-byte offset. That id, at offset 12, links the
        // group to its images.
        const std::size_t entry = 6 + 14 * i;
        const unsigned width = static_cast<unsigned char>(dir[entry]);
        EXPECT_EQ(width == 0 ? 256 : width, sizes[i]) << i;
        EXPECT_EQ(images[i].first, sizes[i]) << i;
        const auto icon = resources.find({RT_ICON, u16(dir, entry + 12), EN_US});
        ASSERT_NE(icon, resources.end()) << i;
        EXPECT_EQ(icon->second, images[i].second) << "image " << i << " is icon.ico's PNG";
        EXPECT_TRUE(icon->second.starts_with("\x89PNG\r\n\x1a\n")) << i;
        // Offset 25 is 8 bytes of signature, 8 of chunk length and type, 8 of width and height,
        // and 1 of bit depth.
        EXPECT_EQ(icon->second[25], 6) << "8-bit RGBA (PNG colour type 6), image " << i;
    }
    EXPECT_EQ(images[0].second, vemlar::test_support::read_file(fs::path(VEMLAR_SOURCE_DIR) / "icons/32x32.png"));

    // The version information.
    const auto version = resources.find({RT_VERSION, 1, EN_US});
    ASSERT_NE(version, resources.end());
    std::map<std::string, std::string> values;
    walk_version(version->second, 0, "", values);
    // The root block's own value is the fixed-size version structure, 13 fields of 32 bits; the
    // strings sit in blocks below it.
    const std::string& fixed = values.at("VS_VERSION_INFO");
    ASSERT_EQ(fixed.size(), 52u);
    EXPECT_EQ(u32(fixed, 0), 0xFEEF04BDu);
    // A version is two 32-bit values with the more significant number in the high half: 0x00000008
    // is 0 and 8, 0x00010000 is 1 and 0, together 0.8.1.0.
    EXPECT_EQ(u32(fixed, 8), 0x00000008u) << "file version 0.8";
    EXPECT_EQ(u32(fixed, 12), 0x00010000u) << "file version .1.0";
    EXPECT_EQ(u32(fixed, 16), 0x00000008u) << "product version 0.8";
    EXPECT_EQ(u32(fixed, 20), 0x00010000u) << "product version .1.0";
    EXPECT_EQ(u32(fixed, 32), 0x00040000u) << "Windows NT";
    EXPECT_EQ(u32(fixed, 36), 1u) << "an application";
    const std::map<std::string, std::string> strings = {
        {"CompanyName", "pellumar"}, {"FileDescription", "Vemlar"}, {"FileVersion", "0.8.1"},
        {"ProductName", "Vemlar"},   {"ProductVersion", "0.8.1"},
    };
    // The loop checks just the strings that are present. Map keys are unique and each must be an
    // expected one, so a count of five shows that none is missing.
    std::size_t found = 0;
    for (const auto& [key, value] : values) {
        if (!key.starts_with("VS_VERSION_INFO/StringFileInfo/")) continue;
        const std::string rest = key.substr(std::strlen("VS_VERSION_INFO/StringFileInfo/"));
        // A path with no further slash is the string table itself, named by language and code page
        // in hex: 0000 and 04b0.
        if (rest.find('/') == std::string::npos) {
            EXPECT_EQ(rest, "000004b0");
            continue;
        }
        ++found;
        // Nine characters are the table name and its slash, so "000004b0/CompanyName" leaves
        // "CompanyName".
        ASSERT_TRUE(strings.contains(rest.substr(9))) << rest;
        EXPECT_EQ(narrow(value), strings.at(rest.substr(9))) << rest;
    }
    EXPECT_EQ(found, 5u);
    const std::string translation = values.at("VS_VERSION_INFO/VarFileInfo/Translation");
    ASSERT_EQ(translation.size(), 4u);
    EXPECT_EQ(u16(translation, 0), 0x0000) << "language neutral";
    EXPECT_EQ(u16(translation, 2), 0x04b0) << "Unicode";

    // The manifest: common controls 6.0.0.0, any processor and language.
    const auto manifest = resources.find({RT_MANIFEST, 1, EN_US});
    ASSERT_NE(manifest, resources.end());
    for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                             "processorArchitecture=\"*\"", "language=\"*\"", "type=\"win32\""})
        EXPECT_NE(manifest->second.find(part), std::string::npos) << part;
    // The total catches extras that the lookups above would miss, such as a second language of the
    // same resource.
    EXPECT_EQ(resources.size(), 6u + 3u) << "six images, the group, the version and the manifest";
}

}  // namespace
