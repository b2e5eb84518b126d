#include "native_stream/openh264_encoder.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/log.h"
#include "native_stream/h264_level.h"
#include "native_stream/h264_nal.h"
#include "native_stream/i420_picture.h"
#include "native_stream/resolution_step.h"

namespace tellura {
namespace {

constexpr char construction_prefix[] = "hardware H.264 encoder: ";
constexpr char encode_prefix[] = "screen encoder: ";

// Owns an ISVCEncoder from WelsCreateSVCEncoder; uninitialises it first when it was initialised.
class SvcEncoderHandle {
public:
    SvcEncoderHandle() = default;
    SvcEncoderHandle(const SvcEncoderHandle&) = delete;
    SvcEncoderHandle& operator=(const SvcEncoderHandle&) = delete;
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
    ISVCEncoder* get() const { return encoder_; }
    ISVCEncoder* operator->() const { return encoder_; }

private:
    ISVCEncoder* encoder_ = nullptr;
    bool initialized_ = false;
};

std::string status_text(int status) { return " (status " + std::to_string(status) + ")"; }

// The product's parameters (see the header) on top of OpenH264's defaults.
void set_stream_parameters(SEncParamExt& param, std::uint32_t width, std::uint32_t height,
                           std::uint32_t fps) {
    const int bitrate = static_cast<int>(stream_bitrate_bps(width, height, fps));
    param.iUsageType = SCREEN_CONTENT_REAL_TIME;
    param.iPicWidth = static_cast<int>(width);
    param.iPicHeight = static_cast<int>(height);
    param.iTargetBitrate = bitrate;
    param.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    param.iRCMode = RC_OFF_MODE;
    param.fMaxFrameRate = static_cast<float>(fps);
    param.iTemporalLayerNum = 1;
    param.iSpatialLayerNum = 1;
    param.iComplexityMode = LOW_COMPLEXITY;
    // No key frames of OpenH264's own: the owner requests them (`key_frame_due`), and a
    // refinement picture must never become one.
    param.uiIntraPeriod = 0;
    param.iNumRefFrame = 1;
    param.eSpsPpsIdStrategy = CONSTANT_ID;
    param.bPrefixNalAddingCtrl = false;
    param.bEnableSSEI = false;
    param.bSimulcastAVC = false;
    param.iPaddingFlag = 0;
    param.iEntropyCodingModeFlag = 0;  // CAVLC: Constrained Baseline
    param.bEnableFrameSkip = false;    // one access unit for every picture
    param.iMinQp = frame_qp::min_qp;
    param.iMaxQp = frame_qp::max_qp;
    param.bEnableLongTermReference = false;
    param.bIsLosslessLink = false;
    param.bFixRCOverShoot = true;
    param.iMultipleThreadIdc = 1;
    param.iLoopFilterDisableIdc = 0;  // deblocking on
    param.bEnableDenoise = false;
    param.bEnableBackgroundDetection = false;  // OpenH264 has it for camera content only
    param.bEnableAdaptiveQuant = false;
    param.bEnableFrameCroppingFlag = true;
    param.bEnableSceneChangeDetect = true;

    SSpatialLayerConfig& layer = param.sSpatialLayers[0];
    layer.iVideoWidth = param.iPicWidth;
    layer.iVideoHeight = param.iPicHeight;
    layer.fFrameRate = param.fMaxFrameRate;
    layer.iSpatialBitrate = bitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.uiLevelIdc = static_cast<ELevelIdc>(h264_level(width, height, fps).idc);
    layer.iDLayerQp = frame_qp::start_qp;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
}

}  // namespace

struct OpenH264Session::State {
    State(std::uint32_t width, std::uint32_t height, std::uint32_t fps)
        : width(width), height(height), key_interval_frames(max_key_frame_interval_frames(fps)) {}

    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t key_interval_frames;
    SvcEncoderHandle svc;
    SEncParamExt param{};  // as initialised, with the current quantiser
    bool first_frame = true;
    std::uint32_t frames_since_key = 0;
    SFrameBSInfo info{};  // of the last encoded picture
    // The I420 copy of the current picture, reused from frame to frame so that a load
    // converts only what changed; made once OpenH264 has accepted the size.
    std::optional<I420Picture> picture;
};

OpenH264Session::OpenH264Session(std::unique_ptr<State> state) : state_(std::move(state)) {}

OpenH264Session::~OpenH264Session() = default;

Result<std::unique_ptr<OpenH264Session>, std::string> OpenH264Session::open(
    std::uint32_t width, std::uint32_t height, std::uint32_t fps,
    const std::function<void(TagEncParamExt&)>& adjust) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX) {
        return fail("invalid picture size " + size);
    }
    if (width % 2 != 0 || height % 2 != 0) {
        return fail("picture size " + size + " is odd; width and height must be even");
    }
    if (fps == 0 || fps > INT_MAX / 2) {
        return fail("invalid frame rate " + std::to_string(fps));
    }
    auto state = std::make_unique<State>(width, height, fps);
    SvcEncoderHandle& svc = state->svc;
    if (const int rc = svc.create(); rc != 0 || svc.get() == nullptr) {
        return fail("creating the OpenH264 encoder failed" + status_text(rc));
    }
    // Failures reach the caller as results; OpenH264's own log would only add noise.
    int log_level = WELS_LOG_QUIET;
    svc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &log_level);
    SEncParamExt& param = state->param;
    if (const int rc = svc->GetDefaultParams(&param); rc != cmResultSuccess) {
        return fail("reading the default parameters failed" + status_text(rc));
    }
    set_stream_parameters(param, width, height, fps);
    if (adjust) {
        adjust(param);
    }
    if (const int rc = svc->InitializeExt(&param); rc != cmResultSuccess) {
        return fail("initialising the encoder for " + size + " at " +
                    std::to_string(param.iTargetBitrate) + " bit/s failed" + status_text(rc));
    }
    svc.mark_initialized();
    int format = videoFormatI420;
    if (const int rc = svc->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != cmResultSuccess) {
        return fail("setting the I420 input format failed" + status_text(rc));
    }
    // Only now that OpenH264 accepted the size is it safe to allocate for it.
    state->picture.emplace(width, height);
    return std::unique_ptr<OpenH264Session>(new OpenH264Session(std::move(state)));
}

