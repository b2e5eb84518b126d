// A borrowed view of one captured picture: 32-bit BGRA pixels (byte order B, G, R, A), rows
// `stride_bytes` apart. The owner (the capture source) keeps the memory valid for the view's use.
#pragma once

#include <cstdint>

namespace tellura {

struct BgraImage {
    const std::uint8_t* pixels = nullptr;
    std::uint32_t stride_bytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

}  // namespace tellura
