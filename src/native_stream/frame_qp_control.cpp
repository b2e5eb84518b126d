#include "native_stream/frame_qp_control.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tellura {
namespace {

// The quantiser the estimates are kept at.
constexpr int reference_qp = 36;
// An inter picture's bits halve every 6 quantiser steps; a key frame of screen content shrinks
// less, about 7 % a step between 34 and 38 (measured on desktop content).
constexpr double key_frame_size_per_step = 0.93;
// Between QP 20 and 40 a key frame of small text grows by 1/0.95 a step (measured at 1080p).
constexpr double refinement_key_size_per_step = 0.95;
// Key-frame bytes per unit of detail at the reference quantiser on desktop content at
// 1280x720, until a key frame has been measured.
constexpr double first_key_bytes_per_detail = 0.004;
// Inter pictures under this fraction of an average one count as still, and the quantiser stays
// at most this many steps under that of the last picture that was not.
constexpr double still_picture_fraction = 0.1;
constexpr int max_qp_below_busy = 3;
// Weight of the newest inter picture in the running estimate of what one costs.
constexpr double inter_estimate_weight = 0.15;
// The quantiser moves only when the model's choice is this far from the current one, and then
// one step a picture: a steady quantiser gave 0.1 dB more than one that followed the model at
// once, at the same rate.
constexpr double qp_hysteresis = 0.75;
// The cost of an inter picture of screen content grows with the square root of the frame
// periods it stands for: fewer pictures each carry more change, much of it to the same areas.
constexpr double frame_period_cost_exponent = 0.5;
// A frame period is added only when the content wants this many steps over the coarsest
// quantiser at the full rate, and given back when one fewer would do at that quantiser (the
// model's cost of more pictures keeps the two apart by three steps more): the rate does not
// flap on content just at the ceiling.
constexpr double frame_period_add_margin = 1.5;
// Key frames may be this many steps finer than the inter pictures when their size allows: the
// still parts of the screen keep the key frame's quality until the next one.
constexpr int key_frame_qp_below_inter = 2;

}  // namespace

std::uint64_t luma_detail(const std::uint8_t* luma, std::uint32_t width, std::uint32_t height) {
    std::uint64_t sum = 0;
    for (std::uint32_t y = 0; y + 1 < height; ++y) {
        const std::uint8_t* row = luma + std::size_t{y} * width;
        const std::uint8_t* below = row + width;
        std::uint32_t row_sum = 0;  // at most 2 * 255 * width: fits for any width OpenH264 takes
        for (std::uint32_t x = 0; x + 1 < width; ++x) {
            row_sum += static_cast<std::uint32_t>(std::abs(row[x] - row[x + 1]) +
                                                  std::abs(row[x] - below[x]));
        }
        sum += row_sum;
    }
    return sum;
}

FrameQpControl::FrameQpControl(const Config& config)
    : config_(config), bits_per_frame_(config.bits_per_second / config.frames_per_second),
      target_bits_per_second_(config.bits_per_second),
      key_frame_limit_frames_(config.key_frame_limit_bytes > 0
                                  ? config.key_frame_limit_bytes * 8 / bits_per_frame_
                                  : 0),
      horizon_frames_(config.horizon_seconds * config.frames_per_second),
      key_bytes_per_detail_(first_key_bytes_per_detail),
      qp_(std::clamp(config.start_qp, config.min_qp, config.max_qp)) {}