const TagEncParamExt& OpenH264Session::parameters() const { return state_->param; }

int OpenH264Session::qp() const { return state_->param.sSpatialLayers[0].iDLayerQp; }

namespace {

// Converts `image` into `picture` (I420Picture::load) where it is a picture of that size at a
// valid frame rate. Errors start with "screen encoder: ".
Result<Ok, std::string> load_checked(I420Picture& picture, const BgraImage& image,
                                     std::int32_t fps) {
    if (image.pixels == nullptr || image.width != picture.width() ||
        image.height != picture.height() || image.stride_bytes < std::uint64_t{image.width} * 4 ||
        image.stride_bytes > INT_MAX) {
        return fail(std::string(encode_prefix) + "the picture is " + std::to_string(image.width) +
                    "x" + std::to_string(image.height) + " with " +
                    std::to_string(image.stride_bytes) + " bytes per row, the encoder takes " +
                    std::to_string(picture.width()) + "x" + std::to_string(picture.height()));
    }
    if (fps <= 0) {
        return fail(std::string(encode_prefix) + "invalid frame rate " + std::to_string(fps));
    }
    if (auto loaded = picture.load(image); !loaded) {
        return fail(std::string(encode_prefix) + std::move(loaded).error());
    }
    return Ok{};
}

}  // namespace

Result<Ok, std::string> OpenH264Session::load(const BgraImage& image, std::int32_t fps) {
    return load_checked(*state_->picture, image, fps);
}

void OpenH264Session::load(const I420Picture& source) { state_->picture->scale_from(source); }

const I420Picture& OpenH264Session::picture() const { return *state_->picture; }

const std::uint8_t* OpenH264Session::luma() const { return state_->picture->y(); }

std::uint32_t OpenH264Session::width() const { return state_->width; }

std::uint32_t OpenH264Session::height() const { return state_->height; }

bool OpenH264Session::key_frame_due() const {
    return state_->first_frame || state_->frames_since_key + 1 >= state_->key_interval_frames;
}

void OpenH264Session::force_key_frame() { state_->svc->ForceIntraFrame(true); }

bool OpenH264Session::set_qp(int qp) {
    State& s = *state_;
    if (qp == s.param.sSpatialLayers[0].iDLayerQp) {
        return true;
    }
    SEncParamExt changed = s.param;
    changed.sSpatialLayers[0].iDLayerQp = qp;
    if (s.svc->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &changed) != cmResultSuccess) {
        return false;
    }
    s.param = changed;
    return true;
}

