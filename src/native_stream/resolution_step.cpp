#include "native_stream/resolution_step.h"

#include <cmath>

#include "native_stream/frame_qp_control.h"

namespace tellura {
namespace {

std::uint32_t even_floor(double side) {
    return static_cast<std::uint32_t>(std::floor(side / 2)) * 2;
}

}  // namespace

PictureSize half_pixels(std::uint32_t width, std::uint32_t height) {
    const double side = std::sqrt(0.5);
    return {even_floor(width * side), even_floor(height * side)};
}

ResolutionStep::ResolutionStep(double frames_per_second)
    : down_frames_(frame_qp::resolution_down_seconds * frames_per_second),
      up_frames_(frame_qp::resolution_up_seconds * frames_per_second),
      hold_frames_(frame_qp::resolution_hold_seconds * frames_per_second),
      frames_since_step_(hold_frames_) {}

void ResolutionStep::note_inter_picture(double frames, int frame_periods, int qp,
                                        double rate_share) {
    frames_since_step_ += frames;
    // At the lowest frame rate, a picture coarser than the full rate's ceiling, or periods
    // skipped on top of it, say that the content does not fit at this size.
    const bool pressure = frame_periods >= frame_qp::max_frame_periods &&
                          (qp > frame_qp::coarsest_qp_at_full_rate || frames > frame_periods);
    pressure_frames_ = pressure ? pressure_frames_ + frames : 0;
    const bool room = (frame_periods == 1 && qp <= frame_qp::resolution_up_qp) ||
                      rate_share <= frame_qp::resolution_up_rate_share;
    room_frames_ = room ? room_frames_ + frames : 0;
}

void ResolutionStep::note_key_frame(double frames, double rate_share) {
    frames_since_step_ += frames;
    if (rate_share <= frame_qp::resolution_up_rate_share) room_frames_ += frames;
}

void ResolutionStep::note_refinement(double frames) {
    frames_since_step_ += frames;
    room_frames_ += frames;
}

bool ResolutionStep::step_due(double frames) const {
    if (frames_since_step_ + frames < hold_frames_) return false;
    if (!reduced_) return pressure_frames_ >= down_frames_;
    // The periods since the last picture had nothing to send: room, as far as they go.
    return room_frames_ + frames - 1 >= up_frames_;
}

void ResolutionStep::stepped() {
    reduced_ = !reduced_;
    frames_since_step_ = 0;
    pressure_frames_ = 0;
    room_frames_ = 0;
}

}  // namespace tellura
