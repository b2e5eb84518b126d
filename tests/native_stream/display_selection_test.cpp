#include "native_stream/display_selection.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fakes/fake_capture.h"
#include "main/errors.h"
#include "support/log_capture.h"

namespace tellura {
namespace {

TEST(StreamSize, FollowsTheRule) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double w, h;
        StreamSize expected;
    };
    const Case cases[] = {
        {1512, 982, {1280, 830}},
        {1440, 900, {1280, 800}},
        {1920, 1080, {1280, 720}},
        {2560, 1440, {1280, 720}},
        {1024, 768, {1024, 768}},
        {1179, 2556, {1178, 2552}},
        {0, 0, {2, 2}},
        {nan, nan, {2, 2}},
        {nan, 1080, {2, 1080}},
        {-5, 3, {2, 2}},
        {1.9, 1.9, {2, 2}},
        {1279.99, 719.99, {1278, 718}},  // truncated, then made even
        {1281, 721, {1280, 720}},
        {3, 3, {2, 2}},
        {inf, 1080, {1280, 0}},              // saturates to 2^32-1 points wide
        {1280, 4.0e9, {1280, 4000000000u}},  // no 32-bit overflow in h * width
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
        EXPECT_EQ(stream_size(c.w, c.h), c.expected);
    }
}

TEST(SelectCaptureDisplay, TakesTheFirstDisplayAndItsStreamSize) {
    fakes::FakeScreenCapture capture;
    capture.display_list =
        std::vector<platform::CaptureDisplay>{{0, 0, 0, 1512, 982}, {1, 1512, 0, 1920, 1080}};
    auto selection = select_capture_display(capture);
    ASSERT_TRUE(selection.ok());
    EXPECT_EQ(selection->display.id, 0u);
    EXPECT_EQ(selection->size, (StreamSize{1280, 830}));
}

TEST(SelectCaptureDisplay, ReportsTheCustomerTexts) {
    fakes::FakeScreenCapture capture;
    capture.display_list =
        fail(platform::CaptureError{platform::CaptureErrorKind::unavailable, "no server"});
    testing::LogCapture log;
    auto unavailable = select_capture_display(capture);
    ASSERT_FALSE(unavailable.ok());
    EXPECT_TRUE(log.find("display selection: listing the displays failed: no server"));
    EXPECT_EQ(unavailable.error(), CaptureFailure::permission);
    EXPECT_EQ(error(error_code(unavailable.error())).message,
              "Tellura cannot reach your screen. Open Tellura from your desktop session, then try "
              "again.");

    capture.display_list = std::vector<platform::CaptureDisplay>{};
    auto empty = select_capture_display(capture);
    ASSERT_FALSE(empty.ok());
    EXPECT_TRUE(log.find("display selection: the capture service lists no display"));
    EXPECT_EQ(empty.error(), CaptureFailure::no_display);
    EXPECT_EQ(error(error_code(empty.error())).message, "No shareable display is available.");
}

}  // namespace
}  // namespace tellura
