#include "native_stream/encoder.h"
#include "native_stream/frame_qp_control.h"
#include "native_stream/h264_nal.h"
#include "native_stream/openh264_encoder.h"
#include "native_stream/resolution_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "support/h264_decoder.h"
#include "support/log_capture.h"

namespace tellura {
namespace {

TEST(StreamBitrate, Table) {
    struct Case {
        std::uint32_t width, height, fps, expected_bps;
    };
    const Case cases[] = {
        {640, 360, 20, 500000},    // below the floor
        {1280, 800, 20, 1433600},  // 7 * 1280 * 800 * 20 / 100
        {1280, 720, 20, 1290240},
        {3840, 2160, 30, 8000000},  // above the ceiling
        {1000, 357, 20, 500000},    // 499800: just under the floor
        {1000, 358, 20, 501200},
        {1280, 23967, 20, 8000000},  // clamped; the last height before the product wraps
        {1280, 23968, 20, 500000},   // the 32-bit product wraps to 98304
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
                     std::to_string(c.fps));
        EXPECT_EQ(stream_bitrate_bps(c.width, c.height, c.fps), c.expected_bps);
    }
    EXPECT_EQ(max_key_frame_interval_frames(20), 40u);
}

TEST(StreamBitrate, TargetsAreClampedIntoTheFloorAndTheStreamsRate) {
    struct Case {
        std::uint32_t target, stream, expected;
    };
    const Case cases[] = {
        {0, 1290240, 1290240},        // nothing known: the stream's own rate
        {1, 1290240, 150000},         // the floor
        {149999, 1290240, 150000},    //
        {150000, 1290240, 150000},    //
        {300000, 1290240, 300000},    // followed
        {1290240, 1290240, 1290240},  //
        {5000000, 1290240, 1290240},  // never above the stream's own rate
        {100000, 120000, 120000},     // a stream under the floor keeps its own rate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clamp_target_bitrate(c.target, c.stream), c.expected)
            << c.target << " for a stream of " << c.stream;
    }
}

TEST(EncoderCreate, RejectsUnusableSizesWithThePrefix) {
    struct Case {
        std::uint32_t width, height, fps;
    };
    const Case cases[] = {{0, 720, 20},          {1280, 0, 20},   {0, 0, 20},
                          {1281, 720, 20},       {1280, 721, 20}, {1280, 720, 0},
                          {0x80000000u, 720, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
                     std::to_string(c.fps));
        auto encoder = Encoder::create(c.width, c.height, c.fps);
        ASSERT_FALSE(encoder);
        EXPECT_EQ(encoder.error().rfind("hardware H.264 encoder: ", 0), 0u) << encoder.error();
        EXPECT_GT(encoder.error().size(), std::string("hardware H.264 encoder: ").size());
    }
}

// A desktop-like BGRA picture: a coloured background, windows of "text" (short dark strokes on
// light ground) that scroll by `scroll_px` each frame, and a coloured box that moves.
class Scene {
public:
    Scene(std::uint32_t width, std::uint32_t height)
        : width_(width), height_(height), pixels_(std::size_t{width} * height * 4) {}

    BgraImage draw(int frame) {
        for (std::uint32_t y = 0; y < height_; ++y) {
            for (std::uint32_t x = 0; x < width_; ++x) {
                std::uint8_t r = static_cast<std::uint8_t>(40 + x * 60 / width_);
                std::uint8_t g = static_cast<std::uint8_t>(50 + y * 40 / height_);
                std::uint8_t b = 90;
                const bool in_text = x >= width_ / 16 && x < width_ * 9 / 16 && y >= height_ / 10 &&
                                     y < height_ * 9 / 10;
                if (in_text) {
                    r = g = b = 235;
                    const std::uint32_t line = (y + static_cast<std::uint32_t>(frame) * 3) / 12;
                    const std::uint32_t row_in_line =
                        (y + static_cast<std::uint32_t>(frame) * 3) % 12;
                    const std::uint32_t glyph = x / 7;
                    const std::uint32_t h = (line * 2654435761u) ^ (glyph * 40503u);
                    const bool ink =
                        row_in_line >= 2 && row_in_line < 10 && (h % 5) != 0 &&
                        ((x % 7) == 1 || (x % 7) == 3 || ((h >> (row_in_line % 8)) & 1));
                    if (ink) {
                        r = g = b = 30;
                    }
                }
                const std::uint32_t box_x = (static_cast<std::uint32_t>(frame) * 8) % width_;
                if (x >= box_x && x < box_x + width_ / 8 && y >= height_ * 2 / 3 &&
                    y < height_ * 2 / 3 + height_ / 8) {
                    r = 220;
                    g = 60;
                    b = 40;
                }
                std::uint8_t* p = &pixels_[(std::size_t{y} * width_ + x) * 4];
                p[0] = b;
                p[1] = g;
                p[2] = r;
                p[3] = 0xFF;
            }
        }
        return {pixels_.data(), width_ * 4, width_, height_};
    }

