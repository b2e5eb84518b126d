#include "native_stream/resolution_step.h"

#include <gtest/gtest.h>

#include "native_stream/frame_qp_control.h"

namespace tellura {
namespace {

constexpr double fps = 20;
constexpr int lowest_rate = frame_qp::max_frame_periods;
constexpr int too_coarse = frame_qp::coarsest_qp_at_full_rate + 1;

TEST(HalfPixels, HalfTheAreaWithEvenSides) {
    struct Case {
        std::uint32_t width, height;
        PictureSize half;
    };
    const Case cases[] = {
        {1920, 1080, {1356, 762}}, {1920, 1200, {1356, 848}}, {1280, 720, {904, 508}},
        {1366, 768, {964, 542}},   {1362, 766, {962, 540}},   {2, 2, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const PictureSize half = half_pixels(c.width, c.height);
        EXPECT_EQ(half, c.half);
        EXPECT_EQ(half.width % 2, 0u);
        EXPECT_EQ(half.height % 2, 0u);
        if (half.width > 0) {
            const double area = double(half.width) * half.height / (double(c.width) * c.height);
            EXPECT_GT(area, 0.49);
            EXPECT_LE(area, 0.5);
        }
    }
}

// Feeds `seconds` of inter pictures `every` frame periods apart, `periods` held, at `qp`, each
// taking `share` of the rate.
void feed(ResolutionStep& step, double seconds, double every, int periods, int qp,
          double share = 1) {
    for (double f = 0; f < seconds * fps; f += every) {
        step.note_inter_picture(every, periods, qp, share);
    }
}

TEST(ResolutionStep, DownOnlyAfterPressureAtTheLowestFrameRateHeldTwoSeconds) {
    struct Case {
        const char* what;
        double every;
        int periods;
        int qp;
        bool down;
    };
    const Case cases[] = {
        {"coarser than the ceiling at the lowest rate", 4, lowest_rate, too_coarse, true},
        {"periods skipped at the lowest rate", 6, lowest_rate, 30, true},
        {"at the ceiling at the lowest rate", 4, lowest_rate, too_coarse - 1, false},
        {"coarse, but a frame period to give up first", 3, lowest_rate - 1, 42, false},
        {"skipping, but a frame period to give up first", 5, lowest_rate - 1, 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResolutionStep step(fps);
        feed(step, frame_qp::resolution_down_seconds - 0.3, c.every, c.periods, c.qp);
        EXPECT_FALSE(step.step_due(1)) << "too soon";
        feed(step, 0.5, c.every, c.periods, c.qp);
        EXPECT_EQ(step.step_due(1), c.down);
        EXPECT_FALSE(step.reduced());
    }
}

TEST(ResolutionStep, PressureMustLastWithoutABreak) {
    ResolutionStep step(fps);
    feed(step, 1.5, 4, lowest_rate, too_coarse);
    step.note_inter_picture(4, lowest_rate, 30, 1);  // one picture that fitted
    feed(step, 1.5, 4, lowest_rate, too_coarse);
    EXPECT_FALSE(step.step_due(1));
    feed(step, 0.6, 4, lowest_rate, too_coarse);
    EXPECT_TRUE(step.step_due(1));
}

TEST(ResolutionStep, BackUpAfterRoomOrStillnessHeldFiveSecondsAndNotBeforeTheHold) {
    ResolutionStep step(fps);
    feed(step, 2.1, 4, lowest_rate, too_coarse);
    ASSERT_TRUE(step.step_due(1));
    step.stepped();
    ASSERT_TRUE(step.reduced());
    // Still under pressure at half size: no step either way.
    feed(step, 6, 4, lowest_rate, too_coarse);
    EXPECT_FALSE(step.step_due(1));
    // Room is the full frame rate at a quantiser full size can afford.
    feed(step, 4.9, 1, 1, frame_qp::resolution_up_qp + 1);
    EXPECT_FALSE(step.step_due(1)) << "too coarse to double the pixels";
    feed(step, frame_qp::resolution_up_seconds - 0.1, 1, 1, frame_qp::resolution_up_qp);
    EXPECT_FALSE(step.step_due(1));
    feed(step, 0.2, 1, 1, frame_qp::resolution_up_qp);
    EXPECT_TRUE(step.step_due(1));
    // Or small changes that leave most of the rate unused, whatever their quantiser and
    // however many periods the rate control still holds.
    ResolutionStep ticking(fps);
    feed(ticking, 2.1, 4, lowest_rate, too_coarse);
    ticking.stepped();
    feed(ticking, frame_qp::resolution_hold_seconds, 4, lowest_rate, too_coarse);
    feed(ticking, frame_qp::resolution_up_seconds - 1, 20, lowest_rate, 40, 0.5);
    EXPECT_FALSE(ticking.step_due(1));
    ticking.note_inter_picture(20, lowest_rate, 40, 0.6);  // one change that took its share
    feed(ticking, frame_qp::resolution_up_seconds - 1, 20, lowest_rate, 40, 0.1);
    EXPECT_FALSE(ticking.step_due(1));
    ticking.note_key_frame(10, 4);  // a periodic key frame: neither room nor a break
    ticking.note_refinement(10);    // waited for the link: room
    EXPECT_FALSE(ticking.step_due(1));
    ticking.note_key_frame(10, 0.05);  // the first picture after a still period: room
    EXPECT_TRUE(ticking.step_due(1));
    // Or a screen that sent nothing for as long.
    ResolutionStep idle(fps);
    feed(idle, 2.1, 4, lowest_rate, too_coarse);
    idle.stepped();
    feed(idle, frame_qp::resolution_hold_seconds, 4, lowest_rate, too_coarse);
    EXPECT_FALSE(idle.step_due(frame_qp::resolution_up_seconds * fps - 1));
    EXPECT_TRUE(idle.step_due(frame_qp::resolution_up_seconds * fps + 1));
}

TEST(ResolutionStep, NoStepSoonerThanTheHoldAfterAnother) {
    ResolutionStep step(fps);
    feed(step, 2.1, 4, lowest_rate, too_coarse);
    step.stepped();
    // Room at once: only the hold keeps the size.
    feed(step, frame_qp::resolution_up_seconds - 0.5, 1, 1, 26);
    step.note_key_frame(9, 4);  // a periodic key frame counts as time only
    EXPECT_FALSE(step.step_due(1));
    feed(step, 0.5, 1, 1, 26);
    EXPECT_TRUE(step.step_due(1));
    step.stepped();
    EXPECT_FALSE(step.reduced());
    // Pressure right after stepping back up waits for the hold as well.
    feed(step, frame_qp::resolution_down_seconds + 0.5, 4, lowest_rate, too_coarse);
    EXPECT_FALSE(step.step_due(1));
    feed(step, frame_qp::resolution_hold_seconds - frame_qp::resolution_down_seconds, 4,
         lowest_rate, too_coarse);
    EXPECT_TRUE(step.step_due(1));
}

}  // namespace
}  // namespace tellura
