// Rate control by picture: picks the quantiser of each picture so that the stream holds its
// average rate, keeps the quantiser steady (a steady quantiser spends bits where the picture
// changes, which is what screen content needs), and bounds key frames by a size. Pure logic,
// fed with what the encoder produced.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tellura {

// The numbers of the product's rate control, shared by the controller, the encoder that applies
// it and the benchmark's comparison encoders.
namespace frame_qp {

// The quantiser range. OpenH264 takes its own range for screen content (26..35) unless both
// bounds are given, and this content needs up to 38-40 at 0.07 bit per pixel.
inline constexpr int min_qp = 26;
inline constexpr int max_qp = 42;
// The first pictures' quantiser, before anything is known about the content.
inline constexpr int start_qp = 36;
// Key frames are bounded to this many average frames.
inline constexpr double key_frame_limit_average_frames = 10;
// Predicted key-frame sizes are kept this far under the limit, for the error of the prediction
// (about 2 % on desktop content).
inline constexpr double key_frame_margin = 0.97;
// A surplus or a shortfall of bits is made up over this many seconds.
inline constexpr double horizon_seconds = 1;
// How much credit a stream of cheap pictures may build up, in seconds of the rate.
inline constexpr double max_credit_seconds = 0.5;
// How many seconds of the rate a picture may leave queued beyond the budget, besides what is
// left of a key frame within its bound (made up over the horizon); a picture that would leave
// more is skipped. Under 0.4 s, pictures were skipped at the full rate on recorded desktop
// content, where the quantiser makes up a surplus over a second.
inline constexpr double max_queue_seconds = 0.4;
// A higher rate is taken up by at most this factor a second.
inline constexpr double max_rise_per_second = 1.5;
// The quantiser a still picture is refined to: a 1080p page of small text (DejaVu Sans Mono
// 7 pt) comes out at 44 dB Y-PSNR, over a decibel above the 42 dB that reads like the screen
// itself (QP 22 gave 42.0-42.7 dB, refinement_xvfb_test prints the figures).
inline constexpr int refined_qp = 20;
// OpenH264's screen mode codes a still macroblock again only when the new quantiser is more
// than 5 steps finer than the one it was last coded at, and never once that one is 26 or
// finer: a refinement short of `refined_qp` is at least this many steps, and stays above 26.
inline constexpr int min_refinement_step = 6;
inline constexpr int finest_refinable_qp = 26;
// A refinement picture is at most this many seconds of the rate where it can be; a larger one
// goes in two pictures.
inline constexpr double max_refinement_seconds = 1;

// Screen content keeps its resolution and gives up frame rate first: while the rate is short,
// pictures are sent every second, third or fourth frame period (down to 5 per second at 20)
// before any inter picture is coded coarser than `coarsest_qp_at_full_rate`.
inline constexpr int coarsest_qp_at_full_rate = 36;
inline constexpr int max_frame_periods = 4;
// A frame period is added once the content has wanted a coarser quantiser than that for this
// long (and as long since the last change), and given back once one period fewer has fitted
// for the longer hold: quick to protect the rate, slow to flap back.
inline constexpr double frame_period_add_seconds = 0.25;
inline constexpr double frame_period_hold_seconds = 1;

// The size bound of a key frame for a stream of `bits_per_second` at `frames_per_second`:
// `average_frames` times the bytes of an average frame.
constexpr double key_frame_limit_bytes(double bits_per_second, double frames_per_second,
                                       double average_frames = key_frame_limit_average_frames) {
    return bits_per_second / 8 / frames_per_second * average_frames;
}

}  // namespace frame_qp

// The detail in a picture's luma (`width` x `height` bytes, rows back to back): the sum of the
// absolute differences between neighbouring pixels, across and down. The size of a key frame of
// screen content follows it closely.
std::uint64_t luma_detail(const std::uint8_t* luma, std::uint32_t width, std::uint32_t height);

class FrameQpControl {
public:
    struct Config {
        double bits_per_second = 0;
        double frames_per_second = 0;
        int min_qp = frame_qp::min_qp;
        int max_qp = frame_qp::max_qp;
        int start_qp = frame_qp::start_qp;
        double key_frame_limit_bytes = 0;  // 0: key frames are not bounded
        double horizon_seconds = frame_qp::horizon_seconds;
        double max_credit_seconds = frame_qp::max_credit_seconds;
    };

    explicit FrameQpControl(const Config& config);

    // The rate to hold from now on, above 0; the key-frame limit and the credit bound follow it.
    // A lower rate holds from the next picture on, judging the bits already produced against it,
    // with frame periods given up first where the quantiser would pass the full rate's ceiling;
    // a higher one is taken up gradually (`frame_qp::max_rise_per_second`, the time since the
    // last picture counting for a second at most).
    void set_bits_per_second(double rate);
    // The rate held now.
    double bits_per_second() const { return bits_per_frame_ * config_.frames_per_second; }

