/*
 * Runs the capture preflight against a scripted fake screen capture, so no desktop is needed. One
 * test checks the calls made when a picture arrives; the other breaks one step at a time and
 * follows the failure to both its outputs, the customer's sentence and the logged cause. The fake
 * is set up before the preflight runs, since its fields decide how that run goes.
 */
#include "native_stream/preflight.h"

#include <gtest/gtest.h>

#include "fakes/fake_capture.h"
#include "main/errors.h"
#include "support/log_capture.h"

namespace tellura {
namespace {

using platform::CaptureDisplay;
using platform::CaptureError;
using platform::CaptureErrorKind;

// Two displays of different sizes side by side: the second starts at x = 1920, where the first
// ends.
std::vector<CaptureDisplay> two_displays() {
    return {{0, 0, 0, 1920, 1080}, {1, 1920, 0, 1280, 1024}};
}

TEST(Preflight, OneDeliveredFrameIsEnough) {
    fakes::FakeScreenCapture capture;
    capture.display_list = two_displays();
    capture.test_frames = 1;
    EXPECT_TRUE(native_capture_preflight(capture).ok());
    // The first display, at the test size, stopped before the frames are read.
    EXPECT_EQ(capture.calls, (std::vector<std::string>{"displays", "start 0 640x360", "stop"}));
}

TEST(Preflight, MapsEachFailureToItsText) {
    struct Case {
        const char* name;
        std::function<void(fakes::FakeScreenCapture&)> setup;
        CaptureFailure failure;
        std::string text;    // the customer's sentence for it
        const char* logged;  // the cause, at debug level
    };
    // The cases follow the preflight's own order, each failing one step later than the one before:
    // listing, choosing a display, starting the capture, receiving a picture. The later setups
    // therefore need a display list, or they would stop at an earlier failure.
    const Case cases[] = {
        {"no display server",
         [](auto& c) {
             c.display_list = fail(CaptureError{CaptureErrorKind::unavailable, "no X server"});
         },
         CaptureFailure::permission,
         "Tellura cannot reach your screen. Open Tellura from your desktop session, then try "
         "again.",
         "capture preflight: listing the displays failed: no X server"},
        {"no display", [](auto& c) { c.display_list = std::vector<CaptureDisplay>{}; },
         CaptureFailure::no_display, "No shareable display is available.",
         "capture preflight: the capture service lists no display"},
        {"capture refused",
         [](auto& c) {
             c.display_list = two_displays();
             c.test_start_error = CaptureError{CaptureErrorKind::refused, "no MIT-SHM"};
         },
         CaptureFailure::blocked,
         "Your desktop refused screen sharing. Allow Tellura to share your screen, then try again.",
         "capture preflight: the test capture did not start: no MIT-SHM"},
        {"no frame",
         [](auto& c) {
             c.display_list = two_displays();
             c.test_frames = 0;
         },
         CaptureFailure::no_frame,
         "Your desktop did not provide a picture of the screen. Try again.",
         "capture preflight: the test capture delivered no picture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must exist before the preflight runs to catch its lines; a new one for each case keeps
        // an earlier case's cause from matching.
        testing::LogCapture log;
        fakes::FakeScreenCapture capture;
        c.setup(capture);
        auto result = native_capture_preflight(capture);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.failure) << failure_name(result.error());
        EXPECT_EQ(error(error_code(result.error())).message, c.text);
        const auto line = log.find(c.logged);
        ASSERT_TRUE(line.has_value()) << log.everything();
        EXPECT_EQ(line->level, log::Level::debug);
    }
}

}  // namespace
}  // namespace tellura