    // BT.601 limited-range planes of the last picture, worked out here rather than by the
    // converter the encoder uses, so a wrong channel order or range shows.
    void reference_planes(std::vector<double>& y, std::vector<double>& u,
                          std::vector<double>& v) const {
        y.assign(std::size_t{width_} * height_, 0);
        u.assign(std::size_t{width_ / 2} * (height_ / 2), 0);
        v.assign(u.size(), 0);
        for (std::uint32_t row = 0; row < height_; ++row) {
            for (std::uint32_t col = 0; col < width_; ++col) {
                const std::uint8_t* p = &pixels_[(std::size_t{row} * width_ + col) * 4];
                const double b = p[0], g = p[1], r = p[2];
                y[std::size_t{row} * width_ + col] =
                    16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
                const std::size_t c = std::size_t{row / 2} * (width_ / 2) + col / 2;
                u[c] += (128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255) / 4;
                v[c] += (128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255) / 4;
            }
        }
    }

private:
    std::uint32_t width_, height_;
    std::vector<std::uint8_t> pixels_;
};

using Decoder = tellura::testing::H264Decoder;
using tellura::testing::psnr;

// The listed NAL unit types of `unit`; fails the test unless the list covers its data exactly.
std::vector<std::uint8_t> nal_types(const EncodedAccessUnit& unit) {
    // The listed units lie in the data in order, each whole: its start code before it, its
    // header byte's type as listed, no zero byte of a following start code at its end.
    std::vector<std::uint8_t> types;
    std::size_t end_of_previous = 0;
    for (const NalUnit& nal : unit.nals) {
        const std::span<const std::uint8_t> bytes = unit.bytes(nal);
        EXPECT_FALSE(bytes.empty()) << "a listed unit is empty or outside the data";
        if (bytes.empty()) break;
        EXPECT_GE(nal.offset, end_of_previous + 3) << "units overlap or lack their start code";
        EXPECT_EQ(unit.data[nal.offset - 1], 1);
        EXPECT_EQ(unit.data[nal.offset - 2], 0);
        EXPECT_EQ(unit.data[nal.offset - 3], 0);
        EXPECT_EQ(bytes[0] & 0x80, 0) << "forbidden_zero_bit set: not a NAL header";
        EXPECT_EQ(bytes[0] & nal_type_mask, nal.type);
        EXPECT_NE(bytes.back(), 0);
        types.push_back(nal.type);
        end_of_previous = nal.offset + nal.size;
    }
    EXPECT_EQ(end_of_previous, unit.data.size()) << "bytes after the last unit";
    return types;
}

TEST(Encoder, DecodesBackToTheInputPicture) {
    constexpr std::uint32_t width = 1280, height = 720;
    auto encoder = Encoder::create(width, height, 20);
    ASSERT_TRUE(encoder) << encoder.error();
    Scene scene(width, height);
    Decoder decoder;
    std::vector<double> ref_y, ref_u, ref_v;
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        auto unit = (*encoder)->encode(scene.draw(i), i, 20);
        ASSERT_TRUE(unit) << unit.error();
        if (i == 0) {
            ASSERT_TRUE(unit->send_parameter_sets);
            ASSERT_TRUE(unit->sps && unit->sps->size() >= 4);
            // profile_idc 66 with constraint_set1_flag: Constrained Baseline.
            EXPECT_EQ((*unit->sps)[0] & nal_type_mask, nal_type_sps);
            EXPECT_EQ((*unit->sps)[1], 66);
            EXPECT_NE((*unit->sps)[2] & 0x40, 0);
        }
        const AVFrame* picture = decoder.decode(*unit);
        ASSERT_NE(picture, nullptr) << "the decoder gave no picture for this access unit";
        ASSERT_EQ(picture->width, int(width));
        ASSERT_EQ(picture->height, int(height));
        ASSERT_EQ(picture->format, AV_PIX_FMT_YUV420P);
        scene.reference_planes(ref_y, ref_u, ref_v);
        // Half the picture is dense text, so the key frame, bounded to ten average frames, is
        // coarse (25 dB), and the pictures after it refine it (33 dB by the last). Mistaking
        // the range or the planes would keep it far below that; a red/blue swap shows in the
        // chroma planes (about 24 dB instead of 46).
        EXPECT_GT(psnr(ref_y, *picture, 0, width, height), i == 29 ? 31.0 : 24.0);
        EXPECT_GT(psnr(ref_u, *picture, 1, width / 2, height / 2), 30.0);
        EXPECT_GT(psnr(ref_v, *picture, 2, width / 2, height / 2), 30.0);
    }
}

