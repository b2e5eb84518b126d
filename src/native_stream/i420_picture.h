// A picture in I420 (BT.601 limited range, as libyuv's ARGBToI420), kept from one load to the
// next so that a load converts only what changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/bgra_image.h"

namespace tellura {

class I420Picture {
public:
    // An even `width` x `height` picture, black until loaded.
    I420Picture(std::uint32_t width, std::uint32_t height);

    // Converts `image` (same size): only its changed rectangles (grown to even coordinates)
    // when it names them and a picture was loaded before, otherwise all of it. The planes then
    // equal a full conversion of `image`, provided the previous load's image equals it
    // outside the changed rectangles.
    Result<Ok, std::string> load(const BgraImage& image);

    // Scales `source` to this picture's size (box filter), all of it; counts as a load.
    void scale_from(const I420Picture& source);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    const std::uint8_t* y() const { return y_.data(); }
    const std::uint8_t* u() const { return u_.data(); }
    const std::uint8_t* v() const { return v_.data(); }
    std::uint32_t stride_y() const { return width_; }
    std::uint32_t stride_uv() const { return width_ / 2; }

private:
    Result<Ok, std::string> convert(const BgraImage& image, std::uint32_t x, std::uint32_t y,
                                    std::uint32_t width, std::uint32_t height);

    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<std::uint8_t> y_;
    std::vector<std::uint8_t> u_;
    std::vector<std::uint8_t> v_;
    bool loaded_ = false;
};

}  // namespace tellura
