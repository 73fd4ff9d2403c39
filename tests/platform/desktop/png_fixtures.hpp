#pragma once
// Small PNG files for image tests, written by another encoder than the one
// under test.
#include <cstdint>
#include <vector>

namespace vemlar::test_support {

// 3x2 RGBA: red, green at alpha 128, blue at alpha 0 / (10,20,30,40), (200,100,50,255), (1,2,3,4).
inline const std::vector<std::uint8_t> PNG_3X2_RGBA{
    137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 3, 0, 0, 0, 2, 8, 6, 0, 0, 0, 157, 116,
    102, 26, 0, 0, 0, 34, 73, 68, 65, 84, 120, 156, 99, 248, 207, 192, 240, 159, 225, 63, 67, 3, 3, 195, 127, 6, 6, 46,
    17, 57, 141, 19, 41, 70, 255, 25, 153, 152, 89, 0, 109, 231, 7, 72, 251, 141, 191, 6, 0, 0, 0, 0, 73, 69, 78, 68,
    174, 66, 96, 130};
inline const std::vector<std::uint8_t> PNG_3X2_PIXELS{255, 0,   0,  255, 0,  255, 0,   128, 0, 0, 255, 0,
                                                      10,  20,  30, 40,  200, 100, 50, 255, 1, 2, 3,   4};

// 1x1 RGB without alpha: (9, 8, 7).
inline const std::vector<std::uint8_t> PNG_1X1_RGB{
    137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0, 144,
    119, 83, 222, 0, 0, 0, 12, 73, 68, 65, 84, 120, 156, 99, 224, 228, 96, 7, 0, 0, 54, 0, 25, 110, 181, 42,
    42, 0, 0, 0, 0, 73, 69, 78, 68, 174, 66, 96, 130};

// A valid header claiming 20000x20000 RGBA (1.6 GB decoded) over a tiny body.
inline const std::vector<std::uint8_t> PNG_HUGE_HEADER{
    137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 78, 32, 0, 0, 78, 32, 8, 6, 0, 0, 0, 227,
    112, 70, 57, 0, 0, 0, 12, 73, 68, 65, 84, 120, 156, 99, 96, 160, 61, 0, 0, 0, 100, 0, 1, 134, 100, 60, 53, 0,
    0, 0, 0, 73, 69, 78, 68, 174, 66, 96, 130};

}  // namespace vemlar::test_support
