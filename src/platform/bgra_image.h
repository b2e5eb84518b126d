// A borrowed view of one captured picture: 32-bit BGRA pixels (byte order B, G, R, A), rows
// `stride_bytes` apart. The owner (the capture source) keeps the memory valid for the view's use.
#pragma once

#include <cstdint>
#include <span>

namespace tellura {

// A rectangle of a picture, in pixels from its top-left corner.
struct PixelRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct BgraImage {
    const std::uint8_t* pixels = nullptr;
    std::uint32_t stride_bytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // What changed since the source's previous picture: everything when `all_changed`, otherwise
    // just the rectangles in `changed` (inside the picture; none: nothing changed). Sources that
    // cannot tell leave `all_changed` set.
    std::span<const PixelRect> changed{};
    bool all_changed = true;
};

}  // namespace tellura
