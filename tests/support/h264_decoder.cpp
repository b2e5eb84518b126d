/*
 * Decodes H.264 through libavcodec one access unit at a time and measures how far a decoded plane
 * is from its source. The decoder context keeps reference pictures and parameter sets between
 * calls, so units must arrive in stream order. decode reuses a single packet and frame, and the
 * psnr overloads read the planes of the frame it returns.
 */
#include "support/h264_decoder.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace tellura::testing {

H264Decoder::H264Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        throw std::runtime_error("libavcodec has no H.264 decoder");
    }
    context_.reset(avcodec_alloc_context3(codec));
    if (context_ == nullptr) {
        throw std::runtime_error("avcodec_alloc_context3 failed");
    }
    // Frame threading would hold back one picture per extra thread. Both settings must be in place
    // before avcodec_open2 starts the decoder.
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context_.get(), codec, nullptr) < 0) {
        throw std::runtime_error("avcodec_open2 failed");
    }
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (packet_ == nullptr || frame_ == nullptr) {
        throw std::runtime_error("allocating a packet or a frame for libavcodec failed");
    }
}

const AVFrame* H264Decoder::decode(const EncodedAccessUnit& unit) {
    std::vector<std::uint8_t> annex_b;
    const auto add = [&](const std::uint8_t* nal, std::size_t size) {
        annex_b.insert(annex_b.end(), {0, 0, 0, 1});
        annex_b.insert(annex_b.end(), nal, nal + size);
    };
    if (unit.send_parameter_sets && unit.sps && unit.pps) {
        add(unit.sps->data(), unit.sps->size());
        add(unit.pps->data(), unit.pps->size());
    }
    for (const NalUnit& nal : unit.nals) {
        const std::span<const std::uint8_t> bytes = unit.bytes(nal);
        add(bytes.data(), bytes.size());
    }
    av_frame_unref(frame_.get());
    // The packet only borrows annex_b, which dies with this call; libavcodec copies packet data
    // that has no reference-counted buffer.
    packet_->data = annex_b.data();
    packet_->size = static_cast<int>(annex_b.size());
    if (avcodec_send_packet(context_.get(), packet_.get()) < 0) {
        return nullptr;
    }
    // A decoder that needs more input and one that failed both end in null here.
    return avcodec_receive_frame(context_.get(), frame_.get()) == 0 ? frame_.get() : nullptr;
}

namespace {

template <typename Sample>
double plane_psnr(std::span<const Sample> reference, const AVFrame& frame, int plane,
                  std::uint32_t width, std::uint32_t height) {
    if (reference.size() < std::size_t{width} * height) {
        throw std::invalid_argument("the reference plane is smaller than width x height");
    }
    double squared_error = 0;
    for (std::uint32_t row = 0; row < height; ++row) {
        // linesize can exceed width because rows are padded, while the reference is packed: at
        // width 640, row 2, column 3 is reference[1283].
        const std::uint8_t* line =
            frame.data[plane] + static_cast<std::ptrdiff_t>(row) * frame.linesize[plane];
        for (std::uint32_t col = 0; col < width; ++col) {
            const double d =
                static_cast<double>(reference[std::size_t{row} * width + col]) - line[col];
            squared_error += d * d;
        }
    }
    const double mse = squared_error / (double(width) * height);
    // The peak of an 8-bit sample is 255: every sample off by 5 gives an mse of 25, about 34.15
    // dB. Equal planes would divide by zero, hence the fixed value.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

double psnr(std::span<const double> reference, const AVFrame& frame, int plane, std::uint32_t width,
            std::uint32_t height) {
    return plane_psnr(reference, frame, plane, width, height);
}

double psnr(std::span<const std::uint8_t> reference, const AVFrame& frame, int plane,
            std::uint32_t width, std::uint32_t height) {
    return plane_psnr(reference, frame, plane, width, height);
}

}  // namespace tellura::testing