TEST(Encoder, OneAccessUnitPerPictureWithKeyFramesAndParameterSetsInPlace) {
    constexpr std::uint32_t width = 640, height = 360;
    constexpr int fps = 20;
    auto encoder = Encoder::create(width, height, fps);
    ASSERT_TRUE(encoder) << encoder.error();
    Scene scene(width, height);
    Decoder decoder;
    int last_key_frame = -1;
    int key_frames = 0;
    BgraImage picture = scene.draw(0);
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // Moving for 50 frames, then 100 frames of the same picture, then moving again.
        if (i < 50 || i >= 150) {
            picture = scene.draw(i);
        }
        auto unit = (*encoder)->encode(picture, i, fps);
        ASSERT_TRUE(unit) << unit.error();
        ASSERT_FALSE(unit->data.empty()) << "a picture was dropped";
        const std::vector<std::uint8_t> types = nal_types(*unit);
        const bool idr = std::find(types.begin(), types.end(), nal_type_idr) != types.end();
        EXPECT_EQ(unit->send_parameter_sets, idr);
        EXPECT_EQ(unit->sps.has_value(), idr);
        EXPECT_EQ(unit->pps.has_value(), idr);
        if (idr) {
            EXPECT_EQ((*unit->sps)[0] & nal_type_mask, nal_type_sps);
            EXPECT_EQ((*unit->pps)[0] & nal_type_mask, nal_type_pps);
            EXPECT_LE(i - last_key_frame, 40) << "key frames too far apart";
            last_key_frame = i;
            ++key_frames;
        }
        EXPECT_NE(decoder.decode(*unit), nullptr) << "undecodable access unit";
    }
    EXPECT_LE(200 - last_key_frame, 40) << "no key frame in the last 40 frames";
    EXPECT_GE(key_frames, 5);
}