void FrameQpControl::set_bits_per_second(double rate) {
    if (!(rate > 0)) {
        return;  // outside the contract; the rate held stays
    }
    target_bits_per_second_ = rate;
    const double now = bits_per_second();
    if (rate >= now) {
        return;  // taken up in `account`, a little with every frame period
    }
    set_rate(rate);
    // What a key frame left is no longer made up over the horizon: at the new rate it is just
    // bits that the link has still to carry.
    key_frame_excess_bits_ = 0;
    refinement_excess_bits_ = 0;
    // The bits already produced stay as they are and now take longer to carry: the quantiser
    // follows the model (bits halve every 6 steps) at once instead of a step a picture, which
    // would leave ten pictures or more too large for the new rate. Less than a step's change
    // leaves it where it is.
    const int steps = static_cast<int>(std::floor(6 * std::log2(now / rate)));
    const int ceiling = frame_qp::coarsest_qp_at_full_rate;
    const int wanted = qp_ + steps;
    if (wanted > ceiling && frame_periods_ < frame_qp::max_frame_periods) {
        // What the quantiser cannot take up under the ceiling goes to frame periods first:
        // pictures p periods apart cost p^0.5 as much and have p times the bits.
        const double factor = std::exp2((wanted - std::max(qp_, ceiling)) / 6.0);
        const int periods = std::min(
            frame_qp::max_frame_periods,
            static_cast<int>(std::ceil(
                frame_periods_ * std::pow(factor, 1 / (1 - frame_period_cost_exponent)) - 1e-9)));
        const double left = factor / std::pow(static_cast<double>(periods) / frame_periods_,
                                              1 - frame_period_cost_exponent);
        // Until pictures at the new spacing have been measured, the estimate takes the most they
        // can cost, all the periods' changes together: the link has just become short, and no
        // picture is to be sent that it cannot carry.
        inter_complexity_ *=
            std::pow(static_cast<double>(periods) / frame_periods_, 1 - frame_period_cost_exponent);
        set_frame_periods(periods);
        frames_at_periods_ = 0;
        frames_fewer_periods_fit_ = 0;
        frames_more_periods_needed_ = 0;
        qp_ = std::max(qp_, ceiling) +
              static_cast<int>(std::floor(6 * std::log2(std::max(left, 1.0))));
    } else {
        qp_ = wanted;
    }
    qp_ = std::clamp(qp_, config_.min_qp, std::min(config_.max_qp, inter_qp_ceiling()));
}

void FrameQpControl::set_frame_periods(int periods) {
    // The estimate is of a picture as sent: one that stands for more periods costs more.
    inter_complexity_ *=
        std::pow(static_cast<double>(periods) / frame_periods_, frame_period_cost_exponent);
    frame_periods_ = periods;
}

int FrameQpControl::inter_qp_ceiling() const {
    return frame_periods_ < frame_qp::max_frame_periods ? frame_qp::coarsest_qp_at_full_rate
                                                        : config_.max_qp;
}

double FrameQpControl::wanted_qp(int periods, bool with_key_frame_excess) const {
    // Pictures `periods` apart: each has that many periods of the rate, less its share of what
    // is owed, and costs what the content costs now, moved to that spacing.
    const double owed =
        fullness_bits_ - (with_key_frame_excess ? refinement_excess_bits_ : key_frame_excess_bits_);
    const double per_period = std::clamp(bits_per_frame_ - owed / horizon_frames_,
                                         bits_per_frame_ / 5, bits_per_frame_ * 4);
    const double cost = inter_complexity_ * std::pow(static_cast<double>(periods) / frame_periods_,
                                                     frame_period_cost_exponent);
    return reference_qp + 6 * std::log2(cost / (per_period * periods));
}

void FrameQpControl::update_frame_periods(double frames) {
    frames_at_periods_ += frames;
    if (inter_complexity_ <= 0) {
        return;
    }
    const double hold = frame_qp::frame_period_hold_seconds * config_.frames_per_second;
    const double add = frame_qp::frame_period_add_seconds * config_.frames_per_second;
    const int ceiling = frame_qp::coarsest_qp_at_full_rate;
    if (frame_periods_ > 1 && wanted_qp(frame_periods_ - 1, false) <= ceiling) {
        frames_fewer_periods_fit_ += frames;
    } else {
        frames_fewer_periods_fit_ = 0;
    }
    // Only once the quantiser has reached the ceiling and the content has wanted more for a
    // while: a single busy picture is the quantiser's to take up.
    if (qp_ >= ceiling && wanted_qp(frame_periods_, false) > ceiling + frame_period_add_margin) {
        frames_more_periods_needed_ += frames;
    } else {
        frames_more_periods_needed_ = 0;
    }
    if (frame_periods_ < frame_qp::max_frame_periods && frames_more_periods_needed_ >= add &&
        frames_at_periods_ >= add) {
        set_frame_periods(frame_periods_ + 1);
    } else if (frames_fewer_periods_fit_ >= hold && frames_at_periods_ >= hold) {
        set_frame_periods(frame_periods_ - 1);
    } else {
        return;
    }
    frames_at_periods_ = 0;
    frames_fewer_periods_fit_ = 0;
    frames_more_periods_needed_ = 0;
}

