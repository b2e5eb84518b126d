#include "native_stream/display_selection.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fakes/fake_capture.h"
#include "main/errors.h"
#include "native_stream/capture_loop.h"
#include "native_stream/h264_level.h"
#include "support/log_capture.h"

namespace tellura {
namespace {

// The stream size of common monitors and the level the offer and the encoder announce for it.
TEST(StreamSize, MonitorsStreamAtTheirOwnSizeUpToTheBoxWithTheLowestLevelThatHoldsThem) {
    struct Case {
        double w, h;
        StreamSize expected;
        int level_idc;
    };
    const Case cases[] = {
        {1280, 800, {1280, 800}, 32},
        {1920, 1080, {1920, 1080}, 40},
        {1920, 1200, {1920, 1200}, 50},  // 9000 macroblocks: more than 4.2 holds
        {2560, 1440, {1920, 1080}, 40},
        {3840, 2160, {1920, 1080}, 40},  // exactly half in each direction
        {1366, 768, {1366, 768}, 32},
        {1365, 767, {1364, 766}, 32},  // odd: cropped by a column and a row, not scaled
        {1280, 720, {1280, 720}, 31},
        {1024, 768, {1024, 768}, 31},
        {1200, 1920, {1200, 1920}, 50},  // portrait fits the box turned
        {1080, 2400, {864, 1920}, 40},
        {3440, 1440, {1920, 802}, 40},
        {1920, 1201, {1918, 1200}, 50},  // the short side limits
        {1512, 982, {1512, 982}, 40},    // 95 x 62 macroblocks
        {640, 360, {640, 360}, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
        const StreamSize size = stream_size(c.w, c.h);
        EXPECT_EQ(size, c.expected);
        EXPECT_EQ(h264_level(size.width, size.height, CaptureLoop::frame_rate).idc, c.level_idc);
        EXPECT_LE(std::uint64_t{size.width} * size.height, 2304000u);
    }
}

TEST(StreamSize, OddAndDegenerateSizes) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double w, h;
        StreamSize expected;
    };
    const Case cases[] = {
        {0, 0, {2, 2}},
        {nan, nan, {2, 2}},
        {nan, 1080, {2, 1080}},
        {-5, 3, {2, 2}},
        {1.9, 1.9, {2, 2}},
        {1279.99, 719.99, {1278, 718}},  // truncated, then made even
        {3, 3, {2, 2}},
        {2, 5000, {2, 1920}},  // the side in proportion keeps 2 at least
        {5000, 2, {1920, 2}},
        {inf, 1080, {1920, 2}},    // saturates to 2^32-1 points wide
        {1280, 4.0e9, {2, 1920}},  // no overflow in w * cap
        {1.0e9, 5.0e8, {1920, 960}},
        {4.0e9, 4.0e9, {1200, 1200}},  // square: taken as landscape, the short side limits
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
    EXPECT_EQ(selection->size, (StreamSize{1512, 982}));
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