// Refinement pictures on a still scene, as the capture loop sends them: never a key frame,
// finer than the pictures before, every one decodable, and nothing more once the picture is
// refined, until a key frame or a change coarsens it again.
TEST(Encoder, RefinementPicturesPredictAndStopOnceThePictureIsRefined) {
    constexpr std::uint32_t width = 640, height = 360;
    constexpr int fps = 20;
    auto encoder = Encoder::create(width, height, fps);
    ASSERT_TRUE(encoder) << encoder.error();
    EXPECT_FALSE((*encoder)->refinement_pending()) << "nothing encoded yet";
    EXPECT_FALSE((*encoder)->refinement_fits(0));
    Scene scene(width, height);
    Decoder decoder;
    BgraImage picture = scene.draw(0);
    std::vector<std::int64_t> refined_at;
    int last_qp = 0;
    for (std::int64_t i = 0; i < 120; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const bool moving = i < 30 || i >= 100;
        if (moving) {
            picture = scene.draw(static_cast<int>(i));
        }
        // A key-frame request on the still screen is served with a picture of its own.
        const bool key_request = i == 60;
        if (key_request) {
            (*encoder)->force_key_frame();
        }
        const bool refine = !moving && !key_request && (*encoder)->refinement_fits(i);
        if (!moving && !key_request && !refine) {
            continue;  // a still screen sends nothing else
        }
        auto unit = refine ? (*encoder)->refine(i, fps) : (*encoder)->encode(picture, i, fps);
        ASSERT_TRUE(unit) << unit.error();
        EXPECT_EQ(unit->refinement, refine);
        EXPECT_EQ(unit->send_parameter_sets, key_request || i == 0);
        if (refine) {
            refined_at.push_back(i);
            EXPECT_LT(unit->qp, last_qp);
            EXPECT_EQ(unit->qp, frame_qp::refined_qp);
        }
        last_qp = unit->qp;
        EXPECT_NE(decoder.decode(*unit), nullptr) << "undecodable access unit";
        if (i == 100) {
            EXPECT_GT(unit->qp, frame_qp::refined_qp) << "a change at the inter quantiser";
            EXPECT_TRUE((*encoder)->refinement_pending());
        }
    }
    // Once after the scene stopped and once after the key frame.
    ASSERT_EQ(refined_at.size(), 2u);
    EXPECT_GE(refined_at[0], 30);
    EXPECT_LT(refined_at[0], 60);
    EXPECT_GT(refined_at[1], 60);
    EXPECT_LT(refined_at[1], 100);
}

// Under a budget held low on busy content, the real encoder gives up frame periods before it
// codes an inter picture coarser than the full rate's ceiling, driven as the capture loop
// drives it: a period whose picture does not fit is skipped.
TEST(Encoder, UnderALowBudgetTheFrameRateDropsBeforeTheQuantiserPassesTheCeiling) {
    constexpr std::uint32_t width = 1280, height = 720;
    constexpr int fps = 20;
    auto encoder = Encoder::create(width, height, fps);
    ASSERT_TRUE(encoder) << encoder.error();
    (*encoder)->set_target_bitrate(200000);
    Scene scene(width, height);
    Decoder decoder;
    std::vector<std::int64_t> sent;
    bool coarser_seen = false;
    for (std::int64_t i = 0; i < 200; ++i) {
        if (!(*encoder)->picture_fits(i, false)) {
            continue;
        }
        SCOPED_TRACE("frame " + std::to_string(i));
        auto unit = (*encoder)->encode(scene.draw(static_cast<int>(i)), i, fps);
        ASSERT_TRUE(unit) << unit.error();
        ASSERT_NE(decoder.decode(*unit), nullptr);
        if (!unit->send_parameter_sets && unit->qp > frame_qp::coarsest_qp_at_full_rate) {
            coarser_seen = true;
            ASSERT_FALSE(sent.empty());
            EXPECT_GE(i - sent.back(), frame_qp::max_frame_periods)
                << "a picture coarser than " << frame_qp::coarsest_qp_at_full_rate
                << " before the frame rate was down to a quarter";
        }
        sent.push_back(i);
    }
    EXPECT_TRUE(coarser_seen) << "the budget was not low enough to show anything";
    // The last five seconds: at most five pictures a second.
    const auto late =
        std::count_if(sent.begin(), sent.end(), [](std::int64_t i) { return i >= 100; });
    EXPECT_LE(late, 5 * 5 + 1);
}

