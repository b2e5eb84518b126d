/*
 * Runs blend_cursor over tiny in-memory pictures of four bytes per pixel and looks at the bytes it
 * leaves behind. One test checks the arithmetic on a single pixel, one counts how much of a cursor
 * lands inside the picture, and one passes fewer cursor pixels than the stated size needs.
 */
#include "platform/linux/x11_capture/cursor_blend.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace tellura::platform::x11 {
namespace {

using Pixel = std::array<std::uint8_t, 4>;  // B, G, R, A

TEST(BlendCursor, CompositesPremultipliedPixelsOverThePicture) {
    struct Case {
        const char* name;
        std::uint32_t cursor;  // premultiplied 0xAARRGGBB
        Pixel under;
        Pixel expected;
    };
    // Half black has alpha 128, so 200 becomes 200 * 127 / 255 = 99.6, expected as 100: the result
    // is rounded, not cut off. In the additive case red would reach 200 + 255 = 455 and must stop
    // at 255.
    const Case cases[] = {
        {"opaque replaces", 0xFF102030, {200, 100, 50, 255}, {0x30, 0x20, 0x10, 255}},
        {"transparent keeps", 0x00000000, {200, 100, 50, 255}, {200, 100, 50, 255}},
        {"half black darkens", 0x80000000, {200, 100, 50, 255}, {100, 50, 25, 255}},
        {"half white lightens", 0x80808080, {0, 0, 0, 255}, {128, 128, 128, 255}},
        // Additive (colour with zero alpha) adds; malformed colour saturates, never wraps.
        {"additive saturates", 0x00FF0000, {10, 10, 200, 255}, {10, 10, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pixel picture = c.under;
        const std::uint32_t cursor[] = {c.cursor};
        blend_cursor(picture.data(), 4, 1, 1, CursorImage{cursor, 1, 1, 0, 0});
        EXPECT_EQ(picture, c.expected);
    }
}

TEST(BlendCursor, ClipsAtEveryEdge) {
    constexpr std::uint32_t w = 4;
    constexpr std::uint32_t h = 3;
    const std::vector<std::uint32_t> cursor(9, 0xFFFFFFFF);  // 3x3 opaque white
    struct Case {
        std::int32_t left, top;
        int white_pixels;
    };
    // At left -2, top -2 the cursor spans columns and rows -2 to 0, leaving one pixel inside; at
    // -1, 0 two columns of three rows remain, so 6.
    const Case cases[] = {{-2, -2, 1}, {3, 2, 1}, {-1, 0, 6}, {1, 0, 9},
                          {-3, 0, 0},  {4, 0, 0}, {0, 3, 0},  {0, -3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.left << "," << c.top);
        std::vector<std::uint8_t> picture(w * h * 4, 0);
        blend_cursor(picture.data(), w * 4, w, h, CursorImage{cursor, 3, 3, c.left, c.top});
        int white = 0;
        for (std::size_t i = 0; i < picture.size(); i += 4) white += picture[i] == 0xFF ? 1 : 0;
        EXPECT_EQ(white, c.white_pixels);
    }
}

TEST(BlendCursor, IgnoresAnImageShorterThanItsSize) {
    std::vector<std::uint8_t> picture(16, 7);
    const std::uint32_t cursor[] = {0xFFFFFFFF};
    // A 2x2 cursor needs four pixels and gets one; even that one must not be drawn.
    blend_cursor(picture.data(), 8, 2, 2, CursorImage{cursor, 2, 2, 0, 0});
    EXPECT_EQ(picture, std::vector<std::uint8_t>(16, 7));
}

}  // namespace
}  // namespace tellura::platform::x11
