// The portal capture backend in the private GNOME session of tests/support/gnome-session-run:
// the customer (tests/support/portal-dialog) answers the desktop's own question, and a Wayland
// client (tests/support/wayland-test-client) shows a known colour on the shared monitor.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_capture.h"
#include "main/errors.h"
#include "native_stream/capture_loop.h"
#include "native_stream/display_selection.h"
#include "native_stream/preflight.h"
#include "platform/capture.h"
#include "platform/desktop.h"
#include "support/child_process.h"
#include "support/portal_customer.h"

namespace tellura {
namespace {

using testing::PipedChildProcess;

const std::string support_dir = TELLURA_TEST_SUPPORT_DIR;

// Asks the desktop for sharing while the scripted customer gives `answer`.
Result<Ok, platform::CaptureError> ask_desktop(platform::ScreenCapture& capture,
                                               const char* answer) {
    auto asked = testing::ask_desktop(capture, support_dir, answer);
    EXPECT_EQ(asked.trouble, "");
    return asked.granted;
}

TEST(PortalCapture, ChosenForTheWaylandSessionItRunsIn) {
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr);
    const auto desktop = platform::make_desktop();
    auto capture = desktop->capture();
    // Nothing was asked of the desktop yet: a stream may not start.
    auto granted = capture->await_sharing({});
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error().kind, platform::CaptureErrorKind::unavailable);
}

// The customer refuses the desktop's question with `answer`: the refusal's kind, and the failure
// (and its sentence) that start_native_stream and the preflight give for it.
void expect_refusal(const char* answer, platform::CaptureErrorKind kind, CaptureFailure failure,
                    const char* text) {
    const auto desktop = platform::make_desktop();
    auto capture = desktop->capture();
    auto granted = ask_desktop(*capture, answer);
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error().kind, kind) << granted.error().detail;
    EXPECT_EQ(sharing_refusal(granted.error().kind), failure);
    EXPECT_EQ(error(error_code(failure)).message, text);
    auto selection = select_capture_display(*capture);
    ASSERT_FALSE(selection);
    EXPECT_EQ(selection.error(), failure);
    auto preflight = native_capture_preflight(*capture);
    ASSERT_FALSE(preflight);
    EXPECT_EQ(preflight.error(), failure);
    capture->end_sharing();
}

// Each refusal on a desktop of its own (one answered dialog a session, see CMakeLists.txt).
TEST(PortalCapture, ACancelledQuestionHasItsOwnText) {
    expect_refusal("cancel", platform::CaptureErrorKind::dismissed, CaptureFailure::dismissed,
                   "You cancelled your desktop's screen-sharing question. Press Allow to be asked "
                   "again, then choose Share.");
}

TEST(PortalCapture, SharingWithoutInputHasItsOwnText) {
    expect_refusal(
        "share-view-only", platform::CaptureErrorKind::no_remote_input,
        CaptureFailure::no_remote_input,
        "Your desktop shared the screen without remote control. Press Allow, then switch "
        "on remote interaction in your desktop's question before you choose Share.");
}

// Stopping while the desktop still asks withdraws its question, even while something waits for
// the answer (the preflight's display query holds the session while it waits): the wait ends and
// the dialog goes.
TEST(PortalCapture, EndingTheSharingWithdrawsTheDesktopsOpenQuestion) {
    using Displays = Result<std::vector<platform::CaptureDisplay>, platform::CaptureError>;
    const auto desktop = platform::make_desktop();
    std::shared_ptr<platform::ScreenCapture> capture = desktop->capture();
    PipedChildProcess seen({support_dir + "/portal-dialog", "seen"});
    capture->request_sharing();
    auto answered = std::make_shared<std::promise<Displays>>();
    std::future<Displays> displays = answered->get_future();
    std::thread waiter([capture, answered] { answered->set_value(capture->displays()); });
    ASSERT_EQ(seen.wait(), 0) << "the desktop's dialog never showed";

    capture->end_sharing();
    if (displays.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        waiter.detach();  // it holds what it uses
        FAIL() << "the display query still waits for the withdrawn question";
    }
    waiter.join();
    auto result = displays.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, platform::CaptureErrorKind::failed) << result.error().detail;
    PipedChildProcess gone({support_dir + "/portal-dialog", "gone", "--timeout", "20"});
    EXPECT_EQ(gone.wait(), 0) << "the desktop's dialog stayed";
}

// BGRA bytes near (b, g, r), opaque.
bool shows(const BgraImage& image, std::uint32_t x, std::uint32_t y, int b, int g, int r) {
    const std::uint8_t* p = image.pixels + y * image.stride_bytes + x * 4;
    return std::abs(p[0] - b) <= 8 && std::abs(p[1] - g) <= 8 && std::abs(p[2] - r) <= 8 &&
           p[3] == 0xFF;
}