void FrameQpControl::set_rate(double rate) {
    bits_per_frame_ = rate / config_.frames_per_second;
    fullness_bits_ = std::max(fullness_bits_, -config_.max_credit_seconds * rate);
    key_frame_excess_bits_ = std::min(key_frame_excess_bits_, key_frame_excess_bound());
    refinement_excess_bits_ = std::min(refinement_excess_bits_, key_frame_excess_bits_);
}

void FrameQpControl::follow_rate(double frames) {
    const double now = bits_per_second();
    if (target_bits_per_second_ > now) {
        // A still screen sent nothing that could have shown whether the path carries more:
        // the time since the last picture counts for at most a second.
        const double seconds = std::min(frames / config_.frames_per_second, 1.0);
        set_rate(std::min(target_bits_per_second_,
                          now * std::pow(frame_qp::max_rise_per_second, seconds)));
    }
}

double FrameQpControl::key_frame_limit_bytes() const {
    return key_frame_limit_frames_ * bits_per_frame_ / 8;
}

double FrameQpControl::key_frame_excess_bound() const {
    return key_frame_limit_frames_ > 0 ? (key_frame_limit_frames_ - 1) * bits_per_frame_
                                       : std::numeric_limits<double>::infinity();
}

bool FrameQpControl::picture_fits(double frames, bool key_frame) const {
    if (!any_picture_) {
        return true;
    }
    if (!key_frame && frames < frame_periods_) {
        return false;  // a period given up for the quantiser's sake
    }
    const double queued = fullness_bits_ - frames * bits_per_frame_;
    const double queue_allowed = frame_qp::max_queue_seconds * bits_per_second();
    if (key_frame) {
        if (queued <= 0 || last_key_bits_ <= 0) {
            return true;
        }
        // The last key frame's size, moved to the quantiser this one would get.
        const double predicted = last_key_bits_ * std::pow(key_frame_size_per_step,
                                                           key_qp(last_key_detail_) - last_key_qp_);
        const double bound = key_frame_limit_frames_ > 0 ? key_frame_limit_bytes() * 8 : predicted;
        return queued + predicted <= queue_allowed + bound;
    }
    const double predicted = inter_complexity_ > 0
                                 ? inter_complexity_ * std::exp2((reference_qp - next_qp()) / 6.0)
                                 : bits_per_frame_;
    const double allowed =
        key_frame_excess_bits_ * std::pow(1 - 1 / horizon_frames_, frames) + queue_allowed;
    return queued + predicted <= allowed;
}

int FrameQpControl::next_qp() const {
    int qp = qp_;
    if (inter_complexity_ > 0) {
        // A refinement's bits are carried over the horizon, not paid for by the next change
        // (`wanted_qp` leaves them out).
        const double wanted = wanted_qp(frame_periods_, true);
        if (std::abs(wanted - qp) > qp_hysteresis) {
            qp += wanted < qp ? -1 : 1;
        }
        // A still screen costs next to nothing and would bring the quantiser down to its
        // minimum, and the first change after it would come out many times the size of an
        // average picture.
        if (last_busy_qp_ > 0) {
            qp = std::max(qp, last_busy_qp_ - max_qp_below_busy);
        }
    }
    return std::clamp(qp, config_.min_qp, std::min(config_.max_qp, inter_qp_ceiling()));
}

int FrameQpControl::inter_qp() {
    qp_ = next_qp();
    return qp_;
}

int FrameQpControl::key_qp(std::uint64_t detail) const {
    int qp = std::clamp(qp_ - key_frame_qp_below_inter, config_.min_qp, config_.max_qp);
    if (key_frame_limit_frames_ <= 0 || detail == 0) {
        return qp;
    }
    while (qp < config_.max_qp &&
           predicted_key_bytes(detail, qp) > frame_qp::key_frame_margin * key_frame_limit_bytes()) {
        ++qp;
    }
    return qp;
}

double FrameQpControl::predicted_key_bytes(std::uint64_t detail, int qp) const {
    return key_bytes_per_detail_ * static_cast<double>(detail) *
           std::pow(key_frame_size_per_step, qp - reference_qp);
}

void FrameQpControl::decay_excess(double frames) {
    const double kept = std::pow(1 - 1 / horizon_frames_, frames);
    key_frame_excess_bits_ *= kept;
    refinement_excess_bits_ *= kept;
}

bool FrameQpControl::refinement_fits(double frames) const {
    return any_picture_ && fullness_bits_ - frames * bits_per_frame_ <= 0;
}

