// The icon files are generated once by scripts/make-artwork.py and committed;
// these checks keep them to the formats the packagers and the window expect.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "context/embedded_assets.hpp"

using namespace vemlar::context;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A missing file comes back empty; decode_png then returns a default Png, and the size and colour
// checks fail.
Bytes read_file(const std::string& relative) {
    std::ifstream in(std::string(VEMLAR_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The top byte is widened before the shift because 0xff << 24 doesn't fit a signed int; the other
// three bytes do fit after theirs.
std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
std::uint32_t le32(const std::uint8_t* p) { return std::uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]; }

// What decode_png found. The defaults remain when the signature is wrong, and pixels stays empty
// when the image data doesn't inflate to the expected size. Since crcs_ok starts out true, it
// means something only together with the list of chunks.
struct Png {
    std::vector<std::string> chunks;
    std::uint32_t width = 0, height = 0;
    int depth = 0, color = 0, interlace = 0;
    bool crcs_ok = true;
    Bytes pixels;  // straight RGBA, after undoing the row filters
};

// PNG's Paeth predictor: whichever of left (a), above (b) and upper left (c) is nearest to a + b -
// c, with ties going to a, then b. For a=10, b=20, c=12 the estimate is 18, the distances are 8, 2
// and 6, and the result is 20.
std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Handles 8-bit RGBA without interlacing: rows are taken as four bytes a pixel whatever the header
// says. Depth, colour type and interlace are only recorded, so tests must check them too.
Png decode_png(const Bytes& file) {
    Png png;
    static const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (file.size() < 8 || std::memcmp(file.data(), signature, 8) != 0) return png;
    Bytes idat;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so at least 12 bytes
    // have to remain.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t len = be32(&file[at]);
        const std::string kind(file.begin() + at + 4, file.begin() + at + 8);
        const std::uint8_t* data = &file[at + 8];
        png.chunks.push_back(kind);
        // The CRC covers the type and the data but not the length, hence the start at offset 4 and
        // the extra 4 bytes.
        png.crcs_ok &= crc32(0, &file[at + 4], len + 4) == be32(data + len);
        if (kind == "IHDR") {
            png.width = be32(data), png.height = be32(data + 4);
            png.depth = data[8], png.color = data[9], png.interlace = data[12];
        }
        // The IDAT chunks together form one zlib stream, so they are joined before inflating.
        if (kind == "IDAT") idat.insert(idat.end(), data, data + len);
        at += 12 + len;
    }
    // In the inflated data a filter byte precedes each row. A 32-pixel square has a stride of 128,
    // so 129 * 32 = 4128 raw bytes become 4096 bytes of pixels.
    const std::size_t stride = png.width * 4;
    Bytes raw((stride + 1) * png.height);
    uLongf raw_len = raw.size();
    if (uncompress(raw.data(), &raw_len, idat.data(), idat.size()) != Z_OK || raw_len != raw.size()) return png;
    png.pixels.resize(stride * png.height);
    for (std::size_t y = 0; y < png.height; ++y) {
        const std::uint8_t filter = raw[y * (stride + 1)];
        const std::uint8_t* in = &raw[y * (stride + 1) + 1];
        std::uint8_t* out = &png.pixels[y * stride];
        const std::uint8_t* up = y ? out - stride : nullptr;
        for (std::size_t x = 0; x < stride; ++x) {
            // Neighbours are taken from the output, already unfiltered, and four bytes back is the
            // same channel of the pixel to the left. Outside the image they count as 0.
            const int a = x >= 4 ? out[x - 4] : 0, b = up ? up[x] : 0, c = (up && x >= 4) ? up[x - 4] : 0;
            // Indexed by the row's filter number: none, sub, up, average, Paeth. The sum below
            // wraps modulo 256 through the cast, as PNG requires.
            const int predictor[] = {0, a, b, (a + b) / 2, paeth(a, b, c)};
            out[x] = static_cast<std::uint8_t>(in[x] + predictor[filter]);
        }
    }
    return png;
}

// The pointer leads into rgba, so it is good only while that vector lives unchanged; x and y must
// lie inside the image.
const std::uint8_t* pixel(const Bytes& rgba, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    return &rgba[(y * width + x) * 4];
}

}  // namespace