TEST(PortalCapture, TheSharedMonitorArrivesThroughPipeWireAtTheStreamSize) {
    PipedChildProcess client({support_dir + "/wayland-test-client", "20c040"});
    ASSERT_EQ(client.read_line(), "ready");

    const auto desktop = platform::make_desktop();
    auto capture = desktop->capture();
    auto granted = ask_desktop(*capture, "share");
    ASSERT_TRUE(granted) << granted.error().detail;

    auto selection = select_capture_display(*capture);
    ASSERT_TRUE(selection) << failure_name(selection.error());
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

// The stream's encoder as the capture loop sees it: notes whether each picture shows the test
// client's first or second colour.
class ColourNotingEncoder final : public VideoEncoder {
public:
    explicit ColourNotingEncoder(std::shared_ptr<fakes::Journal> journal)
        : journal_(std::move(journal)) {}

    Result<EncodedAccessUnit, std::string> encode(const BgraImage& image, std::int64_t,
                                                  std::int32_t) override {
        const std::uint32_t x = image.width / 2;
        const std::uint32_t y = image.height / 2;
        journal_->add(shows(image, x, y, 0x40, 0xC0, 0x20)   ? "green"
                      : shows(image, x, y, 0xA0, 0x30, 0xD0) ? "purple"
                                                             : "other");
        EncodedAccessUnit unit;
        unit.data.push_back(0);
        return unit;
    }
    void force_key_frame() override {}
    void set_target_bitrate(std::uint32_t) override {}
    bool picture_fits(std::int64_t, bool) const override { return true; }

private:
    std::shared_ptr<fakes::Journal> journal_;
};

// PipeWire sends a picture only when the screen changes: the capture loop then sends nothing
// while the screen stands still, and the change's picture as soon as it comes.
TEST(PortalCapture, AStillScreenSendsNothingAndAChangeComesAtOnce) {
    PipedChildProcess client({support_dir + "/wayland-test-client", "20c040"});
    ASSERT_EQ(client.read_line(), "ready");
    const auto desktop = platform::make_desktop();
    auto capture = desktop->capture();
    auto granted = ask_desktop(*capture, "share");
    ASSERT_TRUE(granted) << granted.error().detail;
    auto selection = select_capture_display(*capture);
    ASSERT_TRUE(selection) << failure_name(selection.error());

    auto journal = std::make_shared<fakes::Journal>();
    auto publisher = std::make_shared<fakes::FakeFrameSink>(journal);
    auto loop =
        CaptureLoop::start(publisher, capture->screenshot_source(selection->display, 640, 360), 640,
                           360, [journal](std::uint32_t, std::uint32_t, std::uint32_t) {
                               return Result<std::unique_ptr<VideoEncoder>, std::string>(
                                   std::make_unique<ColourNotingEncoder>(journal));
                           });
    ASSERT_TRUE(loop);
    const auto sends = [](const std::vector<std::string>& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const std::string& e) { return e.starts_with("send"); });
    };
    // The client's colour comes first (after what is left of the dialog's fading out); then the
    // screen stands still. Without waiting for changes the loop would send 20 pictures a second.
    ASSERT_TRUE(journal->wait_until(
        [](const auto& events) {
            return std::find(events.begin(), events.end(), "green") != events.end();
        },
        std::chrono::seconds(10)));
    bool still = false;
    for (int window = 0; window < 10 && !still; ++window) {
        const auto before = sends(journal->events());
        still = !journal->wait_until([&](const auto& events) { return sends(events) > before; },
                                     std::chrono::milliseconds(1500));
    }
    ASSERT_TRUE(still) << "the loop kept sending pictures of a still screen";

    const auto before = journal->events().size();
    ASSERT_TRUE(client.write_line("colour d030a0"));
    EXPECT_TRUE(journal->wait_until(
        [&](const auto& events) {
            return events.size() > before &&
                   std::find(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(),
                             "purple") != events.end();
        },
        std::chrono::seconds(5)))
        << "the change of colour was not sent";
}

// Run with gnome-session-run --without-portal only.
TEST(PortalMissing, TheDesktopWithoutAPortalHasItsOwnText) {
    const auto desktop = platform::make_desktop();
    auto capture = desktop->capture();
    capture->request_sharing();
    auto granted = capture->await_sharing({});
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error().kind, platform::CaptureErrorKind::no_portal)
        << granted.error().detail;
    auto selection = select_capture_display(*capture);
    ASSERT_FALSE(selection);
    EXPECT_EQ(selection.error(), CaptureFailure::no_portal);
    EXPECT_EQ(error(error_code(selection.error())).message,
              "Your desktop offers Tellura no screen sharing: its desktop portal "
              "(xdg-desktop-portal) is missing. Install it, then try again.");
    auto preflight = native_capture_preflight(*capture);
    ASSERT_FALSE(preflight);
    EXPECT_EQ(preflight.error(), CaptureFailure::no_portal);
    capture->end_sharing();
}

}  // namespace
}  // namespace tellura
