#include "native_stream/openh264_encoder.h"

#include <wels/codec_api.h>

#include <libyuv/convert.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "native_stream/annex_b.h"
#include "native_stream/frame_qp_control.h"
#include "native_stream/h264_nal.h"

namespace tellura {
namespace {

constexpr char construction_prefix[] = "hardware H.264 encoder: ";
constexpr char encode_prefix[] = "screen encoder: ";
// The prediction of a key frame's size is within about 2 % on desktop content.
constexpr double key_frame_limit_margin = 0.97;
// A small key frame came out at about 0.9 of the size of the same picture encoded normally.
constexpr double small_key_frame_size_ratio = 0.9;

// Owns an ISVCEncoder from WelsCreateSVCEncoder; uninitialises it first when it was initialised.
class SvcEncoderHandle {
public:
    SvcEncoderHandle() = default;
    SvcEncoderHandle(const SvcEncoderHandle &) = delete;
    SvcEncoderHandle &operator=(const SvcEncoderHandle &) = delete;
    ~SvcEncoderHandle() {
        if (encoder_ == nullptr) {
            return;
        }
        if (initialized_) {
            encoder_->Uninitialize();
        }
        WelsDestroySVCEncoder(encoder_);
    }

    // Returns WelsCreateSVCEncoder's status.
    int create() { return WelsCreateSVCEncoder(&encoder_); }
    void mark_initialized() { initialized_ = true; }
    ISVCEncoder *get() const { return encoder_; }
    ISVCEncoder *operator->() const { return encoder_; }

private:
    ISVCEncoder *encoder_ = nullptr;
    bool initialized_ = false;
};

// The detail in a picture's luma: the sum of the absolute differences between neighbouring
// pixels, across and down. The size of a key frame of screen content follows it closely.
std::uint64_t luma_detail(const std::uint8_t *luma, std::uint32_t width, std::uint32_t height) {
    std::uint64_t sum = 0;
    for (std::uint32_t y = 0; y + 1 < height; ++y) {
        const std::uint8_t *row = luma + std::size_t{y} * width;
        const std::uint8_t *below = row + width;
        std::uint32_t row_sum = 0; // at most 2 * 255 * width: fits for any width OpenH264 takes
        for (std::uint32_t x = 0; x + 1 < width; ++x) {
            row_sum += static_cast<std::uint32_t>(std::abs(row[x] - row[x + 1]) +
                                                  std::abs(row[x] - below[x]));
        }
        sum += row_sum;
    }
    return sum;
}

std::string status_text(int status) {
    return " (status " + std::to_string(status) + ")";
}

class OpenH264Encoder final : public VideoEncoder {
public:
    OpenH264Encoder(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

    // Applies the settings; on failure the cause, without prefix.
    Result<Ok, std::string> open(std::uint32_t fps, const OpenH264Settings &settings) {
        if (const int rc = svc_.create(); rc != 0 || svc_.get() == nullptr) {
            return fail("creating the OpenH264 encoder failed" + status_text(rc));
        }
        // Failures reach the caller as results; OpenH264's own log would only add noise.
        int log_level = WELS_LOG_QUIET;
        svc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &log_level);
        SEncParamExt param{};
        if (const int rc = svc_->GetDefaultParams(&param); rc != cmResultSuccess) {
            return fail("reading the default parameters failed" + status_text(rc));
        }
        const bool screen = settings.content == OpenH264Settings::Content::screen;
        own_rate_control_ = settings.rate_control == OpenH264Settings::RateControl::frame_qp;
        stream_bitrate_ = static_cast<int>(stream_bitrate_bps(width_, height_, fps));
        key_interval_frames_ = max_key_frame_interval_frames(fps);
        const auto percent_of_rate = [&](int percent) {
            return static_cast<int>(static_cast<std::int64_t>(stream_bitrate_) * percent / 100);
        };
        if (settings.key_frame_limit_percent > 0) {
            // An average frame is the rate divided by the frame rate, in bytes.
            key_frame_limit_bytes_ = static_cast<double>(stream_bitrate_) / 8 / fps *
                                     settings.key_frame_limit_percent / 100;
        }
        if (!own_rate_control_ && settings.key_frame_bitrate_percent > 0) {
            key_frame_bitrate_ = percent_of_rate(settings.key_frame_bitrate_percent);
            small_key_frame_bitrate_ = percent_of_rate(settings.small_key_frame_bitrate_percent);
        }
        // The first picture is a key frame: start at the key-frame rate when there is one.
        const int bitrate = key_frame_bitrate_ > 0 ? key_frame_bitrate_ : stream_bitrate_;
        rate_lowered_ = key_frame_bitrate_ > 0;
        param.iUsageType = screen ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
        param.iPicWidth = static_cast<int>(width_);
        param.iPicHeight = static_cast<int>(height_);
        param.iTargetBitrate = bitrate;
        const int max_bitrate = settings.max_bitrate_percent > 0
                                    ? static_cast<int>(static_cast<std::int64_t>(stream_bitrate_) *
                                                       settings.max_bitrate_percent / 100)
                                    : UNSPECIFIED_BIT_RATE;
        param.iMaxBitrate = max_bitrate;
        switch (settings.rate_control) {
        case OpenH264Settings::RateControl::bitrate: param.iRCMode = RC_BITRATE_MODE; break;
        case OpenH264Settings::RateControl::timestamp: param.iRCMode = RC_TIMESTAMP_MODE; break;
        case OpenH264Settings::RateControl::buffer: param.iRCMode = RC_BUFFERBASED_MODE; break;
        case OpenH264Settings::RateControl::quality: param.iRCMode = RC_QUALITY_MODE; break;
        case OpenH264Settings::RateControl::off:
        case OpenH264Settings::RateControl::frame_qp: param.iRCMode = RC_OFF_MODE; break;
        }
        param.fMaxFrameRate = static_cast<float>(fps);
        param.iTemporalLayerNum = 1;
        param.iSpatialLayerNum = 1;
        param.iComplexityMode = static_cast<ECOMPLEXITY_MODE>(settings.complexity);
        param.uiIntraPeriod = key_interval_frames_;
        param.iNumRefFrame =
            settings.reference_frames > 0 ? settings.reference_frames : AUTO_REF_PIC_COUNT;
        param.eSpsPpsIdStrategy = CONSTANT_ID;
        param.bPrefixNalAddingCtrl = false;
        param.bEnableSSEI = false;
        param.bSimulcastAVC = false;
        param.iPaddingFlag = 0;
        param.iEntropyCodingModeFlag = 0; // CAVLC: Constrained Baseline
        param.bEnableFrameSkip = false;   // one access unit for every picture
        param.iMinQp = settings.min_qp;
        param.iMaxQp = settings.max_qp;
        if (settings.idr_bitrate_percent > 0) {
            param.iIdrBitrateRatio = settings.idr_bitrate_percent;
        }
        param.bEnableLongTermReference = settings.long_term_references;
        param.bIsLosslessLink = settings.long_term_references;
        if (settings.long_term_mark_period > 0) {
            param.iLtrMarkPeriod = static_cast<unsigned>(settings.long_term_mark_period);
        }
        param.bFixRCOverShoot = settings.fix_rate_overshoot;
        param.iMultipleThreadIdc = static_cast<unsigned short>(std::max(settings.threads, 1));
        param.iLoopFilterDisableIdc = settings.deblocking ? 0 : 1;
        param.bEnableDenoise = false;
        // OpenH264 supports background detection for camera content only.
        param.bEnableBackgroundDetection = !screen && settings.background_detection;
        param.bEnableAdaptiveQuant = settings.adaptive_quantization;
        param.bEnableFrameCroppingFlag = true;
        param.bEnableSceneChangeDetect = settings.scene_change_detection;

        SSpatialLayerConfig &layer = param.sSpatialLayers[0];
        layer.iVideoWidth = param.iPicWidth;
        layer.iVideoHeight = param.iPicHeight;
        layer.fFrameRate = param.fMaxFrameRate;
        layer.iSpatialBitrate = bitrate;
        layer.iMaxSpatialBitrate = max_bitrate;
        layer.uiProfileIdc = PRO_BASELINE;
        layer.uiLevelIdc = LEVEL_UNKNOWN;
        layer.iDLayerQp = settings.fixed_qp;
        if (settings.max_nal_bytes > 0) {
            layer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
            layer.sSliceArgument.uiSliceSizeConstraint = settings.max_nal_bytes;
            param.uiMaxNalSize = settings.max_nal_bytes;
        } else if (settings.slices > 1) {
            layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
            layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(settings.slices);
        } else {
            layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
            layer.sSliceArgument.uiSliceNum = 1;
        }

        if (const int rc = svc_->InitializeExt(&param); rc != cmResultSuccess) {
            return fail("initialising the encoder for " + std::to_string(width_) + "x" +
                        std::to_string(height_) + " at " + std::to_string(bitrate) +
                        " bit/s failed" + status_text(rc));
        }
        svc_.mark_initialized();
        if (own_rate_control_) {
            param_ = param;
            FrameQpControl::Config control;
            control.bits_per_second = stream_bitrate_;
            control.frames_per_second = fps;
            control.min_qp = settings.min_qp;
            control.max_qp = settings.max_qp;
            control.start_qp = settings.fixed_qp;
            control.key_frame_limit_bytes = key_frame_limit_bytes_;
            control.horizon_frames = fps; // a second
            control.max_credit_seconds = 0.5;
            qp_control_.emplace(control);
        }
        int format = videoFormatI420;
        if (const int rc = svc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
            rc != cmResultSuccess) {
            return fail("setting the I420 input format failed" + status_text(rc));
        }
        // Only now that OpenH264 accepted the size is it safe to allocate for it.
        y_plane_.resize(std::size_t{width_} * height_);
        u_plane_.resize(std::size_t{width_ / 2} * (height_ / 2));
        v_plane_.resize(std::size_t{width_ / 2} * (height_ / 2));
        return Ok{};
    }

