#include "openh264_variants.h"

#include <wels/codec_api.h>

#include <algorithm>

#include "native_stream/frame_qp_control.h"
#include "native_stream/openh264_encoder.h"

namespace tellura::bench {
namespace {

// A small key frame came out at about 0.9 of the size of the same picture encoded normally.
constexpr double small_key_frame_size_ratio = 0.9;
// Key-frame bytes per unit of `luma_detail` at the key-frame rate, until a key frame has been
// measured; measured on desktop content at 1280x720.
constexpr double first_key_frame_bytes_per_detail = 0.0038;

int percent_of(int bitrate_bps, int percent) {
    return static_cast<int>(static_cast<std::int64_t>(bitrate_bps) * percent / 100);
}

// Writes the settings that are set over the product's parameters.
void apply(const EncoderSettings& s, int stream_bitrate_bps, SEncParamExt& param) {
    SSpatialLayerConfig& layer = param.sSpatialLayers[0];
    if (s.content == EncoderSettings::Content::camera) {
        param.iUsageType = CAMERA_VIDEO_REAL_TIME;
        param.bEnableBackgroundDetection = true;
    }
    if (s.complexity) param.iComplexityMode = static_cast<ECOMPLEXITY_MODE>(*s.complexity);
    if (s.min_qp) param.iMinQp = *s.min_qp;
    if (s.max_qp) param.iMaxQp = *s.max_qp;
    if (s.fixed_qp) layer.iDLayerQp = *s.fixed_qp;
    if (s.idr_bitrate_percent.value_or(0) > 0) param.iIdrBitrateRatio = *s.idr_bitrate_percent;
    if (s.max_bitrate_percent.value_or(0) > 0) {
        param.iMaxBitrate = percent_of(stream_bitrate_bps, *s.max_bitrate_percent);
        layer.iMaxSpatialBitrate = param.iMaxBitrate;
    }
    if (s.max_nal_bytes.value_or(0) > 0) {
        layer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
        layer.sSliceArgument.uiSliceSizeConstraint = *s.max_nal_bytes;
        param.uiMaxNalSize = *s.max_nal_bytes;
    } else if (s.slices.value_or(1) > 1) {
        layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
        layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(*s.slices);
    }
    if (s.threads) param.iMultipleThreadIdc = static_cast<unsigned short>(std::max(*s.threads, 1));
    if (s.reference_frames) {
        param.iNumRefFrame = *s.reference_frames > 0 ? *s.reference_frames : AUTO_REF_PIC_COUNT;
    }
    if (s.long_term_references) {
        param.bEnableLongTermReference = *s.long_term_references;
        param.bIsLosslessLink = *s.long_term_references;
    }
    if (s.long_term_mark_period.value_or(0) > 0) {
        param.iLtrMarkPeriod = static_cast<unsigned>(*s.long_term_mark_period);
    }
    if (s.fix_rate_overshoot) param.bFixRCOverShoot = *s.fix_rate_overshoot;
    if (s.deblocking) param.iLoopFilterDisableIdc = *s.deblocking ? 0 : 1;
    if (s.adaptive_quantization) param.bEnableAdaptiveQuant = *s.adaptive_quantization;
    if (s.scene_change_detection) param.bEnableSceneChangeDetect = *s.scene_change_detection;
    switch (s.rate_control) {
    case EncoderSettings::RateControl::bitrate: param.iRCMode = RC_BITRATE_MODE; break;
    case EncoderSettings::RateControl::timestamp: param.iRCMode = RC_TIMESTAMP_MODE; break;
    case EncoderSettings::RateControl::buffer: param.iRCMode = RC_BUFFERBASED_MODE; break;
    case EncoderSettings::RateControl::quality: param.iRCMode = RC_QUALITY_MODE; break;
    case EncoderSettings::RateControl::off:
    case EncoderSettings::RateControl::frame_qp: param.iRCMode = RC_OFF_MODE; break;
    }
}

double key_frame_limit_average_frames(const EncoderSettings& s) {
    return s.key_frame_limit_percent ? *s.key_frame_limit_percent / 100.0
                                     : frame_qp::key_frame_limit_average_frames;
}

// OpenH264's own rate control holds the rate. Periodic key frames are requested here so that
// the rate can be lowered for exactly those pictures, further where the key frame is predicted
// to come out over the bound.
class RateControlledEncoder final : public VideoEncoder {
public:
    RateControlledEncoder(std::unique_ptr<OpenH264Session> session, int stream_bitrate_bps,
                          int key_frame_bitrate_bps, int small_key_frame_bitrate_bps,
                          double key_frame_limit_bytes)
        : session_(std::move(session)), full_bitrate_(stream_bitrate_bps),
          stream_bitrate_(stream_bitrate_bps), key_frame_bitrate_(key_frame_bitrate_bps),
          small_key_frame_bitrate_(small_key_frame_bitrate_bps),
          key_frame_limit_bytes_(key_frame_limit_bytes), rate_lowered_(key_frame_bitrate_bps > 0) {}

