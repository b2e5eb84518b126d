// The software H.264 encoder on OpenH264 with the product's rate control by picture
// (`FrameQpControl`). Products get it through `Encoder::create`; `OpenH264Session`, the part
// that drives OpenH264 itself, is exposed so that the media benchmark builds its comparison
// encoders from the very same parts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "native_stream/encoder.h"
#include "native_stream/frame_qp_control.h"

struct TagEncParamExt;  // OpenH264's SEncParamExt, from <wels/codec_api.h>

namespace tellura {

class I420Picture;

// One initialised OpenH264 encoder for one picture size: turns BGRA pictures into I420, encodes
// them and builds the access units. Which quantiser or rate a picture gets is its owner's
// choice. One thread at a time.
//
// The parameters were chosen with bench/run_media_bench.py on desktop content at 1280x720,
// 20 fps (bench/README.md has the figures): screen-content mode, which makes scrolling text
// cheap; complexity low; OpenH264's rate control off, the quantiser set per picture (OpenH264's
// own rate controls vary it within and between pictures and cannot bound key frames); one
// reference picture and no long-term references (they gain 0.2 dB but cost the process 26 MB
// and the technician's browser about 35 ms of glass-to-glass latency); one slice; deblocking on
// (5 % fewer instructions per picture, 0.1 dB); key frames requested by the owner.
class OpenH264Session {
public:
    // Creates OpenH264's encoder with the parameters above for width x height at `fps`, after
    // `adjust` (when set) has changed them. Errors without prefix (a zero or odd size among
    // them).
    static Result<std::unique_ptr<OpenH264Session>, std::string> open(
        std::uint32_t width, std::uint32_t height, std::uint32_t fps,
        const std::function<void(TagEncParamExt&)>& adjust);

    ~OpenH264Session();
    OpenH264Session(const OpenH264Session&) = delete;
    OpenH264Session& operator=(const OpenH264Session&) = delete;

    // The parameters the encoder runs with; the layer's quantiser is the current one.
    const TagEncParamExt& parameters() const;
    // The current quantiser (of the picture encoded next under OpenH264's rate control off).
    int qp() const;

    // Converts `image` (borrowed for the call) into the picture encoded next, only its changed
    // rectangles when it names them (I420Picture::load). Errors start with "screen encoder: "; a
    // wrong size or stride, a null picture or a `fps` under 1 are errors.
    Result<Ok, std::string> load(const BgraImage& image, std::int32_t fps);
    // Scales `source` (any size) into the picture encoded next, all of it.
    void load(const I420Picture& source);
    // The loaded picture; its luma is width x height bytes, rows back to back.
    const I420Picture& picture() const;
    const std::uint8_t* luma() const;
    std::uint32_t width() const;
    std::uint32_t height() const;

    // True for the first picture and where the key-frame interval (`max_key_frame_interval_frames`)
    // ends with the next one.
    bool key_frame_due() const;
    // Requests a key frame for the next picture.
    void force_key_frame();
    // The next pictures' quantiser; false (the previous one stays) when OpenH264 refused it.
    bool set_qp(int qp);
    // The target rate of OpenH264's rate control; false when OpenH264 refused it.
    bool set_bitrate(int bitrate_bps);

    // Encodes the loaded picture, shown at `frame_index` / `fps` seconds. Errors start with
    // "screen encoder: "; the session stays usable after one.
    Result<Ok, std::string> encode(std::int64_t frame_index, std::int32_t fps);
    // What the last encoded picture came to: its bytes (parameter sets included) and whether it
    // is a key frame.
    std::size_t encoded_bytes() const;
    bool encoded_key_frame() const;
    // The access unit of the last encoded picture; empty `data` when OpenH264 dropped it.
    // Errors start with "screen encoder: ". Call once per encoded picture.
    Result<EncodedAccessUnit, std::string> access_unit();

private:
    struct State;
    explicit OpenH264Session(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// How the benchmark and the tests vary the product's encoder.
struct OpenH264Variant {
    // Changes to the session's parameters; the controller takes its quantiser range and first
    // quantiser from the result.
    std::function<void(TagEncParamExt&)> adjust_parameters;
    // Key frames are bounded to this many average frames; 0: not bounded.
    double key_frame_limit_average_frames = frame_qp::key_frame_limit_average_frames;
};

// Same contract as `Encoder::create`, which gives the default variant.
Result<std::unique_ptr<VideoEncoder>, std::string> create_openh264_encoder(
    std::uint32_t width, std::uint32_t height, std::uint32_t fps,
    const OpenH264Variant& variant = {});

}  // namespace tellura