// Busy content under a budget too low even for a quarter of the frame rate steps down to half
// the pixels, starting with a key frame at that size; with the stream's own rate back, the
// screen going still brings the full size back once the step may be undone, as a key frame
// sent like a refinement, refined further at full size. Driven a frame period at a time as the
// capture loop drives it, so no clock is involved.
TEST(Encoder, TooLittleRateStepsToHalfThePixelsAndAStillScreenStepsBack) {
    constexpr std::uint32_t width = 1280, height = 720;
    constexpr int fps = 20;
    const PictureSize half = half_pixels(width, height);
    ASSERT_EQ(half, (PictureSize{904, 508}));
    auto encoder = Encoder::create(width, height, fps);
    ASSERT_TRUE(encoder) << encoder.error();
    (*encoder)->set_target_bitrate(min_target_bitrate_bps);
    Scene scene(width, height);
    Decoder decoder;
    BgraImage picture = scene.draw(0);
    constexpr std::int64_t rate_back = 300;  // the stream's own rate from here on
    constexpr std::int64_t still_from = 340;
    std::optional<std::int64_t> stepped_down, stepped_up;
    int decoded_width = 0;
    bool refined_at_full_size = false;
    for (std::int64_t i = 0; i < 700; ++i) {
        SCOPED_TRACE("period " + std::to_string(i));
        if (i == rate_back) (*encoder)->set_target_bitrate(0);
        const bool still = i >= still_from;
        Result<EncodedAccessUnit, std::string> unit = fail(std::string("none"));
        if (!still) {
            if (!(*encoder)->picture_fits(i, false)) continue;
            picture = scene.draw(static_cast<int>(i));
            unit = (*encoder)->encode(picture, i, fps);
        } else {
            if (!(*encoder)->refinement_fits(i)) continue;
            unit = (*encoder)->refine(i, fps);
        }
        ASSERT_TRUE(unit) << unit.error();
        const AVFrame* decoded = decoder.decode(*unit);
        ASSERT_NE(decoded, nullptr) << "undecodable access unit";
        if (decoded->width != decoded_width) {
            EXPECT_TRUE(unit->send_parameter_sets) << "a new size comes with a key frame";
            if (decoded_width == int(width)) {
                EXPECT_EQ(decoded->width, int(half.width));
                EXPECT_EQ(decoded->height, int(half.height));
                EXPECT_FALSE(stepped_down);
                stepped_down = i;
            } else if (decoded_width != 0) {
                EXPECT_EQ(decoded->width, int(width));
                EXPECT_EQ(decoded->height, int(height));
                EXPECT_TRUE(unit->refinement) << "the still screen's key frame at full size";
                EXPECT_FALSE(stepped_up);
                stepped_up = i;
            }
            decoded_width = decoded->width;
        } else if (stepped_up && unit->refinement) {
            refined_at_full_size = true;
            EXPECT_FALSE(unit->send_parameter_sets);
        }
    }
    ASSERT_TRUE(stepped_down) << "the stream kept its size";
    // Not before two seconds of pressure.
    EXPECT_GE(*stepped_down, frame_qp::resolution_down_seconds * fps);
    ASSERT_TRUE(stepped_up) << "the still screen stayed at half size";
    EXPECT_GE(*stepped_up - *stepped_down, frame_qp::resolution_hold_seconds * fps);
    EXPECT_GE(*stepped_up - still_from, frame_qp::resolution_up_seconds * fps - 1);
    EXPECT_TRUE(refined_at_full_size);
    EXPECT_FALSE((*encoder)->refinement_pending()) << "a still screen ends up sending nothing";
}

// The capture loop's frame index counts iterations, so presentation times jump where a
// screenshot failed; rate control runs on those times and must keep every frame decodable.
TEST(Encoder, GapsInThePresentationTimesKeepTheStreamDecodable) {
    constexpr std::uint32_t width = 640, height = 360;
    auto encoder = Encoder::create(width, height, 20);
    ASSERT_TRUE(encoder) << encoder.error();
    Scene scene(width, height);
    Decoder decoder;
    std::int64_t frame_index = 0;
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        frame_index += (i % 7 == 3) ? 25 : 1;  // now and then a second or more without a frame
        auto unit = (*encoder)->encode(scene.draw(i), frame_index, 20);
        ASSERT_TRUE(unit) << unit.error();
        ASSERT_FALSE(unit->data.empty());
        EXPECT_NE(decoder.decode(*unit), nullptr);
    }
}

