// Display selection, preflight and the capture loop on the real X11 capture (Xvfb).
#include <algorithm>

#include <gtest/gtest.h>

#include "fakes/fake_capture.h"
#include "native_stream/capture_loop.h"
#include "native_stream/display_selection.h"
#include "native_stream/preflight.h"
#include "platform/capture.h"
#include "platform/x_painter.h"
#include "support/xvfb.h"

namespace tellura {
namespace {

using tellura::testing::Xvfb;

TEST(CaptureOnX11, SelectionFollowsTheScreenSize) {
    struct Case {
        int w, h;
        StreamSize expected;
    };
    for (const Case c : {Case{1920, 1080, {1280, 720}}, Case{1024, 768, {1024, 768}}}) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        Xvfb x(c.w, c.h);
        auto capture = platform::make_screen_capture(x.display());
        auto selection = select_capture_display(*capture);
        ASSERT_TRUE(selection.ok()) << selection.error();
        EXPECT_EQ(selection->size, c.expected);
        EXPECT_EQ(selection->display.width_points, c.w);
    }
}

TEST(CaptureOnX11, PreflightSucceedsOnAWorkingServer) {
    Xvfb x(1920, 1080);
    auto capture = platform::make_screen_capture(x.display());
    auto result = native_capture_preflight(*capture);
    EXPECT_TRUE(result.ok()) << result.error();
}

TEST(CaptureOnX11, WithoutAServerPreflightAndSelectionSayTheScreenIsOutOfReach) {
    auto capture = platform::make_screen_capture(tellura::testing::unused_display());
    auto preflight = native_capture_preflight(*capture);
    ASSERT_FALSE(preflight.ok());
    EXPECT_EQ(preflight.error(),
              "Tellura cannot reach your screen. Open Tellura from your desktop session, then try "
              "again.");
    auto selection = select_capture_display(*capture);
    ASSERT_FALSE(selection.ok());
    EXPECT_EQ(selection.error(), capture_texts::selection_permission);
}

TEST(CaptureOnX11, PreflightReportsABlockedCaptureWithoutSharedMemory) {
    Xvfb x(800, 600, {"-extension", "MIT-SHM"});
    auto capture = platform::make_screen_capture(x.display());
    auto result = native_capture_preflight(*capture);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "Your desktop refused screen sharing. Allow Tellura to share your screen, then try "
              "again.");
}

TEST(CaptureOnX11, TheStreamEncodesWhatTheScreenShows) {
    Xvfb x(1920, 1080);
    ASSERT_EQ(x.run("xsetroot -solid '#3060a0'"), 0);
    auto capture = platform::make_screen_capture(x.display());
    auto selection = select_capture_display(*capture);
    ASSERT_TRUE(selection.ok()) << selection.error();
    auto journal = std::make_shared<fakes::Journal>();
    auto sink = std::make_shared<fakes::FakeFrameSink>(journal);
    {
        auto stream =
            CaptureLoop::start(no_runtime(), sink,
                               capture->screenshot_source(selection->display, selection->size.width,
                                                          selection->size.height),
                               selection->size.width, selection->size.height);
        ASSERT_TRUE(stream.ok()) << stream.error();
        journal->wait_until([](const std::vector<std::string>& events) {
            return std::count_if(events.begin(), events.end(),
                                 [](const std::string& e) { return e.starts_with("send"); }) >= 3;
        });
    }
    const auto units = sink->units();
    ASSERT_GE(units.size(), 3u);
    EXPECT_TRUE(units[0].send_parameter_sets);
    EXPECT_TRUE(units[0].sps.has_value() && units[0].pps.has_value());
    EXPECT_FALSE(units[0].data.empty());
    EXPECT_FALSE(units[1].send_parameter_sets);
}

}  // namespace
}  // namespace tellura
