#include "native_stream/h264_level.h"

#include <array>

#include "native_stream/encoder.h"

namespace tellura {
namespace {

struct LevelLimits {
    H264Level level;
    std::uint64_t max_frame_macroblocks;
    std::uint64_t max_macroblocks_per_second;
    std::uint64_t max_kbps;  // Baseline video bit rate
};

// The standard's level limits in ascending order.
constexpr std::array<LevelLimits, 16> levels{{
    {{10, "0a"}, 99, 1485, 64},
    {{11, "0b"}, 396, 3000, 192},
    {{12, "0c"}, 396, 6000, 384},
    {{13, "0d"}, 396, 11880, 768},
    {{20, "14"}, 396, 11880, 2000},
    {{21, "15"}, 792, 19800, 4000},
    {{22, "16"}, 1620, 20250, 4000},
    {{30, "1e"}, 1620, 40500, 10000},
    {{31, "1f"}, 3600, 108000, 14000},
    {{32, "20"}, 5120, 216000, 20000},
    {{40, "28"}, 8192, 245760, 20000},
    {{41, "29"}, 8192, 245760, 50000},
    {{42, "2a"}, 8704, 522240, 50000},
    {{50, "32"}, 22080, 589824, 135000},
    {{51, "33"}, 36864, 983040, 240000},
    {{52, "34"}, 36864, 2073600, 240000},
}};

std::uint64_t macroblocks(std::uint32_t pixels) { return (std::uint64_t{pixels} + 15) / 16; }

}  // namespace

H264Level h264_level(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    const std::uint64_t across = macroblocks(width);
    const std::uint64_t down = macroblocks(height);
    const std::uint64_t frame = across * down;  // below 2^57: no overflow in 64 bits
    const std::uint64_t bps = stream_bitrate_bps(width, height, fps);
    for (const LevelLimits& limits : levels) {
        // The bit rate only ever decides for tiny streams, whose floor rate exceeds the
        // smallest levels: the encoder would otherwise raise its own level above the announced.
        if (frame <= limits.max_frame_macroblocks &&
            frame * fps <= limits.max_macroblocks_per_second &&
            across * across <= 8 * limits.max_frame_macroblocks &&
            down * down <= 8 * limits.max_frame_macroblocks && bps <= limits.max_kbps * 1000) {
            return limits.level;
        }
    }
    return levels.back().level;
}

}  // namespace tellura
