#include "native_stream/i420_picture.h"

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <climits>

namespace tellura {

I420Picture::I420Picture(std::uint32_t width, std::uint32_t height)
    : width_(width & ~1u), height_(height & ~1u), y_(std::size_t{width_} * height_, 16),
      u_(std::size_t{width_ / 2} * (height_ / 2), 128),
      v_(std::size_t{width_ / 2} * (height_ / 2), 128) {}

Result<Ok, std::string> I420Picture::load(const BgraImage& image) {
    if (image.pixels == nullptr || image.width != width_ || image.height != height_ ||
        image.stride_bytes < std::uint64_t{width_} * 4 || image.stride_bytes > INT_MAX ||
        width_ > INT_MAX / 4 || height_ > INT_MAX) {
        return fail("I420 picture: the picture is " + std::to_string(image.width) + "x" +
                    std::to_string(image.height) + " with " + std::to_string(image.stride_bytes) +
                    " bytes per row, the planes are " + std::to_string(width_) + "x" +
                    std::to_string(height_));
    }
    if (image.all_changed || !loaded_) {
        loaded_ = false;
        if (auto done = convert(image, 0, 0, width_, height_); !done) return done;
        loaded_ = true;
        return Ok{};
    }
    for (const PixelRect& r : image.changed) {
        // Whole 2x2 chroma blocks: the same row kernels then see the same pixels as in a full
        // conversion, so the bytes come out the same.
        const std::uint32_t x0 = std::min(r.x, width_) & ~1u;
        const std::uint32_t y0 = std::min(r.y, height_) & ~1u;
        const std::uint32_t x1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                     std::uint64_t{r.x} + r.width + 1, width_)) &
                                 ~1u;
        const std::uint32_t y1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                     std::uint64_t{r.y} + r.height + 1, height_)) &
                                 ~1u;
        if (x1 <= x0 || y1 <= y0) continue;
        if (auto done = convert(image, x0, y0, x1 - x0, y1 - y0); !done) {
            loaded_ = false;  // the planes are partly updated: the next load converts all
            return done;
        }
    }
    return Ok{};
}

Result<Ok, std::string> I420Picture::convert(const BgraImage& image, std::uint32_t x,
                                             std::uint32_t y, std::uint32_t width,
                                             std::uint32_t height) {
    const std::size_t uv_offset = std::size_t{y / 2} * stride_uv() + x / 2;
    const int rc = libyuv::ARGBToI420(
        image.pixels + std::size_t{y} * image.stride_bytes + std::size_t{x} * 4,
        static_cast<int>(image.stride_bytes), y_.data() + std::size_t{y} * stride_y() + x,
        static_cast<int>(stride_y()), u_.data() + uv_offset, static_cast<int>(stride_uv()),
        v_.data() + uv_offset, static_cast<int>(stride_uv()), static_cast<int>(width),
        static_cast<int>(height));
    if (rc != 0) {
        return fail("I420 picture: converting BGRA to I420 failed (status " + std::to_string(rc) +
                    ")");
    }
    return Ok{};
}

void I420Picture::scale_from(const I420Picture& source) {
    libyuv::I420Scale(source.y(), static_cast<int>(source.stride_y()), source.u(),
                      static_cast<int>(source.stride_uv()), source.v(),
                      static_cast<int>(source.stride_uv()), static_cast<int>(source.width()),
                      static_cast<int>(source.height()), y_.data(), static_cast<int>(stride_y()),
                      u_.data(), static_cast<int>(stride_uv()), v_.data(),
                      static_cast<int>(stride_uv()), static_cast<int>(width_),
                      static_cast<int>(height_), libyuv::kFilterBox);
    loaded_ = true;
}

}  // namespace tellura
