// H.264 encoding of the native stream's pictures: one BGRA picture in, one access unit out,
// synchronously. `Encoder::create` picks the implementation (today OpenH264 in software).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "native_stream/encoded_access_unit.h"
#include "platform/bgra_image.h"

namespace tellura {

// Average bit rate for a stream, in bits per second: 0.07 bit per pixel per frame, computed in
// 32-bit unsigned arithmetic (the product wraps as it does there), clamped to 500000..8000000.
std::uint32_t stream_bitrate_bps(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

// The lowest rate a stream is held to, in bits per second, whatever the path can carry: below
// it, pictures of screen content at the coarsest quantiser come seconds apart.
inline constexpr std::uint32_t min_target_bitrate_bps = 150000;

// The rate an encoder of a stream of `stream_bps` (its `stream_bitrate_bps`) holds for a
// target of `target_bps`: clamped into [min_target_bitrate_bps, stream_bps]; 0 is `stream_bps`.
std::uint32_t clamp_target_bitrate(std::uint32_t target_bps, std::uint32_t stream_bps);

// Largest distance between two key frames, in frames: twice the frame rate.
std::uint32_t max_key_frame_interval_frames(std::uint32_t fps);

// An H.264 encoder for one stream size: Constrained Baseline, low delay, no frame reordering,
// exactly one access unit per picture. One thread at a time; movable through its unique_ptr.
class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;

    // Encodes `image` (borrowed for the call; its size must equal the encoder's) shown at
    // `frame_index` / `fps` seconds. A frame the encoder chose to drop gives empty `data`.
    // Errors start with "screen encoder: "; the encoder stays usable after one.
    virtual Result<EncodedAccessUnit, std::string> encode(const BgraImage& image,
                                                          std::int64_t frame_index,
                                                          std::int32_t fps) = 0;

    // Makes the next encoded picture a key frame.
    virtual void force_key_frame() = 0;

    // The rate to hold from the next picture on, in bits per second, as the path can carry it;
    // clamped by `clamp_target_bitrate` (0: the stream's own rate).
    virtual void set_target_bitrate(std::uint32_t bitrate_bps) = 0;

    // Whether a picture shown at `frame_index` (after the last one encoded) fits the rate now;
    // `key_frame`: the owner is about to force a key frame (the encoder knows its own). False
    // while the bits already produced leave no room for it: the owner skips that frame period,
    // encoding nothing, and asks again in a later one.
    virtual bool picture_fits(std::int64_t frame_index, bool key_frame) const = 0;

    // Whether the last encoded picture can still be sharpened: it, or an earlier picture whose
    // areas it kept, was coded coarser than the encoder's refined quality.
    virtual bool refinement_pending() const { return false; }

    // Whether a refinement picture shown at `frame_index` fits the rate now.
    virtual bool refinement_fits([[maybe_unused]] std::int64_t frame_index) const { return false; }

    // Encodes the last encoded picture again, finer, as a picture that predicts from the one
    // before (never a key frame), shown at `frame_index` / `fps` seconds. Errors start with
    // "screen encoder: "; the default has no refinement.
    virtual Result<EncodedAccessUnit, std::string> refine([[maybe_unused]] std::int64_t frame_index,
                                                          [[maybe_unused]] std::int32_t fps) {
        return fail(std::string("screen encoder: this encoder does not refine pictures"));
    }

    // Whether `repeat` can encode the last picture again: false before the first picture and
    // in encoders without it.
    virtual bool repeat_available() const { return false; }

    // Encodes the last encoded picture again, unchanged, shown at `frame_index` / `fps`
    // seconds: a picture of a few bytes that predicts everything from the one before (never a
    // key frame), for a receiver that asks for a key frame when no picture came for a while.
    // Errors start with "screen encoder: ".
    virtual Result<EncodedAccessUnit, std::string> repeat([[maybe_unused]] std::int64_t frame_index,
                                                          [[maybe_unused]] std::int32_t fps) {
        return fail(std::string("screen encoder: this encoder does not repeat pictures"));
    }
};

class Encoder {
public:
    // An encoder for pictures of width x height at `fps` frames per second, ready to encode.
    // Errors start with "hardware H.264 encoder: " (a zero or odd size among them).
    static Result<std::unique_ptr<VideoEncoder>, std::string> create(std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     std::uint32_t fps);
};

}  // namespace tellura
