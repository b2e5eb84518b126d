// The software H.264 encoder on OpenH264, with the settings that tune it exposed so that the
// media benchmark can compare them. Products get it through `Encoder::create` with the defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "native_stream/encoder.h"

namespace tellura {

// The defaults were chosen with bench/run_media_bench.py on desktop content at 1280x720, 20 fps
// (bench/README.md has the figures). Screen-content mode is what makes scrolling text cheap.
// OpenH264's own rate controls are off: they vary the quantiser within and between pictures
// and cannot bound key frames, while a steady quantiser picked per picture (`FrameQpControl`)
// gave 0.3-0.6 dB more at the same rate with key frames under ten average frames. The modes and
// settings for OpenH264's rate controls stay for the benchmark's comparisons. Deblocking
// measured 5 % fewer instructions per picture (the work it adds is less than what it saves
// later) and 0.1 dB. Long-term references gain 0.2 dB, but cost the process 26 MB and the
// technician's browser about 35 ms of glass-to-glass latency (bench/stream_latency.mjs): off.
struct OpenH264Settings {
    enum class Content { screen, camera };
    Content content = Content::screen;
    int complexity = 0; // 0 low, 1 medium, 2 high
    int min_qp = 26;    // 0 for either: OpenH264's range for the content type
    int max_qp = 42;
    int idr_bitrate_percent = 0; // target size of a key frame in % of an average frame; 0 default
    int max_bitrate_percent = 0; // ceiling in % of the average rate; 0 leaves it unspecified
    // Under OpenH264's rate controls: encodes key frames (the first and the periodic ones, then
    // requested by this encoder) as if the rate were this % of the stream's; 0 leaves them to
    // OpenH264 at the stream's rate.
    // OpenH264 bounds a key frame's QP by bits per pixel: below 0.03 the first key frame starts
    // at QP 34 instead of 30 and later ones may reach 37 instead of 35.
    int key_frame_bitrate_percent = 40;
    // A key frame predicted to come out larger than this many % of an average frame gets a
    // coarser quantiser (under OpenH264's rate controls: is encoded as if the rate were
    // `small_key_frame_bitrate_percent` % of the stream's, one step coarser there). The
    // prediction is the picture's detail (the sum of its luma gradients) times the bytes per
    // unit of detail of the last key frame. 0: no limit.
    int key_frame_limit_percent = 1000;
    int small_key_frame_bitrate_percent = 14;
    // OpenH264's rate controls, none at all (`off`, every picture at `fixed_qp`), or
    // `frame_qp`: OpenH264's off and this encoder picking each picture's quantiser.
    enum class RateControl { bitrate, timestamp, buffer, quality, off, frame_qp };
    RateControl rate_control = RateControl::frame_qp;
    int fixed_qp = 36; // every picture's QP when rate control is off; the first ones' with frame_qp
    std::uint32_t max_nal_bytes = 0; // 0: one slice per picture; else size-limited slices
    int slices = 1;                  // fixed slice count when max_nal_bytes is 0
    int threads = 1;                 // OpenH264's own threads; more than 1 needs several slices
    int reference_frames = 1;        // 0: OpenH264's choice for the content type
    // Long-term references. For screen content OpenH264 takes them only with its lossless-link
    // setting (marks not acknowledged by the receiver), which follows this one.
    bool long_term_references = false;
    int long_term_mark_period = 0; // frames between long-term marks; 0 OpenH264's default
    bool fix_rate_overshoot = true;
    bool deblocking = true;
    bool adaptive_quantization = false;
    bool background_detection = true;
    bool scene_change_detection = true;
};

// Same contract as `Encoder::create`; `settings` only tune the compression.
Result<std::unique_ptr<VideoEncoder>, std::string>
create_openh264_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                        const OpenH264Settings &settings);

} // namespace tellura
