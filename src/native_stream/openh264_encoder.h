// The software H.264 encoder on OpenH264, with the settings that tune it exposed so that the
// media benchmark can compare them. Products get it through `Encoder::create` with the defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "native_stream/encoder.h"

namespace tellura {

struct OpenH264Settings {
    enum class Content { screen, camera };
    Content content = Content::screen;
    int complexity = 0;            // 0 low, 1 medium, 2 high
    int min_qp = 0;                // 0 leaves OpenH264's bound
    int max_qp = 0;                // 0 leaves OpenH264's bound
    int idr_bitrate_percent = 0;   // target size of a key frame in % of an average frame; 0 default
    std::uint32_t max_nal_bytes = 0;  // 0: one slice per picture; else size-limited slices
    bool adaptive_quantization = false;
    bool background_detection = true;
    bool scene_change_detection = true;
};

// Same contract as `Encoder::create`; `settings` only tune the compression.
Result<std::unique_ptr<VideoEncoder>, std::string> create_openh264_encoder(
    std::uint32_t width, std::uint32_t height, std::uint32_t fps, const OpenH264Settings& settings);

}  // namespace tellura