bool OpenH264Session::set_bitrate(int bitrate_bps) {
    SBitrateInfo rate{SPATIAL_LAYER_ALL, bitrate_bps};
    return state_->svc->SetOption(ENCODER_OPTION_BITRATE, &rate) == cmResultSuccess;
}

Result<Ok, std::string> OpenH264Session::encode(std::int64_t frame_index, std::int32_t fps) {
    State& s = *state_;
    const I420Picture& planes = *s.picture;
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = static_cast<int>(planes.width());
    picture.iPicHeight = static_cast<int>(planes.height());
    picture.iStride[0] = static_cast<int>(planes.stride_y());
    picture.iStride[1] = static_cast<int>(planes.stride_uv());
    picture.iStride[2] = static_cast<int>(planes.stride_uv());
    // OpenH264 reads the planes only (the pointers are not const in its interface).
    picture.pData[0] = const_cast<std::uint8_t*>(planes.y());
    picture.pData[1] = const_cast<std::uint8_t*>(planes.u());
    picture.pData[2] = const_cast<std::uint8_t*>(planes.v());
    picture.uiTimeStamp = frame_index * 1000 / fps;
    s.info = SFrameBSInfo{};
    if (const int rc = s.svc->EncodeFrame(&picture, &s.info); rc != cmResultSuccess) {
        return fail(std::string(encode_prefix) + "encoding frame " + std::to_string(frame_index) +
                    " failed" + status_text(rc));
    }
    s.first_frame = false;
    return Ok{};
}

std::size_t OpenH264Session::encoded_bytes() const {
    return static_cast<std::size_t>(std::max(state_->info.iFrameSizeInBytes, 0));
}

bool OpenH264Session::encoded_key_frame() const {
    return state_->info.eFrameType == videoFrameTypeIDR;
}

namespace {

// The NAL unit in one of OpenH264's Annex B units: its start code (00 00 01 behind any zero
// bytes) and any zero bytes at its end, which belong to no unit, left out; empty without one.
std::span<const std::uint8_t> strip_start_code(std::span<const std::uint8_t> unit) {
    std::size_t begin = 0;
    while (begin < unit.size() && unit[begin] == 0) ++begin;
    if (begin < 2 || begin >= unit.size() || unit[begin] != 1) return {};
    std::size_t end = unit.size();
    while (end > begin + 1 && unit[end - 1] == 0) --end;
    return unit.subspan(begin + 1, end - begin - 1);
}

}  // namespace