int FrameQpControl::refinement_qp(int coarsest_qp, std::uint64_t detail) const {
    int qp = coarsest_qp - frame_qp::min_refinement_step;
    if (qp <= frame_qp::finest_refinable_qp || qp <= frame_qp::refined_qp || detail == 0) {
        return frame_qp::refined_qp;
    }
    // A refinement adds what a key frame at the finer quantiser has over one at the coarser:
    // on 7 pt text at 1080p it came within 7 % of that from every quantiser from 30 to 40 down
    // to 20, with key frames growing by a constant factor a step there.
    const double coarse = predicted_key_bytes(detail, coarsest_qp);
    const auto predicted = [&](int to) {
        return coarse * (std::pow(refinement_key_size_per_step, to - coarsest_qp) - 1);
    };
    const double limit = frame_qp::max_refinement_seconds * bits_per_second() / 8;
    if (predicted(frame_qp::refined_qp) <= limit) {
        return frame_qp::refined_qp;
    }
    while (qp - 1 > frame_qp::finest_refinable_qp && predicted(qp - 1) <= limit) {
        --qp;
    }
    return qp;
}

void FrameQpControl::account_refinement(std::size_t bytes, double frames) {
    follow_rate(frames);
    any_picture_ = true;
    const double bits = static_cast<double>(bytes) * 8;
    decay_excess(frames);
    fullness_bits_ += bits - frames * bits_per_frame_;
    fullness_bits_ = std::max(fullness_bits_, -config_.max_credit_seconds * bits_per_second());
    const double owed = std::max(fullness_bits_, 0.0);
    const double excess = std::clamp(bits - bits_per_frame_, 0.0, key_frame_excess_bound());
    key_frame_excess_bits_ = std::min(std::max(key_frame_excess_bits_, excess), owed);
    refinement_excess_bits_ = std::min(std::max(refinement_excess_bits_, excess), owed);
}

void FrameQpControl::account(std::size_t bytes, int qp, bool key_frame, std::uint64_t detail,
                             double frames) {
    follow_rate(frames);
    any_picture_ = true;
    const double bits = static_cast<double>(bytes) * 8;
    fullness_bits_ += bits - frames * bits_per_frame_;
    fullness_bits_ = std::max(fullness_bits_, -config_.max_credit_seconds * bits_per_second());
    // What a key frame within its bound left is made up over the horizon, as the quantiser
    // does it; whatever was over the bound has to be carried before the next picture.
    decay_excess(frames);
    if (key_frame) {
        key_frame_excess_bits_ = std::clamp(bits - bits_per_frame_, 0.0, key_frame_excess_bound());
    }
    key_frame_excess_bits_ = std::min(key_frame_excess_bits_, std::max(fullness_bits_, 0.0));
    refinement_excess_bits_ = std::min(refinement_excess_bits_, key_frame_excess_bits_);
    if (key_frame) {
        last_key_bits_ = bits;
        last_key_qp_ = qp;
        last_key_detail_ = detail;
        // Nearly empty pictures say little: their key frames are mostly fixed overhead.
        if (detail > 0 && static_cast<double>(bytes) > key_frame_limit_bytes() / 4) {
            key_bytes_per_detail_ = static_cast<double>(bytes) / static_cast<double>(detail) /
                                    std::pow(key_frame_size_per_step, qp - reference_qp);
        }
        return;
    }
    const bool still = bits < bits_per_frame_ * still_picture_fraction;
    // A still screen of a second or more has brought the estimate near nothing, which says
    // nothing about what the content after it costs: the first picture that is not still starts
    // it again. Without that the quantiser fell to its minimum while the estimate caught up, and
    // the second after a still desktop cost 1.6 s of the rate (frame sizes recorded from the
    // real encoder); a few repeated pictures between changes keep counting as they are.
    const bool after_still_screen = !still && still_pictures_ >= horizon_frames_;
    still_pictures_ = still ? still_pictures_ + 1 : 0;
    if (!still) {
        last_busy_qp_ = qp;
    }
    const double at_reference = bits * std::exp2((qp - reference_qp) / 6.0);
    inter_complexity_ =
        inter_complexity_ <= 0 || after_still_screen
            ? at_reference
            : inter_complexity_ + inter_estimate_weight * (at_reference - inter_complexity_);
    if (!still) {
        update_frame_periods(frames);
    }
}

void FrameQpControl::scale_picture_cost(double factor) { inter_complexity_ *= factor; }

}  // namespace tellura
