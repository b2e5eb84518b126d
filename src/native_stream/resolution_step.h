// When screen content steps down to half its pixels and back: only once even the lowest frame
// rate needs pictures coarser than the full rate's ceiling, and back once the half-size stream
// has ample room or the screen has held still. Pure logic on frame periods, fed with what the
// encoder produced.
#pragma once

#include <cstdint>

namespace tellura {

namespace frame_qp {

// Pressure at the lowest frame rate held this long steps the size down.
inline constexpr double resolution_down_seconds = 2;
// Room at the half size held this long steps it back up: the full rate's frame rate at this
// quantiser or finer (full size costs about six steps more), pictures that leave more than half
// the rate unused (a clock ticking on a still desktop), or nothing sent at all.
inline constexpr double resolution_up_seconds = 5;
inline constexpr int resolution_up_qp = 30;
inline constexpr double resolution_up_rate_share = 0.5;
// A still screen goes back to full size where a full-size key frame of it at the full rate's
// ceiling (QP 36) takes at most this long at the rate held.
inline constexpr double still_step_up_seconds = 2;
// No step follows another sooner than this.
inline constexpr double resolution_hold_seconds = 5;

}  // namespace frame_qp

// The stream size one step down from `width` x `height`: half the pixels, aspect kept, both
// sides even.
struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};
PictureSize half_pixels(std::uint32_t width, std::uint32_t height);

class ResolutionStep {
public:
    // A full-size stream shown at `frames_per_second`.
    explicit ResolutionStep(double frames_per_second);

    // Whether the stream runs at half its pixels now.
    bool reduced() const { return reduced_; }

    // An inter picture `frames` frame periods after the last one (more than `frame_periods`
    // where periods were skipped for the rate), coded at `qp`, while the rate control held
    // `frame_periods` periods per picture; it took `rate_share` of what the rate carries in
    // those periods.
    void note_inter_picture(double frames, int frame_periods, int qp, double rate_share);
    // A key frame `frames` periods after the last that took `rate_share` of what the rate
    // carries in them: room where that share is small (the first picture after a still period
    // is one), else it says nothing about the content's cost (a periodic one).
    void note_key_frame(double frames, double rate_share);
    // A refinement or a repeat of a still picture `frames` periods after the last: room, as
    // the screen held still and a refinement waited for the link to carry everything before
    // it.
    void note_refinement(double frames);

    // Whether the size is to change before a picture `frames` periods after the last one: down
    // after pressure, up after room (the periods in between counting as room: nothing was sent
    // in them).
    bool step_due(double frames) const;
    // The size has changed.
    void stepped();

private:
    double down_frames_;
    double up_frames_;
    double hold_frames_;
    bool reduced_ = false;
    double frames_since_step_;  // at the hold from the start
    double pressure_frames_ = 0;
    double room_frames_ = 0;
};

}  // namespace tellura
