// Display selection, preflight and the capture loop on the real X11 capture (Xvfb).
#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_capture.h"
#include "main/errors.h"
#include "native_stream/capture_loop.h"
#include "native_stream/display_selection.h"
#include "native_stream/preflight.h"
#include "platform/capture.h"
#include "platform/desktop.h"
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
        auto capture = platform::make_desktop(x.display())->capture();
        auto selection = select_capture_display(*capture);
        ASSERT_TRUE(selection.ok()) << failure_name(selection.error());
        EXPECT_EQ(selection->size, c.expected);
        EXPECT_EQ(selection->display.width_points, c.w);
    }
}

TEST(CaptureOnX11, PreflightSucceedsOnAWorkingServer) {
    Xvfb x(1920, 1080);
    auto capture = platform::make_desktop(x.display())->capture();
    auto result = native_capture_preflight(*capture);
    EXPECT_TRUE(result.ok()) << failure_name(result.error());
}

TEST(CaptureOnX11, WithoutAServerPreflightAndSelectionSayTheScreenIsOutOfReach) {
    auto capture = platform::make_desktop(tellura::testing::unused_display())->capture();
    auto preflight = native_capture_preflight(*capture);
    ASSERT_FALSE(preflight.ok());
    EXPECT_EQ(preflight.error(), CaptureFailure::permission);
    EXPECT_EQ(error(error_code(preflight.error())).message,
              "Tellura cannot reach your screen. Open Tellura from your desktop session, then try "
              "again.");
    auto selection = select_capture_display(*capture);
    ASSERT_FALSE(selection.ok());
    EXPECT_EQ(selection.error(), CaptureFailure::permission);
    EXPECT_EQ(error(error_code(selection.error())).message,
              "Tellura cannot reach your screen. Open Tellura from your desktop session, then try "
              "again.");
}

TEST(CaptureOnX11, PreflightReportsABlockedCaptureWithoutSharedMemory) {
    Xvfb x(800, 600, {"-extension", "MIT-SHM"});
    auto capture = platform::make_desktop(x.display())->capture();
    auto result = native_capture_preflight(*capture);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), CaptureFailure::blocked);
    EXPECT_EQ(error(error_code(result.error())).message,
              "Your desktop refused screen sharing. Allow Tellura to share your screen, then try "
              "again.");
}

// The X11 source, noting in the journal each time the capture thread starts waiting for a
// change.
class NotedWaits final : public platform::ScreenshotSource {
public:
    NotedWaits(std::unique_ptr<platform::ScreenshotSource> inner,
               std::shared_ptr<fakes::Journal> journal)
        : inner_(std::move(inner)), journal_(std::move(journal)) {}
    Result<BgraImage, platform::CaptureError> capture() override {
        journal_->add("capture");
        return inner_->capture();
    }
    platform::DisplayChange wait_for_change(std::chrono::steady_clock::time_point deadline,
                                            const std::stop_token& interrupt) override {
        journal_->add("waiting");
        return inner_->wait_for_change(deadline, interrupt);
    }

private:
    std::unique_ptr<platform::ScreenshotSource> inner_;
    std::shared_ptr<fakes::Journal> journal_;
};

std::size_t count_prefixed(const std::vector<std::string>& events, std::string_view prefix) {
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
}

// Blocks until the stream has sent `sends` frames and then begun to wait for a change.
void wait_until_still_after(const fakes::Journal& journal, std::size_t sends) {
    journal.wait_until([&](const std::vector<std::string>& events) {
        return count_prefixed(events, "send") >= sends && !events.empty() &&
               events.back() == "waiting";
    });
}

TEST(CaptureOnX11, AStillScreenSendsNothingUntilItChanges) {
    Xvfb x(1920, 1080);
    ASSERT_EQ(x.run("xsetroot -solid '#3060a0'"), 0);
    tellura::testing::warp_pointer(x.display(), 1900, 1060);
    auto capture = platform::make_desktop(x.display())->capture();
    auto selection = select_capture_display(*capture);
    ASSERT_TRUE(selection.ok()) << failure_name(selection.error());
    auto journal = std::make_shared<fakes::Journal>();
    auto sink = std::make_shared<fakes::FakeFrameSink>(journal);
    {
        auto stream = CaptureLoop::start(
            sink,
            std::make_unique<NotedWaits>(capture->screenshot_source(selection->display,
                                                                    selection->size.width,
                                                                    selection->size.height),
                                         journal),
            selection->size.width, selection->size.height);
        ASSERT_TRUE(stream.ok()) << stream.error();

        wait_until_still_after(*journal, 1);
        // An observation window: at the full pace the loop would take 20 pictures in it.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(count_prefixed(journal->events(), "capture"), 1u);
        EXPECT_EQ(count_prefixed(journal->events(), "send"), 1u);

        tellura::testing::fill_root_rect(x.display(), {100, 100, 120, 80, 0xa06030});
        wait_until_still_after(*journal, 2);

        // After more than 2 s of stillness the first picture is a key frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        EXPECT_EQ(count_prefixed(journal->events(), "send"), 2u);
        tellura::testing::warp_pointer(x.display(), 600, 400);  // the pointer is in the picture
        wait_until_still_after(*journal, 3);
    }
    const auto units = sink->units();
    ASSERT_GE(units.size(), 3u);
    EXPECT_TRUE(units[0].send_parameter_sets);
    EXPECT_TRUE(units[0].sps.has_value() && units[0].pps.has_value());
    EXPECT_FALSE(units[0].data.empty());
    EXPECT_FALSE(units[1].send_parameter_sets);
    EXPECT_TRUE(units[2].send_parameter_sets);
    // Presentation times follow the capture times, idle periods included.
    ASSERT_TRUE(units[1].captured_at && units[2].captured_at);
    EXPECT_GE(*units[2].captured_at - *units[1].captured_at, std::chrono::milliseconds(2100));
}

}  // namespace
}  // namespace tellura