    Result<EncodedAccessUnit, std::string> encode(const BgraImage &image, std::int64_t frame_index,
                                                  std::int32_t fps) override {
        if (image.pixels == nullptr || image.width != width_ || image.height != height_ ||
            image.stride_bytes < std::uint64_t{width_} * 4 || image.stride_bytes > INT_MAX) {
            return fail(std::string(encode_prefix) + "the picture is " +
                        std::to_string(image.width) + "x" + std::to_string(image.height) +
                        " with " + std::to_string(image.stride_bytes) +
                        " bytes per row, the encoder takes " + std::to_string(width_) + "x" +
                        std::to_string(height_));
        }
        if (fps <= 0) {
            return fail(std::string(encode_prefix) + "invalid frame rate " + std::to_string(fps));
        }
        const int chroma_stride = static_cast<int>(width_ / 2);
        const int converted = libyuv::ARGBToI420(
            image.pixels, static_cast<int>(image.stride_bytes), y_plane_.data(),
            static_cast<int>(width_), u_plane_.data(), chroma_stride, v_plane_.data(),
            chroma_stride, static_cast<int>(width_), static_cast<int>(height_));
        if (converted != 0) {
            return fail(std::string(encode_prefix) + "converting BGRA to I420 failed" +
                        status_text(converted));
        }

        SSourcePicture picture{};
        picture.iColorFormat = videoFormatI420;
        picture.iPicWidth = static_cast<int>(width_);
        picture.iPicHeight = static_cast<int>(height_);
        picture.iStride[0] = static_cast<int>(width_);
        picture.iStride[1] = chroma_stride;
        picture.iStride[2] = chroma_stride;
        picture.pData[0] = y_plane_.data();
        picture.pData[1] = u_plane_.data();
        picture.pData[2] = v_plane_.data();
        picture.uiTimeStamp = frame_index * 1000 / fps;

        // A periodic key frame is requested here rather than left to OpenH264's own period so
        // that its quantiser (or, under OpenH264's rate control, the rate) can be chosen for
        // exactly that picture. A failed change only costs size, never the frame.
        const bool key_frame_due = (own_rate_control_ || key_frame_bitrate_ > 0) &&
                                   (first_frame_ || frames_since_key_ + 1 >= key_interval_frames_);
        std::uint64_t detail = 0;
        bool small_key_frame = false;
        int qp = 0;
        if (qp_control_) {
            if (key_frame_due && key_frame_limit_bytes_ > 0) {
                detail = luma_detail(y_plane_.data(), width_, height_);
            }
            qp = key_frame_due ? qp_control_->key_qp(detail) : qp_control_->inter_qp();
            // A failed change only leaves the picture at the previous quantiser.
            set_qp(qp);
            qp = param_.sSpatialLayers[0].iDLayerQp;
            if (key_frame_due) {
                svc_->ForceIntraFrame(true);
            }
        } else if (key_frame_due) {
            if (key_frame_limit_bytes_ > 0 && small_key_frame_bitrate_ > 0) {
                detail = luma_detail(y_plane_.data(), width_, height_);
                small_key_frame = static_cast<double>(detail) * key_frame_bytes_per_detail_ >
                                  key_frame_limit_margin * key_frame_limit_bytes_;
            }
            rate_lowered_ =
                set_bitrate(small_key_frame ? small_key_frame_bitrate_ : key_frame_bitrate_) ||
                rate_lowered_;
            svc_->ForceIntraFrame(true);
        }
        SFrameBSInfo info{};
        if (const int rc = svc_->EncodeFrame(&picture, &info); rc != cmResultSuccess) {
            return fail(std::string(encode_prefix) + "encoding frame " +
                        std::to_string(frame_index) + " failed" + status_text(rc));
        }
        if (qp_control_) {
            const std::int64_t frames =
                first_frame_ ? 1
                             : std::clamp<std::int64_t>(frame_index - last_frame_index_, 1, fps);
            qp_control_->account(static_cast<std::size_t>(std::max(info.iFrameSizeInBytes, 0)), qp,
                                 info.eFrameType == videoFrameTypeIDR, detail,
                                 static_cast<double>(frames));
        }
        last_frame_index_ = frame_index;
        first_frame_ = false;
        // The frame is encoded and now part of the encoder's references: it must reach the
        // caller whatever happens below.
        if (rate_lowered_) {
            rate_lowered_ = !set_bitrate(stream_bitrate_);
        }
        // Nearly empty pictures say little about the bytes per unit of detail: their key
        // frames are mostly fixed overhead.
        if (!qp_control_ && info.eFrameType == videoFrameTypeIDR && detail > 0 &&
            info.iFrameSizeInBytes > key_frame_limit_bytes_ / 4) {
            key_frame_bytes_per_detail_ = static_cast<double>(info.iFrameSizeInBytes) /
                                          static_cast<double>(detail) /
                                          (small_key_frame ? small_key_frame_size_ratio : 1.0);
        }
        auto unit = collect(info);
        if (unit) {
            frames_since_key_ = unit->send_parameter_sets ? 0 : frames_since_key_ + 1;
        }
        return unit;
    }

private:
    bool set_qp(int qp) {
        if (qp == param_.sSpatialLayers[0].iDLayerQp) {
            return true;
        }
        SEncParamExt changed = param_;
        changed.sSpatialLayers[0].iDLayerQp = qp;
        if (svc_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &changed) != cmResultSuccess) {
            return false;
        }
        param_ = changed;
        return true;
    }

