#include "native_stream/h264_level.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native_stream/capture_loop.h"
#include "native_stream/encoder.h"

namespace tellura {
namespace {

TEST(H264Level, TheLowestLevelWhoseLimitsHoldTheStream) {
    struct Case {
        std::uint32_t w, h, fps;
        H264Level level;
    };
    const Case cases[] = {
        {2, 2, 20, {13, "0d"}},        // the floor rate (500 kbit/s) exceeds levels 1 to 1.2
        {176, 144, 20, {13, "0d"}},    // 99 macroblocks
        {352, 288, 30, {13, "0d"}},    // 396 macroblocks, 11880 a second: 2.0 only adds rate
        {640, 360, 20, {22, "16"}},    // 920 macroblocks: more than 2.1 holds
        {720, 576, 25, {30, "1e"}},    // 1620 macroblocks, 40500 a second
        {1280, 720, 20, {31, "1f"}},   // 3600
        {1280, 720, 31, {32, "20"}},   // 111600 a second: more than 3.1 holds
        {1280, 800, 20, {32, "20"}},   // 4000
        {1920, 1080, 20, {40, "28"}},  // 8160
        {1920, 1088, 30, {40, "28"}},  // 8160, 244800 a second
        {1920, 1080, 31, {42, "2a"}},  // 252960 a second
        {1920, 1200, 20, {50, "32"}},  // 9000
        {4096, 2304, 20, {51, "33"}},  // 36864
        {4096, 2304, 30, {52, "34"}},  // 1105920 a second
        {8192, 4320, 20, {52, "34"}},  // beyond the table
        {2048, 16, 20, {31, "1f"}},    // 128 across: 128^2 > 8 x 1620 (3.0), fits 8 x 3600
        {16, 2048, 20, {31, "1f"}},   {65536, 65536, 20, {52, "34"}},  // no overflow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " +
                     std::to_string(c.fps));
        EXPECT_EQ(h264_level(c.w, c.h, c.fps), c.level);
    }
}

// The encoder writes the same level into its sequence parameter set as the offer announces
// (`h264_format_parameters`): a decoder set up for the announced level takes every picture.
TEST(H264Level, TheEncodersSequenceParameterSetCarriesTheAnnouncedLevel) {
    for (auto [w, h] : {std::pair{64u, 48u}, std::pair{1280u, 720u}, std::pair{1920u, 1080u},
                        std::pair{1920u, 1200u}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        auto encoder = Encoder::create(w, h, CaptureLoop::frame_rate);
        ASSERT_TRUE(encoder.ok()) << encoder.error();
        const std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4, 0x80);
        auto unit = (*encoder)->encode(BgraImage{pixels.data(), w * 4, w, h}, 0,
                                       static_cast<std::int32_t>(CaptureLoop::frame_rate));
        ASSERT_TRUE(unit.ok()) << unit.error();
        ASSERT_TRUE(unit->sps.has_value());
        ASSERT_GE(unit->sps->size(), 4u);
        EXPECT_EQ((*unit->sps)[3], h264_level(w, h, CaptureLoop::frame_rate).idc);
    }
}

}  // namespace
}  // namespace tellura
