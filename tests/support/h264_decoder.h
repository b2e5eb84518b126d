// An independent H.264 decoder (libavcodec) for tests that check what the encoder produced, and
// the PSNR of a decoded plane against a reference.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/c_deleter.h"
#include "native_stream/encoded_access_unit.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace tellura::testing {

// Decodes access units in order, with no frame delay. Throws std::runtime_error when
// libavcodec has no H.264 decoder or cannot open it. One thread at a time.
class H264Decoder {
public:
    H264Decoder();

    // Decodes one access unit (its Annex B form, parameter sets first where it carries them);
    // the picture it produced, valid until the next call, or null when none came out.
    const AVFrame* decode(const EncodedAccessUnit& unit);

private:
    static void free_context(AVCodecContext* c) { avcodec_free_context(&c); }
    static void free_packet(AVPacket* p) { av_packet_free(&p); }
    static void free_frame(AVFrame* f) { av_frame_free(&f); }
    std::unique_ptr<AVCodecContext, FreeWith<free_context>> context_;
    std::unique_ptr<AVPacket, FreeWith<free_packet>> packet_;
    std::unique_ptr<AVFrame, FreeWith<free_frame>> frame_;
};

// PSNR in dB of plane `plane` of `frame` against `reference` (width x height samples, rows back
// to back); 99 where they are equal.
double psnr(std::span<const double> reference, const AVFrame& frame, int plane, std::uint32_t width,
            std::uint32_t height);
double psnr(std::span<const std::uint8_t> reference, const AVFrame& frame, int plane,
            std::uint32_t width, std::uint32_t height);

}  // namespace tellura::testing
