// Display selection, preflight and the capture loop on the real X11 capture (Xvfb).
#include <algorithm>
#include <chrono>
#include <iterator>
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
    for (const Case c : {Case{1920, 1080, {1920, 1080}}, Case{2560, 1440, {1920, 1080}},
                         Case{1024, 768, {1024, 768}}}) {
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

// Stands in for an encoder that refines: each new picture is followed by `refinements` more
// encodes of the same screenshot, as pictures that predict from the one before, marked as
// refinements. The screenshot stays valid meanwhile: the loop takes no other before a change.
class RefiningEncoder final : public VideoEncoder {
public:
    RefiningEncoder(std::unique_ptr<VideoEncoder> inner, int refinements)
        : inner_(std::move(inner)), refinements_(refinements) {}

    Result<EncodedAccessUnit, std::string> encode(const BgraImage& image, std::int64_t frame_index,
                                                  std::int32_t fps) override {
        auto unit = inner_->encode(image, frame_index, fps);
        last_ = image;
        pending_ = unit ? refinements_ : 0;
        return unit;
    }
    void force_key_frame() override { inner_->force_key_frame(); }
    void set_target_bitrate(std::uint32_t bitrate_bps) override {
        inner_->set_target_bitrate(bitrate_bps);
    }
    bool picture_fits(std::int64_t frame_index, bool key_frame) const override {
        return inner_->picture_fits(frame_index, key_frame);
    }
    bool refinement_pending() const override { return pending_ > 0; }
    bool refinement_fits(std::int64_t) const override { return true; }
    Result<EncodedAccessUnit, std::string> refine(std::int64_t frame_index,
                                                  std::int32_t fps) override {
        --pending_;
        auto unit = inner_->encode(last_, frame_index, fps);
        if (unit) unit->refinement = true;
        return unit;
    }

private:
    std::unique_ptr<VideoEncoder> inner_;
    int refinements_;
    BgraImage last_{};
    int pending_ = 0;
};

// The units that are neither refinements nor repeats.
std::vector<EncodedAccessUnit> pictures_of(const std::vector<EncodedAccessUnit>& units) {
    std::vector<EncodedAccessUnit> pictures;
    std::copy_if(units.begin(), units.end(), std::back_inserter(pictures),
                 [](const EncodedAccessUnit& u) { return !u.refinement && !u.repeat; });
    return pictures;
}

// A still screen is read once; what follows a picture is only the encoder's refinements of it
// (none with an encoder that does not refine), never a key frame, and then nothing until the
// screen changes but, with the product's encoder, a repeat of a few bytes 2 s after the last
// unit. The product's encoder refines each of these plain pictures once, straight to its finest
// quantiser.
TEST(CaptureOnX11, AStillScreenSendsOnlyRefinementsAndRepeatsUntilItChanges) {
    struct Case {
        int refinements;
        bool products_own;  // the product's encoder, else a stand-in with `refinements`
    };
    for (const auto [refinements, products_own] : {Case{0, false}, Case{2, false}, Case{1, true}}) {
        SCOPED_TRACE(::testing::Message() << refinements << " refinements a picture"
                                          << (products_own ? ", the product's encoder" : ""));
        Xvfb x(1920, 1080);
        ASSERT_EQ(x.run("xsetroot -solid '#3060a0'"), 0);
        tellura::testing::warp_pointer(x.display(), 1900, 1060);
        auto capture = platform::make_desktop(x.display())->capture();
        auto selection = select_capture_display(*capture);
        ASSERT_TRUE(selection.ok()) << failure_name(selection.error());
        auto journal = std::make_shared<fakes::Journal>();
        auto sink = std::make_shared<fakes::FakeFrameSink>(journal);
        // Once the loop waits with its refinements sent (with no deadline: none pending), a
        // second of stillness shows no capture and no unit.
        const auto still_for_a_second = [&](std::size_t pictures) {
            wait_until_still_after(*journal, pictures * (1 + refinements));
            const auto before = journal->events();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const auto after = journal->events();
            EXPECT_EQ(count_prefixed(after, "capture"), pictures);
            EXPECT_EQ(count_prefixed(after, "send"), count_prefixed(before, "send"));
            EXPECT_EQ(count_prefixed(after, "send"), pictures * (1 + refinements));
        };
        {
            auto stream = CaptureLoop::start(
                sink,
                std::make_unique<NotedWaits>(capture->screenshot_source(selection->display,
                                                                        selection->size.width,
                                                                        selection->size.height),
                                             journal),
                selection->size.width, selection->size.height,
                [refinements, products_own](std::uint32_t w, std::uint32_t h, std::uint32_t fps)
                    -> Result<std::unique_ptr<VideoEncoder>, std::string> {
                    auto inner = Encoder::create(w, h, fps);
                    if (!inner || products_own) return inner;
                    return std::unique_ptr<VideoEncoder>(
                        std::make_unique<RefiningEncoder>(std::move(inner).value(), refinements));
                });
            ASSERT_TRUE(stream.ok()) << stream.error();
            still_for_a_second(1);

            tellura::testing::fill_root_rect(x.display(), {100, 100, 120, 80, 0xa06030});
            // After more than 2 s of stillness the first picture is a key frame, refinements
            // or not.
            still_for_a_second(2);
            if (products_own) {
                // Its repeat, 2 s after the refinement.
                wait_until_still_after(*journal, 2 * (1 + refinements) + 1);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            }
            tellura::testing::warp_pointer(x.display(), 600, 400);  // the pointer is in the picture
            wait_until_still_after(*journal, 3 * (1 + refinements) + (products_own ? 1 : 0));
        }
        const auto units = sink->units();
        const auto pictures = pictures_of(units);
        ASSERT_EQ(pictures.size(), 3u);
        const auto repeats = static_cast<std::size_t>(std::count_if(
            units.begin(), units.end(), [](const EncodedAccessUnit& u) { return u.repeat; }));
        EXPECT_EQ(units.size(), pictures.size() * (1 + refinements) + repeats);
        EXPECT_EQ(repeats, products_own ? 1u : 0u);
        for (std::size_t i = 1; i < units.size(); ++i) {
            if (!units[i].repeat) continue;
            EXPECT_FALSE(units[i].send_parameter_sets);
            EXPECT_LT(units[i].data.size(), 100u);
            ASSERT_TRUE(units[i].captured_at && units[i - 1].captured_at);
            EXPECT_GE(*units[i].captured_at - *units[i - 1].captured_at, std::chrono::seconds(2));
        }
        EXPECT_TRUE(pictures[0].send_parameter_sets);
        EXPECT_TRUE(pictures[0].sps.has_value() && pictures[0].pps.has_value());
        EXPECT_FALSE(pictures[0].data.empty());
        EXPECT_FALSE(pictures[1].send_parameter_sets);
        EXPECT_TRUE(pictures[2].send_parameter_sets);
        for (const EncodedAccessUnit& unit : units) {
            if (!unit.refinement) continue;
            EXPECT_FALSE(unit.send_parameter_sets);
            EXPECT_TRUE(std::none_of(unit.nals.begin(), unit.nals.end(), [](const NalUnit& n) {
                return n.type == nal_type_idr;
            })) << "a refinement is no IDR picture";
        }
        // Presentation times follow the capture times, idle periods included.
        ASSERT_TRUE(pictures[1].captured_at && pictures[2].captured_at);
        EXPECT_GE(*pictures[2].captured_at - *pictures[1].captured_at,
                  std::chrono::milliseconds(2100));
    }
}

}  // namespace
}  // namespace tellura
