// The encoders the media benchmark compares with the product's: the product's encoder with
// changed OpenH264 parameters, and OpenH264's own rate controls with the key-frame handling that
// came with them before the rate control by picture (key frames encoded as if the rate were
// lower, and a prediction of their size). Benchmark only; the product has `Encoder::create`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "native_stream/encoder.h"

namespace tellura::bench {

// What differs from the product's encoder; an unset field keeps the product's value.
struct EncoderSettings {
    enum class Content { screen, camera };
    std::optional<Content> content;
    std::optional<int> complexity;  // 0 low, 1 medium, 2 high
    std::optional<int> min_qp;      // OpenH264 takes its own range unless both bounds are set
    std::optional<int> max_qp;
    // The quantiser of every picture with rate control `off`; the first ones' otherwise.
    std::optional<int> fixed_qp;
    std::optional<int> idr_bitrate_percent;  // OpenH264's key-frame size in % of an average frame
    std::optional<int> max_bitrate_percent;  // ceiling in % of the average rate
    std::optional<std::uint32_t> max_nal_bytes;  // size-limited slices
    std::optional<int> slices;                   // a fixed slice count (without max_nal_bytes)
    std::optional<int> threads;                  // OpenH264's own threads; more than 1 needs slices
    std::optional<int> reference_frames;         // 0: OpenH264's choice for the content type
    // Long-term references. For screen content OpenH264 takes them only with its lossless-link
    // setting (marks not acknowledged by the receiver), which follows this one.
    std::optional<bool> long_term_references;
    std::optional<int> long_term_mark_period;  // frames between long-term marks
    std::optional<bool> fix_rate_overshoot;
    std::optional<bool> deblocking;
    std::optional<bool> adaptive_quantization;
    std::optional<bool> scene_change_detection;

    // OpenH264's rate controls, none at all (`off`), or `frame_qp`: the product's.
    enum class RateControl { bitrate, timestamp, buffer, quality, off, frame_qp };
    RateControl rate_control = RateControl::frame_qp;
    // Key frames are bounded to this many % of an average frame; 0: not bounded. Unset: the
    // product's bound.
    std::optional<int> key_frame_limit_percent;
    // Under OpenH264's rate controls (and `off`): key frames (the first and the periodic ones,
    // then requested by this encoder) are encoded as if the rate were this % of the stream's;
    // 0 leaves them to OpenH264 at the stream's rate. OpenH264 bounds a key frame's QP by bits
    // per pixel: below 0.03 the first key frame starts at QP 34 instead of 30 and later ones
    // may reach 37 instead of 35.
    int key_frame_bitrate_percent = 40;
    // Under OpenH264's rate controls: a key frame whose size, predicted from the picture's detail
    // and the bytes per unit of detail of the last key frame, is over the bound is encoded as if
    // the rate were this % of the stream's instead; 0: no prediction.
    int small_key_frame_bitrate_percent = 14;
};

// An encoder with `settings`, same contract as `Encoder::create`.
Result<std::unique_ptr<VideoEncoder>, std::string> create_encoder(const EncoderSettings& settings,
                                                                  std::uint32_t width,
                                                                  std::uint32_t height,
                                                                  std::uint32_t fps);

}  // namespace tellura::bench