    Result<EncodedAccessUnit, std::string> encode(const BgraImage& image, std::int64_t frame_index,
                                                  std::int32_t fps) override {
        if (auto loaded = session_->load(image, fps); !loaded) {
            return fail(std::move(loaded).error());
        }
        std::uint64_t detail = 0;
        bool small_key_frame = false;
        // The session makes no key frames of its own: they are requested where they fall due.
        if (session_->key_frame_due()) {
            if (key_frame_bitrate_ > 0) {
                if (key_frame_limit_bytes_ > 0 && small_key_frame_bitrate_ > 0) {
                    detail = luma_detail(session_->luma(), image.width, image.height);
                    small_key_frame = static_cast<double>(detail) * key_frame_bytes_per_detail_ >
                                      frame_qp::key_frame_margin * key_frame_limit_bytes_;
                }
                // A failed change only costs size, never the frame.
                rate_lowered_ = session_->set_bitrate(small_key_frame ? small_key_frame_bitrate_
                                                                      : key_frame_bitrate_) ||
                                rate_lowered_;
            }
            session_->force_key_frame();
        }
        if (auto encoded = session_->encode(frame_index, fps); !encoded) {
            return fail(std::move(encoded).error());
        }
        if (rate_lowered_) {
            rate_lowered_ = !session_->set_bitrate(stream_bitrate_);
        }
        // Nearly empty pictures say little about the bytes per unit of detail: their key
        // frames are mostly fixed overhead.
        const auto bytes = static_cast<double>(session_->encoded_bytes());
        if (session_->encoded_key_frame() && detail > 0 && bytes > key_frame_limit_bytes_ / 4) {
            key_frame_bytes_per_detail_ = bytes / static_cast<double>(detail) /
                                          (small_key_frame ? small_key_frame_size_ratio : 1.0);
        }
        return session_->access_unit();
    }

    // OpenH264 encodes the next picture as an IDR picture.
    void force_key_frame() override { session_->force_key_frame(); }

    // OpenH264's rate control takes the new rate (while it is set to a key-frame rate, once
    // the key frame is done); key frames keep the rates they were given for the stream's own.
    void set_target_bitrate(std::uint32_t bitrate_bps) override {
        stream_bitrate_ = static_cast<int>(
            clamp_target_bitrate(bitrate_bps, static_cast<std::uint32_t>(full_bitrate_)));
        if (!rate_lowered_) rate_lowered_ = !session_->set_bitrate(stream_bitrate_);
    }
    // OpenH264's rate control holds the rate itself (and skips pictures where it is set to).
    bool picture_fits(std::int64_t, bool) const override { return true; }

private:
    std::unique_ptr<OpenH264Session> session_;
    int full_bitrate_;             // the stream's own rate, the ceiling of a target
    int stream_bitrate_;           // the rate held now
    int key_frame_bitrate_;        // 0: key frames at the stream's rate, at OpenH264's period
    int small_key_frame_bitrate_;  // 0: key frames are not predicted
    double key_frame_limit_bytes_;
    bool rate_lowered_;  // OpenH264 is set to a key-frame rate
    // Key-frame bytes per unit of `luma_detail` at the key-frame rate, from the last key frame.
    double key_frame_bytes_per_detail_ = first_key_frame_bytes_per_detail;
};

}  // namespace

Result<std::unique_ptr<VideoEncoder>, std::string> create_encoder(const EncoderSettings& settings,
                                                                  std::uint32_t width,
                                                                  std::uint32_t height,
                                                                  std::uint32_t fps) {
    const int stream_bitrate = static_cast<int>(stream_bitrate_bps(width, height, fps));
    if (settings.rate_control == EncoderSettings::RateControl::frame_qp) {
        OpenH264Variant variant;
        variant.adjust_parameters = [settings, stream_bitrate](SEncParamExt& param) {
            apply(settings, stream_bitrate, param);
        };
        variant.key_frame_limit_average_frames = key_frame_limit_average_frames(settings);
        return create_openh264_encoder(width, height, fps, variant);
    }
    const int key_rate = settings.key_frame_bitrate_percent > 0
                             ? percent_of(stream_bitrate, settings.key_frame_bitrate_percent)
                             : 0;
    const int small_key_rate =
        key_rate > 0 ? percent_of(stream_bitrate, settings.small_key_frame_bitrate_percent) : 0;
    auto session = OpenH264Session::open(width, height, fps, [&](SEncParamExt& param) {
        apply(settings, stream_bitrate, param);
        // The first picture is a key frame: start at the key-frame rate when there is one.
        if (key_rate > 0) {
            param.iTargetBitrate = key_rate;
            param.sSpatialLayers[0].iSpatialBitrate = key_rate;
        }
    });
    if (!session) {
        return fail("hardware H.264 encoder: " + session.error());
    }
    return std::unique_ptr<VideoEncoder>(std::make_unique<RateControlledEncoder>(
        std::move(session).value(), stream_bitrate, key_rate, small_key_rate,
        frame_qp::key_frame_limit_bytes(stream_bitrate, fps,
                                        key_frame_limit_average_frames(settings))));
}

}  // namespace tellura::bench
