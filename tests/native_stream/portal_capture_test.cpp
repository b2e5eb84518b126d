// The portal capture backend in the private GNOME session of tests/support/gnome-session-run:
// the customer (tests/support/portal-dialog) answers the desktop's own question, and a Wayland
// client (tests/support/wayland-test-client) shows a known colour on the shared monitor.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "native_stream/display_selection.h"
#include "native_stream/preflight.h"
#include "platform/capture.h"
#include "support/child_process.h"

namespace tellura {
namespace {

using testing::ChildProcess;

const std::string support_dir = TELLURA_TEST_SUPPORT_DIR;

// Asks the desktop for sharing while the scripted customer gives `answer`.
Result<Ok, platform::CaptureError> ask_desktop(platform::ScreenCapture& capture, const char* answer,
                                               ChildProcess& customer) {
    capture.request_sharing();
    // A customer that found no dialog ends the wait rather than leaving it hanging.
    std::stop_source gave_up;
    std::jthread watch([&] {
        if (customer.wait() != 0) gave_up.request_stop();
    });
    auto granted = capture.await_sharing(gave_up.get_token());
    watch.join();
    EXPECT_FALSE(gave_up.stop_requested()) << "the scripted customer could not give " << answer;
    return granted;
}

TEST(PortalCapture, ChosenForTheWaylandSessionItRunsIn) {
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr);
    auto capture = platform::make_screen_capture();
    // Nothing was asked of the desktop yet: a stream may not start.
    auto granted = capture->await_sharing({});
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error().kind, platform::CaptureErrorKind::unavailable);
}

TEST(PortalCapture, EachRefusalOfTheDesktopsQuestionHasItsOwnText) {
    struct Case {
        const char* answer;
        platform::CaptureErrorKind kind;
        const char* text;
    };
    const Case cases[] = {
        {"cancel", platform::CaptureErrorKind::dismissed, capture_texts::sharing_dismissed},
        {"share-view-only", platform::CaptureErrorKind::no_remote_input,
         capture_texts::sharing_no_remote_input},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        auto capture = platform::make_screen_capture();
        ChildProcess customer({support_dir + "/portal-dialog", c.answer});
        auto granted = ask_desktop(*capture, c.answer, customer);
        ASSERT_FALSE(granted);
        EXPECT_EQ(granted.error().kind, c.kind) << granted.error().detail;
        // What start_native_stream and the preflight tell the customer.
        EXPECT_STREQ(sharing_refusal_text(granted.error().kind), c.text);
        auto selection = select_capture_display(*capture);
        ASSERT_FALSE(selection);
        EXPECT_EQ(selection.error(), c.text);
        auto preflight = native_capture_preflight(*capture);
        ASSERT_FALSE(preflight);
        EXPECT_EQ(preflight.error(), c.text);
        capture->end_sharing();
    }
}

// BGRA bytes near (b, g, r), opaque.
bool shows(const BgraImage& image, std::uint32_t x, std::uint32_t y, int b, int g, int r) {
    const std::uint8_t* p = image.pixels + y * image.stride_bytes + x * 4;
    return std::abs(p[0] - b) <= 8 && std::abs(p[1] - g) <= 8 && std::abs(p[2] - r) <= 8 &&
           p[3] == 0xFF;
}

TEST(PortalCapture, TheSharedMonitorArrivesThroughPipeWireAtTheStreamSize) {
    ChildProcess client({support_dir + "/wayland-test-client", "20c040"});
    ASSERT_EQ(client.read_line(), "ready");

    auto capture = platform::make_screen_capture();
    ChildProcess customer({support_dir + "/portal-dialog", "share"});
    auto granted = ask_desktop(*capture, "share", customer);
    ASSERT_TRUE(granted) << granted.error().detail;

    auto selection = select_capture_display(*capture);
    ASSERT_TRUE(selection) << selection.error();
    EXPECT_EQ(selection->size, (StreamSize{1280, 720}));
    EXPECT_TRUE(native_capture_preflight(*capture));

    auto source = capture->screenshot_source(selection->display, 640, 360);
    // PipeWire sends a picture when the screen changes: the dialog's last frames may come
    // first. Asked at the capture loop's pace, the client's colour shows within a few seconds.
    bool coloured = false;
    for (int attempt = 0; attempt < 100 && !coloured; ++attempt) {
        auto image = source->capture();
        ASSERT_TRUE(image) << image.error().detail;
        ASSERT_EQ(image->width, 640u);
        ASSERT_EQ(image->height, 360u);
        ASSERT_GE(image->stride_bytes, 640u * 4);
        coloured =
            shows(*image, 40, 40, 0x40, 0xC0, 0x20) && shows(*image, 600, 40, 0x40, 0xC0, 0x20) &&
            shows(*image, 40, 320, 0x40, 0xC0, 0x20) && shows(*image, 600, 320, 0x40, 0xC0, 0x20);
        if (!coloured) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(coloured);

    // The stream's source owned the session: with it gone, nothing is shared any more.
    source.reset();
    auto after = capture->await_sharing({});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, platform::CaptureErrorKind::unavailable);
}

// Run with gnome-session-run --without-portal only.
TEST(PortalMissing, TheDesktopWithoutAPortalHasItsOwnText) {
    auto capture = platform::make_screen_capture();
    capture->request_sharing();
    auto granted = capture->await_sharing({});
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error().kind, platform::CaptureErrorKind::no_portal)
        << granted.error().detail;
    auto selection = select_capture_display(*capture);
    ASSERT_FALSE(selection);
    EXPECT_EQ(selection.error(), capture_texts::sharing_no_portal);
    auto preflight = native_capture_preflight(*capture);
    ASSERT_FALSE(preflight);
    EXPECT_EQ(preflight.error(), capture_texts::sharing_no_portal);
    capture->end_sharing();
}

}  // namespace
}  // namespace tellura