TEST(Icons, PngFilesAreEightBitRgbaWithOnlyTheThreeChunks) {
    struct Case { const char* file; std::uint32_t size; } cases[] = {
        {"dist/icon.png", 128}, {"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}};
    for (const auto& c : cases) {
        const Png png = decode_png(read_file(c.file));
        EXPECT_EQ(png.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"})) << c.file;
        EXPECT_TRUE(png.crcs_ok) << c.file;
        EXPECT_EQ(png.width, c.size) << c.file;
        EXPECT_EQ(png.height, c.size) << c.file;
        EXPECT_EQ(png.depth, 8) << c.file;
        EXPECT_EQ(png.color, 6) << c.file;
        EXPECT_EQ(png.interlace, 0) << c.file;
        EXPECT_EQ(png.pixels.size(), std::size_t(c.size) * c.size * 4) << c.file;
    }
}

TEST(Icons, LogoShowsTheArtwork) {
    const Png logo = decode_png(read_file("dist/icon.png"));
    // The pixel reads below index the buffer directly, so a failed decode has to stop the test
    // here.
    ASSERT_EQ(logo.pixels.size(), 128u * 128 * 4);
    for (auto [x, y] : {std::pair{0u, 0u}, {127u, 0u}, {0u, 127u}, {127u, 127u}})
        EXPECT_EQ(pixel(logo.pixels, 128, x, y)[3], 0) << "corner " << x << "," << y << " is transparent";
    const std::uint8_t* edge = pixel(logo.pixels, 128, 64, 3);
    EXPECT_EQ(edge[3], 255);
    EXPECT_LT(edge[0] + edge[1] + edge[2], 30) << "the square is black";

    // Top right of the emblem is periwinkle, bottom left mint: compare the
    // brightest emblem pixels near each end of the diagonal.
    auto near = [&](std::uint32_t x0, std::uint32_t y0) {
        // Looks through growing squares around the start, up to 11 pixels out, and takes the first
        // opaque pixel whose green is above 100, which passes over the black square. The
        // coordinates are unsigned and unchecked, so a start must be at least 11 pixels from the
        // borders.
        for (std::uint32_t r = 0; r < 12; ++r)
            for (std::uint32_t y = y0 - r; y <= y0 + r; ++y)
                for (std::uint32_t x = x0 - r; x <= x0 + r; ++x) {
                    const std::uint8_t* p = pixel(logo.pixels, 128, x, y);
                    if (p[3] == 255 && p[1] > 100) return p;
                }
        // The cast gives both returns the same type; a bare nullptr would break the lambda's
        // return type deduction.
        return static_cast<const std::uint8_t*>(nullptr);
    };
    const std::uint8_t* top_right = near(100, 30);
    const std::uint8_t* bottom_left = near(58, 98);
    ASSERT_TRUE(top_right && bottom_left);
    EXPECT_GT(top_right[2], top_right[1]) << "blue over green at the top right";
    EXPECT_GT(bottom_left[1], bottom_left[2]) << "green over blue at the bottom left";
    EXPECT_NEAR(top_right[0], 103, 25);
    EXPECT_NEAR(bottom_left[0], 147, 35);
}

TEST(Icons, WindowIconIsTheDecoded32PixelImage) {
    ASSERT_EQ(DEFAULT_WINDOW_ICON.rgba.size(), 4096u);
    EXPECT_EQ(DEFAULT_WINDOW_ICON.width, 32u);
    EXPECT_EQ(DEFAULT_WINDOW_ICON.height, 32u);
    const Png png = decode_png(read_file("icons/32x32.png"));
    // With both end iterators given, std::equal compares lengths as well, so an empty decode can't
    // pass.
    EXPECT_TRUE(std::equal(png.pixels.begin(), png.pixels.end(), DEFAULT_WINDOW_ICON.rgba.begin(),
                           DEFAULT_WINDOW_ICON.rgba.end()));
}

TEST(Icons, IcoHoldsTheSixSizesAsPngs) {
    const Bytes ico = read_file("icons/icon.ico");
    // A 6-byte header and six 16-byte directory entries, 102 bytes, must be there before they are
    // indexed.
    ASSERT_GE(ico.size(), 6u + 6 * 16);
    EXPECT_EQ(ico[2], 1);
    ASSERT_EQ(ico[4], 6);
    const std::uint32_t sizes[] = {32, 16, 24, 48, 64, 256};
    for (int i = 0; i < 6; ++i) {
        const std::uint8_t* entry = &ico[6 + 16 * i];
        // One byte can't hold 256, so the format writes that width as 0.
        const std::uint32_t size = entry[0] ? entry[0] : 256;
        EXPECT_EQ(size, sizes[i]);
        const std::uint32_t length = le32(entry + 8), offset = le32(entry + 12);
        ASSERT_LE(offset + length, ico.size());
        const Png png = decode_png(Bytes(ico.begin() + offset, ico.begin() + offset + length));
        EXPECT_EQ(png.width, sizes[i]);
        EXPECT_EQ(png.color, 6);
    }
}

TEST(Icons, IcnsIsWellFormed) {
    const Bytes icns = read_file("icons/icon.icns");
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
    // The length in the header is big-endian and counts the whole file, its own 8 bytes included.
    EXPECT_EQ(be32(&icns[4]), icns.size());
    std::size_t at = 8, count = 0;
    while (at + 8 <= icns.size()) {
        const std::uint32_t len = be32(&icns[at + 4]);
        // An entry's length includes its 8-byte header. A smaller value would break the slice
        // below, and 0 would keep the loop from advancing.
        ASSERT_GE(len, 8u);
        // A payload without the PNG signature leaves the colour type at 0, so this also shows that
        // the entry is a PNG.
        EXPECT_EQ(decode_png(Bytes(icns.begin() + at + 8, icns.begin() + at + len)).color, 6);
        at += len, ++count;
    }
    EXPECT_EQ(at, icns.size());
    EXPECT_EQ(count, 3u);
}
