// Draws a pointer image into a captured picture.
#pragma once

#include <cstdint>
#include <span>

#include "platform/bgra_image.h"

namespace tellura::platform::x11 {

struct CursorImage {
    std::span<const std::uint32_t> argb;  // premultiplied 0xAARRGGBB, row-major, width x height
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t left = 0;  // top-left corner in picture coordinates; may lie outside
    std::int32_t top = 0;
};

// The part of a `width` x `height` picture that blend_cursor draws `cursor` into; empty when
// it lies outside or its pixels are fewer than its size.
PixelRect cursor_area(std::uint32_t width, std::uint32_t height, const CursorImage& cursor);

// Composites `cursor` over the BGRA picture (source-over), clipped to the picture.
void blend_cursor(std::uint8_t* bgra, std::uint32_t stride_bytes, std::uint32_t width,
                  std::uint32_t height, const CursorImage& cursor);

}  // namespace tellura::platform::x11