// A forced key frame is the very next picture, with its parameter sets, and the periodic key
// frames count from it.
TEST(Encoder, ForcedKeyFrameIsTheNextPicture) {
    constexpr std::uint32_t width = 640, height = 360;
    auto encoder = Encoder::create(width, height, 20);
    ASSERT_TRUE(encoder) << encoder.error();
    Scene scene(width, height);
    Decoder decoder;
    const std::set<int> forced = {5, 6, 17};
    std::vector<int> keys;
    for (int i = 0; i < 60; ++i) {
        if (forced.contains(i)) (*encoder)->force_key_frame();
        auto unit = (*encoder)->encode(scene.draw(i), i, 20);
        ASSERT_TRUE(unit) << unit.error();
        const std::vector<std::uint8_t> types = nal_types(*unit);
        if (std::find(types.begin(), types.end(), nal_type_idr) != types.end()) {
            EXPECT_TRUE(unit->send_parameter_sets);
            keys.push_back(i);
        }
        EXPECT_NE(decoder.decode(*unit), nullptr) << "frame " << i;
    }
    EXPECT_EQ(keys, (std::vector<int>{0, 5, 6, 17, 57}));
}

TEST(Encoder, RejectsAPictureOfAnotherSizeAndStaysUsable) {
    auto encoder = Encoder::create(320, 240, 20);
    ASSERT_TRUE(encoder) << encoder.error();
    Scene wrong(320, 200);
    auto failed = (*encoder)->encode(wrong.draw(0), 0, 20);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("screen encoder: ", 0), 0u) << failed.error();

    Scene right(320, 240);
    BgraImage narrow_stride = right.draw(0);
    narrow_stride.stride_bytes = 320 * 4 - 4;
    EXPECT_FALSE((*encoder)->encode(narrow_stride, 0, 20));
    EXPECT_FALSE((*encoder)->encode(BgraImage{nullptr, 320 * 4, 320, 240}, 0, 20));
    EXPECT_FALSE((*encoder)->encode(right.draw(0), 0, 0));

    auto unit = (*encoder)->encode(right.draw(1), 1, 20);
    ASSERT_TRUE(unit) << unit.error();
    EXPECT_TRUE(unit->send_parameter_sets);
    Decoder decoder;
    EXPECT_NE(decoder.decode(*unit), nullptr);
}

// The capture loop reports nothing: a failing encoder is seen in the log, once per run of failed
// pictures rather than once per frame.
TEST(Encoder, LogsTheFirstFailureOfARunAndItsEnd) {
    testing::LogCapture log;
    EXPECT_FALSE(Encoder::create(321, 240, 20));
    auto encoder = Encoder::create(320, 240, 20);
    ASSERT_TRUE(encoder) << encoder.error();
    Scene wrong(320, 200);
    Scene right(320, 240);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE((*encoder)->encode(wrong.draw(i), i, 20));
    ASSERT_TRUE((*encoder)->encode(right.draw(3), 3, 20));
    ASSERT_TRUE((*encoder)->encode(right.draw(4), 4, 20));
    EXPECT_FALSE((*encoder)->encode(wrong.draw(5), 5, 20));

    std::vector<std::string> lines;
    for (const auto& line : log.product_lines()) {
        lines.push_back(line.message.substr(0, line.message.find(':') + 1));
        const bool recovered = line.message.find("encoding again") != std::string::npos;
        EXPECT_EQ(line.level, recovered ? log::Level::debug : log::Level::warning) << line.message;
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"hardware H.264 encoder:", "screen encoder:",
                                               "screen encoder:", "screen encoder:"}));
    EXPECT_TRUE(log.find("screen encoder: encoding again after 3 failed pictures"));
}

// Key-frame sizes of an encoder with `settings` over the same moving pictures (frames 0..80, so
// the first key frame and two periodic ones), each access unit checked by a decoder.
std::vector<std::size_t> key_frame_sizes(const OpenH264Variant& variant) {
    constexpr std::uint32_t width = 1280, height = 720, fps = 20;
    auto encoder = create_openh264_encoder(width, height, fps, variant);
    EXPECT_TRUE(encoder) << encoder.error();
    if (!encoder) {
        return {};
    }
    Scene scene(width, height);
    Decoder decoder;
    std::vector<std::size_t> sizes;
    for (int i = 0; i <= 80; ++i) {
        auto unit = (*encoder)->encode(scene.draw(i), i, fps);
        EXPECT_TRUE(unit) << unit.error();
        if (!unit) {
            return {};
        }
        EXPECT_NE(decoder.decode(*unit), nullptr) << "frame " << i;
        if (unit->send_parameter_sets) {
            sizes.push_back(unit->data.size());
        }
    }
    return sizes;
}

