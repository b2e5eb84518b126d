/*
 * Clips a pointer image to a picture and draws it there with integer arithmetic. cursor_area works
 * out the visible rectangle and also rejects an image with too few pixels; blend_cursor starts
 * from that rectangle, so its loops need no bounds checks of their own.
 */
#include "platform/linux/x11_capture/cursor_blend.h"

#include <algorithm>

namespace tellura::platform::x11 {
namespace {

// x * y / 255, rounded, for x and y in 0..255.
std::uint32_t mul_255(std::uint32_t x, std::uint32_t y) {
    // Exact rounding without a division: for 255 and 128, t is 32768, and (32768 + 128) >> 8 gives
    // 128.
    const std::uint32_t t = x * y + 128;
    return (t + (t >> 8)) >> 8;
}

}  // namespace

PixelRect cursor_area(std::uint32_t width, std::uint32_t height, const CursorImage& cursor) {
    // The product is taken in 64 bits so that a large size cannot wrap and pass as small.
    if (cursor.argb.size() < std::uint64_t{cursor.width} * cursor.height) return {};
    // Edges are signed 64-bit because the corner may be negative: left -3 with width 16 gives x0 =
    // 0 and x1 = 13, so 13 columns remain.
    const std::int64_t x0 = std::max<std::int64_t>(cursor.left, 0);
    const std::int64_t y0 = std::max<std::int64_t>(cursor.top, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{cursor.left} + cursor.width, width);
    const std::int64_t y1 =
        std::min<std::int64_t>(std::int64_t{cursor.top} + cursor.height, height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
            static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

void blend_cursor(std::uint8_t* bgra, std::uint32_t stride_bytes, std::uint32_t width,
                  std::uint32_t height, const CursorImage& cursor) {
    // An empty area makes both ranges empty, and neither buffer is touched.
    const PixelRect area = cursor_area(width, height, cursor);
    const std::int64_t x0 = area.x;
    const std::int64_t y0 = area.y;
    const std::int64_t x1 = x0 + area.width;
    const std::int64_t y1 = y0 + area.height;
    for (std::int64_t y = y0; y < y1; ++y) {
        // Never a negative row: y starts at or below the cursor's top edge.
        const std::uint32_t* src = cursor.argb.data() + (y - cursor.top) * cursor.width;
        std::uint8_t* row = bgra + y * stride_bytes;
        for (std::int64_t x = x0; x < x1; ++x) {
            const std::uint32_t p = src[x - cursor.left];
            const std::uint32_t a = p >> 24;
            // An all-zero pixel would leave the destination as it is. One with zero alpha but some
            // colour still adds that colour.
            if (a == 0 && (p & 0xFFFFFFu) == 0) continue;
            std::uint8_t* d = row + x * 4;
            // With alpha 128, keep is 127: a source blue of 100 over 200 gives 100 + 100 = 200.
            const std::uint32_t keep = 255 - a;
            // Premultiplied source over destination; a colour above its alpha (malformed
            // input) saturates instead of wrapping.
            d[0] = static_cast<std::uint8_t>(
                std::min<std::uint32_t>(255, (p & 0xFF) + mul_255(d[0], keep)));
            d[1] = static_cast<std::uint8_t>(
                std::min<std::uint32_t>(255, ((p >> 8) & 0xFF) + mul_255(d[1], keep)));
            d[2] = static_cast<std::uint8_t>(
                std::min<std::uint32_t>(255, ((p >> 16) & 0xFF) + mul_255(d[2], keep)));
            d[3] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, a + mul_255(d[3], keep)));
        }
    }
}

}  // namespace tellura::platform::x11