    bool set_bitrate(int bitrate_bps) {
        SBitrateInfo rate{SPATIAL_LAYER_ALL, bitrate_bps};
        return svc_->SetOption(ENCODER_OPTION_BITRATE, &rate) == cmResultSuccess;
    }

    // Builds the access unit from the layers' Annex B output: parameter sets go to `sps` and
    // `pps`, every other NAL unit into `data` with a 4-byte length.
    Result<EncodedAccessUnit, std::string> collect(const SFrameBSInfo &info) const {
        EncodedAccessUnit unit;
        if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
            return unit; // the encoder dropped the frame
        }
        unit.data.reserve(static_cast<std::size_t>(std::max(info.iFrameSizeInBytes, 0)));
        bool has_idr = false;
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo &layer = info.sLayerInfo[l];
            std::size_t layer_bytes = 0;
            for (int n = 0; n < layer.iNalCount; ++n) {
                layer_bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
            }
            for (const auto nal : split_annex_b({layer.pBsBuf, layer_bytes})) {
                const std::uint8_t type = nal[0] & nal_type_mask;
                if (type == nal_type_sps) {
                    unit.sps.emplace(nal.begin(), nal.end());
                } else if (type == nal_type_pps) {
                    unit.pps.emplace(nal.begin(), nal.end());
                } else {
                    has_idr = has_idr || type == nal_type_idr;
                    append_length_prefixed(nal, unit.data);
                }
            }
        }
        if (has_idr && (!unit.sps || !unit.pps)) {
            return fail(std::string(encode_prefix) +
                        "a key frame came without its sequence and picture parameter sets");
        }
        unit.send_parameter_sets = has_idr;
        if (!has_idr) {
            unit.sps.reset();
            unit.pps.reset();
        }
        return unit;
    }

    SvcEncoderHandle svc_;
    int stream_bitrate_ = 0;
    int key_frame_bitrate_ = 0; // 0: key frames at the stream's rate, at OpenH264's period
    bool rate_lowered_ = false; // the encoder is set to a key-frame rate
    bool first_frame_ = true;
    std::int64_t last_frame_index_ = 0;
    // Rate control by picture (OpenH264's own is off then): the parameters as initialised, with
    // the current quantiser, and the controller that picks it.
    bool own_rate_control_ = false;
    SEncParamExt param_{};
    std::optional<FrameQpControl> qp_control_;
    double key_frame_limit_bytes_ = 0; // 0: key frames are not predicted
    int small_key_frame_bitrate_ = 0;  // 0: under OpenH264's rate control, not predicted either
    // Key-frame bytes per unit of `luma_detail` at key_frame_bitrate_, from the last key frame.
    // The first value was measured on desktop content at 1280x720.
    double key_frame_bytes_per_detail_ = 0.0038;
    std::uint32_t key_interval_frames_ = 0;
    std::uint32_t frames_since_key_ = 0;
    std::uint32_t width_;
    std::uint32_t height_;
    // The I420 copy of the current picture, reused from frame to frame.
    std::vector<std::uint8_t> y_plane_;
    std::vector<std::uint8_t> u_plane_;
    std::vector<std::uint8_t> v_plane_;
};

} // namespace

Result<std::unique_ptr<VideoEncoder>, std::string>
create_openh264_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                        const OpenH264Settings &settings) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX) {
        return fail(std::string(construction_prefix) + "invalid picture size " + size);
    }
    if (width % 2 != 0 || height % 2 != 0) {
        return fail(std::string(construction_prefix) + "picture size " + size +
                    " is odd; width and height must be even");
    }
    if (fps == 0 || fps > INT_MAX / 2) {
        return fail(std::string(construction_prefix) + "invalid frame rate " + std::to_string(fps));
    }
    auto encoder = std::make_unique<OpenH264Encoder>(width, height);
    if (auto opened = encoder->open(fps, settings); !opened) {
        return fail(std::string(construction_prefix) + opened.error());
    }
    return std::unique_ptr<VideoEncoder>(std::move(encoder));
}

} // namespace tellura
