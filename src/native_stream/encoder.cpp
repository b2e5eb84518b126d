#include "native_stream/encoder.h"

#include <algorithm>

#include "native_stream/openh264_encoder.h"

namespace tellura {

std::uint32_t stream_bitrate_bps(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    constexpr std::uint32_t floor_bps = 500000;
    constexpr std::uint32_t ceiling_bps = 8000000;
    // Unsigned 32-bit arithmetic on purpose: the product wraps exactly as the rule states.
    const std::uint32_t pixel_rate_x7 = width * height * fps * 7u;
    std::uint32_t rate = pixel_rate_x7 / 100u;
    if (rate <= floor_bps) {
        rate = floor_bps;
    }
    return std::min(rate, ceiling_bps);
}

std::uint32_t max_key_frame_interval_frames(std::uint32_t fps) {
    return 2 * fps;
}

Result<std::unique_ptr<VideoEncoder>, std::string>
Encoder::create(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    return create_openh264_encoder(width, height, fps);
}

} // namespace tellura
