/*
 * Derives a stream's bit rate limits and key-frame distance, and builds its encoder.
 * Encoder::create makes the OpenH264 encoder and wraps it in a decorator that forwards each call
 * and logs failures. Results and errors reach the caller unchanged, so logging never alters what
 * the capture side sees.
 */
#include "native_stream/encoder.h"

#include <algorithm>

#include "common/log.h"
#include "native_stream/openh264_encoder.h"

namespace tellura {

std::uint32_t stream_bitrate_bps(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    constexpr std::uint32_t floor_bps = 500000;
    constexpr std::uint32_t ceiling_bps = 8000000;
    // Unsigned 32-bit arithmetic on purpose: the product wraps exactly as the rule states.
    const std::uint32_t pixel_rate_x7 = width * height * fps * 7u;
    // 1920 x 1080 at 20 fps gives 290304000 / 100 = 2903040 bit/s; 640 x 480 gives 430080, which
    // the floor raises to 500000. Dividing last keeps the fraction from being lost early.
    std::uint32_t rate = pixel_rate_x7 / 100u;
    if (rate <= floor_bps) {
        rate = floor_bps;
    }
    return std::min(rate, ceiling_bps);
}

std::uint32_t clamp_target_bitrate(std::uint32_t target_bps, std::uint32_t stream_bps) {
    if (target_bps == 0) return stream_bps;
    // The inner min keeps the lower bound from passing the upper one, which std::clamp does not
    // allow: a stream of 100000 gets 100000 for both. For a stream of 2903040, a target of 50000
    // becomes 150000 and one of 5000000 becomes 2903040.
    return std::clamp(target_bps, std::min(min_target_bitrate_bps, stream_bps), stream_bps);
}

std::uint32_t max_key_frame_interval_frames(std::uint32_t fps) { return 2 * fps; }

namespace {

// Logs the first failure of a run of failed pictures and the picture that ends the run: a
// failing encoder would otherwise write a line per frame, and nothing else reports it.
class LoggedEncoder final : public VideoEncoder {
public:
    // The encoder must not be null: every method dereferences it unchecked.
    explicit LoggedEncoder(std::unique_ptr<VideoEncoder> encoder) : encoder_(std::move(encoder)) {}

    Result<EncodedAccessUnit, std::string> encode(const BgraImage& image, std::int64_t frame_index,
                                                  std::int32_t fps) override {
        auto unit = encoder_->encode(image, frame_index, fps);
        if (!unit) {
            // Tests the count before raising it: three failures in a row write one warning, and
            // the next success reports 3. A picture the encoder chose to drop is a success here
            // and ends the run too.
            if (failed_frames_++ == 0) log::warning(unit.error());
        } else if (failed_frames_ > 0) {
            log::debug("screen encoder: encoding again after ", failed_frames_, " failed pictures");
            failed_frames_ = 0;
        }
        return unit;
    }

    void force_key_frame() override { encoder_->force_key_frame(); }
    void set_target_bitrate(std::uint32_t bitrate_bps) override {
        encoder_->set_target_bitrate(bitrate_bps);
    }
    bool picture_fits(std::int64_t frame_index, bool key_frame) const override {
        return encoder_->picture_fits(frame_index, key_frame);
    }
    // The base class answers false or an error for refinement and repeats, so these must be
    // forwarded too: a missing override would silently turn the feature off.
    bool refinement_pending() const override { return encoder_->refinement_pending(); }
    bool refinement_fits(std::int64_t frame_index) const override {
        return encoder_->refinement_fits(frame_index);
    }
    Result<EncodedAccessUnit, std::string> refine(std::int64_t frame_index,
                                                  std::int32_t fps) override {
        auto unit = encoder_->refine(frame_index, fps);
        // Logged each time and kept out of failed_frames_, so a refinement neither starts nor ends
        // a run of failed pictures.
        if (!unit) log::warning(unit.error());
        return unit;
    }
    bool repeat_available() const override { return encoder_->repeat_available(); }
    Result<EncodedAccessUnit, std::string> repeat(std::int64_t frame_index,
                                                  std::int32_t fps) override {
        auto unit = encoder_->repeat(frame_index, fps);
        if (!unit) log::warning(unit.error());
        return unit;
    }

private:
    std::unique_ptr<VideoEncoder> encoder_;
    std::uint64_t failed_frames_ = 0;
};

}  // namespace

Result<std::unique_ptr<VideoEncoder>, std::string> Encoder::create(std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   std::uint32_t fps) {
    auto encoder = create_openh264_encoder(width, height, fps);
    if (!encoder) {
        log::warning(encoder.error());
        // A failed creation is returned as it is, with no wrapper around it.
        return encoder;
    }
    return std::unique_ptr<VideoEncoder>(std::make_unique<LoggedEncoder>(std::move(*encoder)));
}

}  // namespace tellura