    // Whether a picture encoded `frames` frame periods after the last accounted one, a key
    // frame when `key_frame`, would fit the budget: false while the bits produced beyond it
    // leave no room, and the period is to be skipped. An inter picture may leave at most
    // `frame_qp::max_queue_seconds` of the rate queued besides what is left of a key frame
    // within its bound; a key frame its bound besides, or else it waits until the link has
    // carried everything before it. An inter picture sooner than `frame_periods()` after the
    // last never fits. True before the first picture.
    bool picture_fits(double frames, bool key_frame) const;

    // The quantiser for the next inter picture.
    int inter_qp();

    // How many frame periods an inter picture stands for now, 1..`frame_qp::max_frame_periods`:
    // `picture_fits` refuses inter pictures sooner after the last one.
    int frame_periods() const { return frame_periods_; }

    // The quantiser for the next key frame of a picture with `detail` (its `luma_detail`): two
    // steps finer than the inter pictures', coarser where the predicted size would not stay
    // under the limit.
    int key_qp(std::uint64_t detail) const;

    // What an encoded picture cost: `bytes` at `qp`, shown for `frames` frame periods (more
    // than 1 after pictures were skipped).
    void account(std::size_t bytes, int qp, bool key_frame, std::uint64_t detail, double frames);

    // Whether a refinement picture `frames` frame periods after the last accounted picture
    // fits: only once the link has carried everything before it, as for a key frame over its
    // bound. False before the first picture.
    bool refinement_fits(double frames) const;
    // The quantiser to refine a picture coded no coarser than `coarsest_qp` to, with `detail`
    // (its `luma_detail`; 0: not measured): `frame_qp::refined_qp`, or where that picture is
    // predicted over `frame_qp::max_refinement_seconds` of the rate, the finest step that is
    // not, at least `frame_qp::min_refinement_step` and above `frame_qp::finest_refinable_qp`.
    int refinement_qp(int coarsest_qp, std::uint64_t detail) const;
    // What a refinement picture cost, `frames` frame periods after the last picture. Its bits
    // are made up over the horizon like those of a key frame within its bound, and leave the
    // inter pictures' estimate and quantiser as they are: sharpening a still screen does not
    // make the next change coarser.
    void account_refinement(std::size_t bytes, double frames);

    // The predicted bytes of a key frame of a picture with `detail` (its `luma_detail`) at `qp`.
    double predicted_key_bytes(std::uint64_t detail, int qp) const;

    // The picture size changed by `factor` (new pixels over old): the estimate of what an inter
    // picture costs follows, until pictures at the new size correct it.
    void scale_picture_cost(double factor);

private:
    // The quantiser `inter_qp` picks next.
    int next_qp() const;
    // The quantiser the model wants for inter pictures `periods` frame periods apart, paying
    // back what a key frame left over the horizon where `with_key_frame_excess`. Only while
    // the content's cost is known.
    double wanted_qp(int periods, bool with_key_frame_excess) const;
    // Adds or removes a frame period after an inter picture, `frames` periods after the last.
    void update_frame_periods(double frames);
    // Moves to `periods` frame periods, the estimate of an inter picture's cost with them.
    void set_frame_periods(int periods);
    // The coarsest inter quantiser at the frame periods held now.
    int inter_qp_ceiling() const;
    // Moves the rate held towards `target_bits_per_second_` for `frames` frame periods.
    void follow_rate(double frames);
    void set_rate(double rate);
    // The key-frame limit at the rate held now; 0: none.
    double key_frame_limit_bytes() const;
    // Ages both excesses by `frames` frame periods.
    void decay_excess(double frames);
    // The most a key frame within its limit leaves beyond the budget.
    double key_frame_excess_bound() const;

    Config config_;
    double bits_per_frame_;
    double target_bits_per_second_;
    double key_frame_limit_frames_;  // the key-frame limit in average frames; 0: none
    double horizon_frames_;
    double fullness_bits_ = 0;  // bits produced minus bits allowed so far
    // The part of `fullness_bits_` that a key frame within its bound left, made up over the
    // horizon rather than by skipping.
    double key_frame_excess_bits_ = 0;
    // The part of that excess a refinement picture left, which the inter quantiser ignores.
    double refinement_excess_bits_ = 0;
    bool any_picture_ = false;
    // The last key frame: its bits, quantiser and detail (0 where it was not measured).
    double last_key_bits_ = 0;
    int last_key_qp_ = 0;
    std::uint64_t last_key_detail_ = 0;
    // What an inter picture costs at the reference quantiser, as a running estimate; 0 while
    // unknown.
    double inter_complexity_ = 0;
    // Key-frame bytes per unit of detail at the reference quantiser.
    double key_bytes_per_detail_;
    int qp_;
    int frame_periods_ = 1;
    // Frame periods since `frame_periods_` last changed, for how many of them in a row one
    // period fewer would have done at `frame_qp::coarsest_qp_at_full_rate` or finer, and for how
    // many in a row the quantiser was at that ceiling and the content wanted it coarser.
    double frames_at_periods_ = 0;
    double frames_fewer_periods_fit_ = 0;
    double frames_more_periods_needed_ = 0;
    int last_busy_qp_ = 0;    // of the last inter picture that was not still; 0 before one
    int still_pictures_ = 0;  // inter pictures in a row that were still, up to the last one
};

}  // namespace tellura
