// The H.264 level a stream announces and its encoder writes into the sequence parameter set.
#pragma once

#include <cstdint>
#include <string_view>

namespace tellura {

struct H264Level {
    int idc;               // level_idc: ten times the level number (31 for 3.1)
    std::string_view hex;  // the same as two lowercase hex digits, for profile-level-id
    bool operator==(const H264Level&) const = default;
};

// The lowest level (1b left out) whose frame size, frame dimensions, macroblock rate and bit
// rate hold a stream of width x height at `fps` and its `stream_bitrate_bps`; 5.2 beyond them.
H264Level h264_level(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

}  // namespace tellura