// Builds the access unit from the layers' output, copied once: OpenH264 reports each NAL
// unit's length, so the units are listed from those. Parameter sets go to `sps` and `pps`.
Result<EncodedAccessUnit, std::string> OpenH264Session::access_unit() {
    State& s = *state_;
    const SFrameBSInfo& info = s.info;
    EncodedAccessUnit unit;
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
        ++s.frames_since_key;
        return unit;  // the encoder dropped the frame
    }
    unit.data.reserve(encoded_bytes());
    bool has_idr = false;
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        const std::uint8_t* at = layer.pBsBuf;
        for (int n = 0; n < layer.iNalCount; ++n) {
            const auto length = static_cast<std::size_t>(std::max(layer.pNalLengthInByte[n], 0));
            const std::span<const std::uint8_t> written(at, length);
            at += length;
            const std::span<const std::uint8_t> nal = strip_start_code(written);
            if (nal.empty()) continue;
            const std::uint8_t type = nal[0] & nal_type_mask;
            if (type == nal_type_sps) {
                unit.sps.emplace(nal.begin(), nal.end());
            } else if (type == nal_type_pps) {
                unit.pps.emplace(nal.begin(), nal.end());
            } else {
                has_idr = has_idr || type == nal_type_idr;
                const std::size_t offset =
                    unit.data.size() + static_cast<std::size_t>(nal.data() - written.data());
                unit.data.insert(unit.data.end(), written.begin(), written.end());
                unit.nals.push_back({offset, nal.size(), type});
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
    s.frames_since_key = has_idr ? 0 : s.frames_since_key + 1;
    return unit;
}

namespace {

// The product's encoder: each picture's quantiser from `FrameQpControl`, OpenH264's rate
// control off. A still picture is refined by encoding the loaded planes again at a finer
// quantiser: OpenH264's screen mode codes a still macroblock again only where the new quantiser
// is well under the one it was last coded at, and skips the rest.
//
// Where even the lowest frame rate needs pictures coarser than the full rate's ceiling, the
// stream steps down to half its pixels (`ResolutionStep`): a second OpenH264 session at that
// size, starting with a key frame, fed from a full-size copy of the screen that keeps being
// converted only where it changed. It steps back up once the half-size stream has room, or
// once the screen has held still where the rate carries a full-size key frame of it soon
// enough (then that key frame goes as a refinement would: when the link has carried
// everything before it).
class OpenH264Encoder final : public VideoEncoder {
public:
    OpenH264Encoder(std::unique_ptr<OpenH264Session> session, const FrameQpControl::Config& config,
                    std::uint32_t stream_bps, std::function<void(TagEncParamExt&)> adjust)
        : session_(std::move(session)), control_(config), step_(config.frames_per_second),
          stream_bps_(stream_bps), bound_key_frames_(config.key_frame_limit_bytes > 0),
          adjust_(std::move(adjust)), full_size_{session_->width(), session_->height()},
          half_size_(half_pixels(full_size_.width, full_size_.height)),
          fps_(static_cast<std::uint32_t>(config.frames_per_second)) {}

    Result<EncodedAccessUnit, std::string> encode(const BgraImage& image, std::int64_t frame_index,
                                                  std::int32_t fps) override {
        const double frames = periods_since_last(frame_index);
        if (step_.step_due(frames) && can_step()) {
            // A size the encoder cannot open leaves the stream at the one it has.
            if (auto stepped = step(); !stepped) {
                log::debug("screen encoder: ", stepped.error());
            }
        }
        if (full_) {
            if (auto loaded = load_checked(*full_, image, fps); !loaded) {
                return fail(std::move(loaded).error());
            }
            session_->load(*full_);
        } else if (auto loaded = session_->load(image, fps); !loaded) {
            return fail(std::move(loaded).error());
        }
        // Periodic key frames are requested here rather than left to OpenH264's own period so
        // that their quantiser can be chosen for exactly that picture.
        const bool key_frame = session_->key_frame_due() || key_frame_forced_;
        key_frame_forced_ = false;
        const std::uint64_t detail = key_frame && bound_key_frames_ ? session_detail() : 0;
        // A failed change only leaves the picture at the previous quantiser.
        session_->set_qp(key_frame ? control_.key_qp(detail) : control_.inter_qp());
        const int qp = session_->qp();
        if (key_frame) {
            session_->force_key_frame();
        }
        if (auto encoded = session_->encode(frame_index, fps); !encoded) {
            return fail(std::move(encoded).error());
        }
        const bool encoded_key = session_->encoded_key_frame();
        control_.account(session_->encoded_bytes(), qp, encoded_key, detail, frames);
        const double rate_share = 8 * static_cast<double>(session_->encoded_bytes()) /
                                  (frames * control_.bits_per_second() / fps_);
        if (encoded_key) {
            step_.note_key_frame(frames, rate_share);
        } else {
            step_.note_inter_picture(frames, control_.frame_periods(), qp, rate_share);
        }
        last_frame_index_ = frame_index;
        still_step_up_fits_ = false;
        auto unit = session_->access_unit();
        if (unit) {
            unit->qp = qp;
            // Areas the picture left as they were keep their finer coding, but which ones is
            // OpenH264's to know: the whole picture counts as coded this coarse.
            coarsest_qp_ = encoded_key || !coarsest_qp_ ? qp : std::max(*coarsest_qp_, qp);
        }
        return unit;
    }

    bool refinement_pending() const override {
        return picture_refinement_pending() || still_step_up_pending();
    }

    bool refinement_fits(std::int64_t frame_index) const override {
        const double frames = periods_since_last(frame_index);
        if (picture_refinement_pending()) return control_.refinement_fits(frames);
        return still_step_up_pending() && step_.step_due(frames) &&
               control_.refinement_fits(frames);
    }

    Result<EncodedAccessUnit, std::string> refine(std::int64_t frame_index,
                                                  std::int32_t fps) override {
        if (!refinement_pending()) {
            return fail(std::string(encode_prefix) + "no picture to refine");
        }
        if (fps <= 0) {
            return fail(std::string(encode_prefix) + "invalid frame rate " + std::to_string(fps));
        }
        if (!picture_refinement_pending()) return step_up_while_still(frame_index, fps);
        const int coarsest = *coarsest_qp_;
        // The detail only matters where a step short of the refined quantiser is possible.
        const std::uint64_t detail =
            coarsest - frame_qp::min_refinement_step > frame_qp::finest_refinable_qp
                ? session_detail()
                : 0;
        const int qp = control_.refinement_qp(coarsest, detail);
        auto unit = encode_again(frame_index, fps, qp, "a refinement picture");
        if (!unit) {
            return unit;
        }
        unit->refinement = true;
        coarsest_qp_ = qp;
        // Once the half-size picture is refined, is a full-size one of it worth its bytes? The
        // screen may stay still for long: a refined picture at its own size reads best, where
        // the rate sends one soon enough, whatever the size costs once it changes again.
        if (full_ && !picture_refinement_pending()) {
            const double key_bits =
                8 * control_.predicted_key_bytes(
                        luma_detail(full_->y(), full_size_.width, full_size_.height),
                        frame_qp::coarsest_qp_at_full_rate);
            still_step_up_fits_ =
                key_bits <= frame_qp::still_step_up_seconds * control_.bits_per_second();
            log::debug("screen encoder: still at half size; a full-size key frame would take ",
                       std::lround(1000 * key_bits / control_.bits_per_second()), " ms at ",
                       std::lround(control_.bits_per_second() / 1000), " kbit/s");
        }
        return unit;
    }

    bool repeat_available() const override { return coarsest_qp_.has_value(); }

    Result<EncodedAccessUnit, std::string> repeat(std::int64_t frame_index,
                                                  std::int32_t fps) override {
        if (!repeat_available()) {
            return fail(std::string(encode_prefix) + "no picture to repeat");
        }
        if (fps <= 0) {
            return fail(std::string(encode_prefix) + "invalid frame rate " + std::to_string(fps));
        }
        // The loaded planes again at the coarsest quantiser: no macroblock is finer than it was
        // last coded, so screen mode skips every one. Its few bytes are counted as a
        // refinement's, leaving the inter pictures' estimate as it is.
        auto unit =
            encode_again(frame_index, fps, session_->parameters().iMaxQp, "a repeated picture");
        if (unit) {
            unit->repeat = true;
        }
        return unit;
    }

    void force_key_frame() override { key_frame_forced_ = true; }

    void set_target_bitrate(std::uint32_t bitrate_bps) override {
        control_.set_bits_per_second(clamp_target_bitrate(bitrate_bps, stream_bps_));
    }

    bool picture_fits(std::int64_t frame_index, bool key_frame) const override {
        const double frames = periods_since_last(frame_index);
        // A step of the size starts with a key frame.
        return control_.picture_fits(frames, key_frame || key_frame_forced_ ||
                                                 session_->key_frame_due() ||
                                                 (step_.step_due(frames) && can_step()));
    }

private:
    // Encodes the loaded picture again at `qp` (`what` names it in an error), counted as a
    // refinement: by the rate control, and as room for the full size.
    Result<EncodedAccessUnit, std::string> encode_again(std::int64_t frame_index, std::int32_t fps,
                                                        int qp, const char* what) {
        if (!session_->set_qp(qp)) {
            return fail(std::string(encode_prefix) + "OpenH264 refused quantiser " +
                        std::to_string(qp) + " for " + what);
        }
        if (auto encoded = session_->encode(frame_index, fps); !encoded) {
            return fail(std::move(encoded).error());
        }
        const double frames = periods_since_last(frame_index);
        control_.account_refinement(session_->encoded_bytes(), frames);
        step_.note_refinement(frames);
        last_frame_index_ = frame_index;
        auto unit = session_->access_unit();
        if (unit) unit->qp = qp;
        return unit;
    }

    bool picture_refinement_pending() const {
        return coarsest_qp_ && *coarsest_qp_ > frame_qp::refined_qp;
    }
    // The refined half-size picture of a still screen goes back to full size once the size may
    // step.
    bool still_step_up_pending() const { return full_ && still_step_up_fits_; }

    // The frame periods a picture at `frame_index` stands for: those since the last picture,
    // skipped ones included (the controller bounds what idle periods are worth).
    double periods_since_last(std::int64_t frame_index) const {
        return last_frame_index_ ? static_cast<double>(
                                       std::max<std::int64_t>(frame_index - *last_frame_index_, 1))
                                 : 1;
    }

    std::uint64_t session_detail() const {
        return luma_detail(session_->luma(), session_->width(), session_->height());
    }

    // A half size too small to be worth a session of its own is not stepped to.
    bool can_step() const { return half_size_.width >= 64 && half_size_.height >= 64; }

    // Opens a session at the other size and carries the current picture over to it; its first
    // picture is a key frame.
    Result<Ok, std::string> step() {
        const PictureSize to = step_.reduced() ? full_size_ : half_size_;
        auto session = OpenH264Session::open(to.width, to.height, fps_, adjust_);
        if (!session) {
            return fail("stepping to " + std::to_string(to.width) + "x" +
                        std::to_string(to.height) + " failed: " + session.error());
        }
        if (step_.reduced()) {
            (*session)->load(*full_);
            full_.reset();
        } else {
            full_.emplace(session_->picture());
            (*session)->load(*full_);
        }
        const double pixels_before = static_cast<double>(session_->width()) * session_->height();
        session_ = std::move(session).value();
        // What a picture of the content costs follows its pixels, near enough for the first
        // pictures at the new size; the estimate takes over from there.
        control_.scale_picture_cost(static_cast<double>(to.width) * to.height / pixels_before);
        step_.stepped();
        coarsest_qp_.reset();
        still_step_up_fits_ = false;
        log::debug("screen encoder: the stream steps to ", to.width, "x", to.height);
        return Ok{};
    }

    // The full-size key frame of a still screen that the half size was refined on.
    Result<EncodedAccessUnit, std::string> step_up_while_still(std::int64_t frame_index,
                                                               std::int32_t fps) {
        if (auto stepped = step(); !stepped) {
            return fail(std::string(encode_prefix) + stepped.error());
        }
        const std::uint64_t detail = bound_key_frames_ ? session_detail() : 0;
        session_->set_qp(control_.key_qp(detail));
        const int qp = session_->qp();
        session_->force_key_frame();
        if (auto encoded = session_->encode(frame_index, fps); !encoded) {
            return fail(std::move(encoded).error());
        }
        const double frames = periods_since_last(frame_index);
        control_.account(session_->encoded_bytes(), qp, session_->encoded_key_frame(), detail,
                         frames);
        step_.note_refinement(frames);
        last_frame_index_ = frame_index;
        auto unit = session_->access_unit();
        if (unit) {
            unit->qp = qp;
            unit->refinement = true;
            coarsest_qp_ = qp;
        }
        return unit;
    }

    std::unique_ptr<OpenH264Session> session_;
    FrameQpControl control_;
    ResolutionStep step_;
    std::uint32_t stream_bps_;  // the ceiling of the target rate
    bool bound_key_frames_;
    std::function<void(TagEncParamExt&)> adjust_;  // for the sessions of a step
    PictureSize full_size_;
    PictureSize half_size_;
    std::uint32_t fps_;
    // The screen at full size while the stream runs at half: converted where it changed, then
    // scaled into the session's picture.
    std::optional<I420Picture> full_;
    std::optional<std::int64_t> last_frame_index_;  // none before the first picture
    bool key_frame_forced_ = false;                 // until the next picture
    // The coarsest quantiser any area of the last picture may still be coded at; none before
    // the first picture.
    std::optional<int> coarsest_qp_;
    // The screen is still, its half-size picture refined, and a full-size key frame of it
    // fits `frame_qp::still_step_up_seconds`.
    bool still_step_up_fits_ = false;
};

}  // namespace

Result<std::unique_ptr<VideoEncoder>, std::string> create_openh264_encoder(
    std::uint32_t width, std::uint32_t height, std::uint32_t fps, const OpenH264Variant& variant) {
    auto session = OpenH264Session::open(width, height, fps, variant.adjust_parameters);
    if (!session) {
        return fail(std::string(construction_prefix) + session.error());
    }
    const SEncParamExt& param = (*session)->parameters();
    FrameQpControl::Config control;
    control.bits_per_second = stream_bitrate_bps(width, height, fps);
    control.frames_per_second = fps;
    control.min_qp = param.iMinQp;
    control.max_qp = param.iMaxQp;
    control.start_qp = param.sSpatialLayers[0].iDLayerQp;
    control.key_frame_limit_bytes = frame_qp::key_frame_limit_bytes(
        control.bits_per_second, fps, variant.key_frame_limit_average_frames);
    return std::unique_ptr<VideoEncoder>(std::make_unique<OpenH264Encoder>(
        std::move(session).value(), control, stream_bitrate_bps(width, height, fps),
        variant.adjust_parameters));
}

}  // namespace tellura