TEST(OpenH264Encoder, KeyFramesPredictedOverTheLimitAreEncodedSmaller) {
    OpenH264Variant unlimited;
    unlimited.key_frame_limit_average_frames = 0;
    const std::vector<std::size_t> plain = key_frame_sizes(unlimited);
    ASSERT_EQ(plain.size(), 3u);

    // A limit far above changes nothing.
    OpenH264Variant generous;
    generous.key_frame_limit_average_frames = 1000;
    EXPECT_EQ(key_frame_sizes(generous), plain);

    // A limit just below the smallest of them: once one key frame has shown how the size
    // follows the picture's detail, every later one is predicted over it and made smaller.
    const double average_frame_bytes = 1290240.0 / 8 / 20;
    OpenH264Variant tight;
    tight.key_frame_limit_average_frames =
        static_cast<double>(*std::min_element(plain.begin(), plain.end())) * 0.98 /
        average_frame_bytes;
    const std::vector<std::size_t> limited = key_frame_sizes(tight);
    ASSERT_EQ(limited.size(), 3u);
    EXPECT_LE(limited[0], plain[0]);
    for (std::size_t k = 1; k < 3; ++k) {
        SCOPED_TRACE("key frame " + std::to_string(k));
        EXPECT_LT(limited[k], plain[k]);
    }
}

// Driven as the capture loop drives it, a period at a time, at the lowest rate: the scrolling
// text needs several times the rate at the coarsest quantiser, so periods are skipped, and what
// is sent stays within what the link carries plus one key frame.
TEST(Encoder, AtTheLowestRateEveryPictureDecodesAndTheStreamStaysWithinTheRate) {
    constexpr std::uint32_t width = 640, height = 360;
    constexpr int fps = 20;
    constexpr double rate = 150000;
    auto encoder = Encoder::create(width, height, fps);
    ASSERT_TRUE(encoder) << encoder.error();
    (*encoder)->set_target_bitrate(100000);  // below the floor: held at 150 kbit/s
    Scene scene(width, height);
    Decoder decoder;
    double sent_bits = 0;
    double largest_key_bits = 0;
    int sent = 0;
    int keys = 0;
    bool key_requested = false;
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE("period " + std::to_string(i));
        if (i == 150) {
            (*encoder)->force_key_frame();
            key_requested = true;
        }
        if (!(*encoder)->picture_fits(i, false)) continue;
        auto unit = (*encoder)->encode(scene.draw(i), i, fps);
        ASSERT_TRUE(unit) << unit.error();
        ASSERT_FALSE(unit->data.empty());
        EXPECT_NE(decoder.decode(*unit), nullptr) << "undecodable access unit";
        double bits = static_cast<double>(unit->data.size()) * 8;
        if (unit->send_parameter_sets) {
            bits += static_cast<double>(unit->sps->size() + unit->pps->size()) * 8;
            largest_key_bits = std::max(largest_key_bits, bits);
            ++keys;
        }
        if (key_requested) {
            EXPECT_TRUE(unit->send_parameter_sets) << "the requested key frame comes next";
            key_requested = false;
        }
        sent_bits += bits;
        ++sent;
        // The link has carried the rate until the end of this period; the controller lets at
        // most its queue allowance and a key frame wait beyond that.
        EXPECT_LE(sent_bits,
                  rate * (i + 1) / fps + frame_qp::max_queue_seconds * rate + largest_key_bits);
    }
    EXPECT_GE(keys, 2);
    EXPECT_LT(sent, 300) << "periods were skipped";
    EXPECT_GT(sent, 30) << "but not the stream";
    EXPECT_GT(sent_bits, 0.7 * rate * 300 / fps) << "the rate is used";
}

}  // namespace
}  // namespace tellura
