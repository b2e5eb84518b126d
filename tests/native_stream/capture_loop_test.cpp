#include "native_stream/capture_loop.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "fakes/fake_capture.h"

namespace tellura {
namespace {

using fakes::FakeEncoder;
using fakes::FakeFrameSink;
using fakes::FakeScreenshotSource;
using fakes::Journal;
using Events = std::vector<std::string>;

struct Loop {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<FakeFrameSink> sink = std::make_shared<FakeFrameSink>(journal);
    std::unique_ptr<FakeScreenshotSource> source = std::make_unique<FakeScreenshotSource>(journal);
    FakeScreenshotSource* source_view = source.get();  // valid until the loop is destroyed
    std::set<std::int64_t> failing_encodes;
    std::set<std::int64_t> no_room;
    int refinements = 0;
    int refinements_without_room = 0;
    bool repeats = false;

    // The default factory gives fake encoders that fail `failing_encodes`, have no room for the
    // pictures at `no_room`, and refine each picture `refinements` times.
    std::unique_ptr<CaptureLoop> start(EncoderFactory factory = {}) {
        if (!factory) {
            factory = [journal = journal, failing = failing_encodes, no_room = no_room,
                       refinements = refinements, without_room = refinements_without_room,
                       repeats = repeats](
                          std::uint32_t w, std::uint32_t h,
                          std::uint32_t fps) -> Result<std::unique_ptr<VideoEncoder>, std::string> {
                journal->add("encoder " + std::to_string(w) + "x" + std::to_string(h) + " at " +
                             std::to_string(fps));
                auto encoder = std::make_unique<FakeEncoder>(journal, failing, no_room, refinements,
                                                             without_room);
                encoder->set_repeats(repeats);
                return std::unique_ptr<VideoEncoder>(std::move(encoder));
            };
        }
        auto stream = CaptureLoop::start(sink, std::move(source), 64, 48, std::move(factory));
        if (!stream) return nullptr;
        return std::make_unique<CaptureLoop>(std::move(stream).value());
    }
};

TEST(CaptureLoop, StopDuringAnIterationEndsAfterItWithNoFurtherScreenshot) {
    Loop loop;
    loop.source->block_at = 2;  // the third screenshot completes only once shutdown has fired
    {
        auto stream = loop.start();
        ASSERT_TRUE(stream);
        loop.journal->wait_for("capture", 3);
    }
    EXPECT_EQ(loop.journal->events(),
              (Events{"encoder 64x48 at 20", "capture", "encode 0 at 20", "send 0", "capture",
                      "encode 1 at 20", "send 1", "capture", "shutdown", "encode 2 at 20", "send 2",
                      "source destroyed"}));
}

TEST(CaptureLoop, StopBeforeTheFirstIterationTakesNoScreenshot) {
    Loop loop;
    auto stream = loop.start([journal = loop.journal](std::uint32_t, std::uint32_t, std::uint32_t)
                                 -> Result<std::unique_ptr<VideoEncoder>, std::string> {
        journal->wait_for("shutdown");  // stop is stored before shutdown fires
        return std::unique_ptr<VideoEncoder>(
            std::make_unique<FakeEncoder>(journal, std::set<std::int64_t>{}));
    });
    ASSERT_TRUE(stream);
    stream.reset();
    EXPECT_EQ(loop.journal->events(), (Events{"shutdown", "source destroyed"}));
}

TEST(CaptureLoop, EncoderFailureEndsTheThread) {
    Loop loop;
    auto stream =
        loop.start([](std::uint32_t, std::uint32_t,
                      std::uint32_t) -> Result<std::unique_ptr<VideoEncoder>, std::string> {
            return fail(std::string("hardware H.264 encoder: scripted"));
        });
    ASSERT_TRUE(stream);
    // The thread ends while the stream is still in place, before anyone asks it to stop.
    loop.journal->wait_for("source destroyed");
    stream.reset();
    EXPECT_EQ(loop.journal->events(), (Events{"source destroyed", "shutdown"}));
    EXPECT_EQ(loop.sink.use_count(), 1);
}

TEST(CaptureLoop, FailedScreenshotsAndEncodesAreSkippedButCounted) {
    Loop loop;
    loop.source->failing = {0, 1, 2};
    loop.source->block_at = 6;
    loop.failing_encodes = {4};
    {
        auto stream = loop.start();
        ASSERT_TRUE(stream);
        loop.journal->wait_for("capture", 7);
    }
    EXPECT_EQ(
        loop.journal->events(),
        (Events{"encoder 64x48 at 20", "capture", "capture", "capture", "capture", "encode 3 at 20",
                "send 3", "capture", "encode 4 at 20", "capture", "encode 5 at 20", "send 5",
                "capture", "shutdown", "encode 6 at 20", "send 6", "source destroyed"}));
}

TEST(CaptureLoop, DefaultEncoderProducesH264ForTheSink) {
    Loop loop;
    {
        auto stream = CaptureLoop::start(loop.sink, std::move(loop.source), 64, 48);
        ASSERT_TRUE(stream.ok());
        loop.journal->wait_for("capture", 3);
    }
    const auto units = loop.sink->units();
    ASSERT_GE(units.size(), 2u);
    EXPECT_TRUE(units[0].send_parameter_sets);
    EXPECT_TRUE(units[0].sps.has_value());
    EXPECT_FALSE(units[0].data.empty());
}

// The events recorded from `from` on.
Events after(const Journal& journal, std::size_t from) {
    Events all = journal.events();
    return Events(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

// Blocks until `sends` frames have been sent and the loop waits for a change again.
void wait_until_still_after(const Journal& journal, std::size_t sends) {
    journal.wait_until([&](const Events& events) {
        const auto sent = std::count_if(events.begin(), events.end(),
                                        [](const std::string& e) { return e.starts_with("send"); });
        return static_cast<std::size_t>(sent) >= sends && events.back() == "waiting";
    });
}

TEST(CaptureLoop, KeyFrameRequestsWakeAStillLoopAndAreServedAtMostTwiceASecond) {
    Loop loop;
    loop.source->still = true;
    auto stream = loop.start();
    ASSERT_TRUE(stream);
    Journal& journal = *loop.journal;
    journal.wait_for("waiting");
    // Still: one picture, then a wait that nothing ends.
    EXPECT_EQ(journal.events(),
              (Events{"encoder 64x48 at 20", "capture", "encode 0 at 20", "send 0", "waiting"}));

    // A request ends the wait, and the very next picture is a key frame.
    std::size_t mark = journal.events().size();
    loop.sink->requests.request();
    wait_until_still_after(journal, 2);
    const Events first = after(journal, mark);
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first[0], "woken");
    EXPECT_EQ(first[1], "capture");
    EXPECT_EQ(first[2], "key frame");
    EXPECT_TRUE(first[3].starts_with("encode ")) << first[3];
    EXPECT_EQ(first[5], "waiting");

    // Three more requests at once: one key frame, given 500 ms after the first.
    mark = journal.events().size();
    for (int i = 0; i < 3; ++i) loop.sink->requests.request();
    wait_until_still_after(journal, 3);
    const Events second = after(journal, mark);
    EXPECT_EQ(journal.count("key frame"), 2u);
    EXPECT_EQ(std::count(second.begin(), second.end(), "capture"), 1);
    const auto times = journal.times();
    const Events all = journal.events();
    std::vector<std::chrono::steady_clock::time_point> keys;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == "key frame") keys.push_back(times[i]);
    }
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_GE(keys[1] - keys[0], std::chrono::milliseconds(500));
    EXPECT_FALSE(loop.sink->requests.pending());
}

// Idle frame periods count in the frame index: presentation times keep the still period.
TEST(CaptureLoop, FrameIndicesCountTheStillPeriods) {
    Loop loop;
    loop.source->still = true;
    auto stream = loop.start();
    ASSERT_TRUE(stream);
    loop.journal->wait_for("waiting");
    loop.sink->requests.request();
    wait_until_still_after(*loop.journal, 2);
    // The request came at once; a second one has to wait 500 ms: ten frame periods at least.
    loop.sink->requests.request();
    wait_until_still_after(*loop.journal, 3);
    const auto units = loop.sink->units();
    ASSERT_EQ(units.size(), 3u);
    ASSERT_TRUE(units[1].captured_at && units[2].captured_at);
    EXPECT_GE(*units[2].captured_at - *units[1].captured_at, std::chrono::milliseconds(500));
    const Events all = loop.journal->events();
    std::vector<int> indices;
    for (const auto& e : all) {
        if (e.starts_with("encode ")) indices.push_back(std::stoi(e.substr(7)));
    }
    ASSERT_EQ(indices.size(), 3u);
    EXPECT_EQ(indices[0], 0);
    EXPECT_GE(indices[2] - indices[1], 10);
}

TEST(CaptureLoop, TheSinksTargetRateReachesTheEncoderWhenItChanges) {
    Loop loop;
    loop.sink->target = 300000;
    auto stream = loop.start();
    ASSERT_TRUE(stream);
    Journal& journal = *loop.journal;
    journal.wait_for("send 2");
    loop.sink->target = 200000;
    journal.wait_for("target 200000");
    const std::size_t mark = journal.events().size();
    journal.wait_until([&](const Events& events) {
        return std::any_of(events.begin() + static_cast<std::ptrdiff_t>(mark), events.end(),
                           [](const std::string& e) { return e.starts_with("send"); });
    });
    loop.sink->target = 0;  // nothing known any more: the encoder's own rate
    journal.wait_for("target 0");
    stream.reset();
    const Events all = journal.events();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ((Events{all[0], all[1], all[2]}),
              (Events{"encoder 64x48 at 20", "target 300000", "capture"}));
    // Told once per change, always before a picture.
    EXPECT_EQ(journal.count("target 300000"), 1u);
    EXPECT_EQ(journal.count("target 200000"), 1u);
    const auto told = std::find(all.begin(), all.end(), "target 200000");
    ASSERT_NE(told + 1, all.end());
    EXPECT_EQ(*(told + 1), "capture");
}

TEST(CaptureLoop, APictureWithoutRoomIsNeitherCapturedNorSentButItsPeriodCounts) {
    Loop loop;
    loop.no_room = {1, 2};
    loop.source->block_at = 2;
    {
        auto stream = loop.start();
        ASSERT_TRUE(stream);
        loop.journal->wait_for("capture", 3);
    }
    EXPECT_EQ(loop.journal->events(),
              (Events{"encoder 64x48 at 20", "capture", "encode 0 at 20", "send 0", "no room 1",
                      "no room 2", "capture", "encode 3 at 20", "send 3", "capture", "shutdown",
                      "encode 4 at 20", "send 4", "source destroyed"}));
}

// The screen changes once and then stands still; the change's picture has no room for more than
// two seconds. It is sent once there is room although nothing changes any more, and it is no key
// frame: skipped periods are no still screen.
TEST(CaptureLoop, AChangeWhosePictureWasSkippedIsSentOnceThereIsRoom) {
    Loop loop;
    loop.source->still = true;
    loop.source->changes = 1;
    for (std::int64_t i = 1; i <= 45; ++i) loop.no_room.insert(i);
    auto stream = loop.start();
    ASSERT_TRUE(stream);
    wait_until_still_after(*loop.journal, 2);
    const Events all = loop.journal->events();
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ((Events{all[0], all[1], all[2], all[3], all[4]}),
              (Events{"encoder 64x48 at 20", "capture", "encode 0 at 20", "send 0", "changed"}));
    const Events last(all.end() - 5, all.end());
    EXPECT_TRUE(last[0].starts_with("no room ")) << last[0];
    EXPECT_EQ(last[1], "capture");
    ASSERT_TRUE(last[2].starts_with("encode ")) << last[2];
    EXPECT_GE(std::stoi(last[2].substr(7)), 46) << "counted after the skipped periods";
    EXPECT_EQ(last[4], "waiting");
    EXPECT_EQ(loop.journal->count("key frame"), 0u);
    EXPECT_EQ(loop.journal->count("capture"), 2u);
    EXPECT_EQ(loop.journal->count("waiting"), 1u) << "no wait for a change while skipping";
}

// A requested key frame waits for a period with room (the encoder is told it is coming, so that
// it can judge its size), and is then given.
TEST(CaptureLoop, ARequestedKeyFrameWaitsForRoomAndIsThenGiven) {
    Loop loop;
    loop.source->still = true;
    for (std::int64_t i = 1; i <= 10; ++i) loop.no_room.insert(i);
    auto stream = loop.start();
    ASSERT_TRUE(stream);
    Journal& journal = *loop.journal;
    journal.wait_for("waiting");
    loop.sink->requests.request();
    wait_until_still_after(journal, 2);
    const Events all = journal.events();
    auto it = std::find(all.begin(), all.end(), "woken");
    ASSERT_NE(it, all.end());
    ++it;
    ASSERT_NE(it, all.end());
    EXPECT_TRUE(it->starts_with("no room ") && it->ends_with(" for a key frame")) << *it;
    while (it != all.end() && it->starts_with("no room ")) {
        EXPECT_TRUE(it->ends_with(" for a key frame")) << *it;
        ++it;
    }
    const Events rest(it, all.end());
    ASSERT_EQ(rest.size(), 5u);
    EXPECT_EQ(rest[0], "capture");
    EXPECT_EQ(rest[1], "key frame");
    EXPECT_TRUE(rest[2].starts_with("encode ")) << rest[2];
    EXPECT_EQ(rest[4], "waiting");
    EXPECT_FALSE(loop.sink->requests.pending());
}

// The frame index of each event that starts with `prefix` ("refine ", "encode ").
std::vector<int> indices_of(const Events& events, const std::string& prefix) {
    std::vector<int> indices;
    for (const auto& e : events) {
        if (e.starts_with(prefix)) indices.push_back(std::stoi(e.substr(prefix.size())));
    }
    return indices;
}

// Blocks until `sends` units have been sent and the loop waits with no deadline: the encoder
// has nothing more to refine.
void wait_until_idle_after(const Loop& loop, std::size_t sends) {
    wait_until_still_after(*loop.journal, sends);
    loop.journal->wait_until([&](const Events& events) {
        return events.back() == "waiting" && loop.source_view->last_wait_unbounded();
    });
}

// A still screen's picture is sharpened from the wait itself: the screen is not read again, the
// first refinement comes 150 ms after the picture (three frame periods), the next one period
// later, and once the encoder has nothing more to refine the loop waits for a change with no
// deadline.
TEST(CaptureLoop, RefinementsFollowAStillScreenWithoutAScreenshotUntilThereAreNoMore) {
    Loop loop;
    loop.source->still = true;
    loop.refinements = 2;
    auto stream = loop.start();
    ASSERT_TRUE(stream);
    wait_until_idle_after(loop, 3);
    const Events all = loop.journal->events();
    ASSERT_EQ(all.size(), 13u) << ::testing::PrintToString(all);
    EXPECT_EQ((Events(all.begin(), all.begin() + 5)),
              (Events{"encoder 64x48 at 20", "capture", "encode 0 at 20", "send 0", "waiting"}));
    EXPECT_EQ(all[5], "woken");
    EXPECT_TRUE(all[6].starts_with("refine ")) << all[6];
    EXPECT_EQ(all[7], "send " + all[6].substr(7));
    EXPECT_EQ((Events{all[8], all[9]}), (Events{"waiting", "woken"}));
    EXPECT_TRUE(all[10].starts_with("refine ")) << all[10];
    EXPECT_EQ(all[11], "send " + all[10].substr(7));
    EXPECT_EQ(all[12], "waiting");
    const std::vector<int> refined = indices_of(all, "refine ");
    ASSERT_EQ(refined.size(), 2u);
    EXPECT_GE(refined[0], 3) << "150 ms after the picture at 0";
    EXPECT_GT(refined[1], refined[0]);

    const auto units = loop.sink->units();
    ASSERT_EQ(units.size(), 3u);
    EXPECT_FALSE(units[0].refinement);
    EXPECT_TRUE(units[1].refinement && units[2].refinement);
    ASSERT_TRUE(units[1].captured_at && units[2].captured_at && units[0].captured_at);
    EXPECT_GE(*units[1].captured_at - *units[0].captured_at, std::chrono::milliseconds(150));
    EXPECT_EQ(loop.journal->count("capture"), 1u);
}

// A change ends the wait for a refinement: it is captured in the next frame period and encoded
// as any picture, and the refinements that follow are the new picture's.
TEST(CaptureLoop, AChangeDuringTheRefinementWaitIsCapturedAtOnce) {
    Loop loop;
    loop.source->still = true;
    loop.source->changes = 1;
    loop.refinements = 1;
    auto stream = loop.start();
    ASSERT_TRUE(stream);
    wait_until_idle_after(loop, 3);
    const Events all = loop.journal->events();
    ASSERT_EQ(all.size(), 13u) << ::testing::PrintToString(all);
    EXPECT_EQ((Events(all.begin(), all.begin() + 8)),
              (Events{"encoder 64x48 at 20", "capture", "encode 0 at 20", "send 0", "changed",
                      "capture", "encode 1 at 20", "send 1"}));
    EXPECT_EQ((Events{all[8], all[9]}), (Events{"waiting", "woken"}));
    EXPECT_TRUE(all[10].starts_with("refine ")) << all[10];
    EXPECT_EQ(all[11], "send " + all[10].substr(7));
    EXPECT_GE(std::stoi(all[10].substr(7)), 4);
    EXPECT_EQ(all[12], "waiting");
    EXPECT_EQ(loop.journal->count("key frame"), 0u);
}

// A terminal printing a line every 200 ms: a refinement between two lines would re-encode a
// picture about to change, so none comes once the rhythm is known (from the third picture on:
// the first two, with fewer than two intervals before them, are refined as isolated changes);
// the last line's picture is refined once the screen has stood still for longer than the
// interval.
TEST(CaptureLoop, ChangesInARhythmAreRefinedOnlyOnceTheRhythmStops) {
    Loop loop;
    loop.source->still = true;
    loop.source->timed_changes = 5;
    loop.source->change_interval = std::chrono::milliseconds(200);
    loop.refinements = 1;
    auto stream = loop.start();
    ASSERT_TRUE(stream);
    wait_until_idle_after(loop, 9);
    const Events all = loop.journal->events();
    const std::vector<int> encoded = indices_of(all, "encode ");
    const std::vector<int> refined = indices_of(all, "refine ");
    ASSERT_EQ(encoded.size(), 6u) << ::testing::PrintToString(all);
    ASSERT_EQ(refined.size(), 3u) << ::testing::PrintToString(all);
    EXPECT_LT(refined[1], encoded[2]);
    EXPECT_GT(refined[2], encoded.back()) << "refined between two changes of the rhythm";
    EXPECT_EQ(loop.journal->count("capture"), 6u);

    const auto units = loop.sink->units();
    ASSERT_EQ(units.size(), 9u);
    const auto& last = units[7];
    const auto& before_last = units[6];
    const auto& refinement = units[8];
    ASSERT_TRUE(last.captured_at && before_last.captured_at && refinement.captured_at);
    EXPECT_FALSE(last.refinement || before_last.refinement);
    EXPECT_TRUE(refinement.refinement);
    EXPECT_GT(*refinement.captured_at - *last.captured_at,
              *last.captured_at - *before_last.captured_at)
        << "refined before a change at the same interval would have come";
}

// Without room for a refinement, the loop asks again one frame period later, and reads nothing
// from the screen meanwhile.
TEST(CaptureLoop, ARefinementWithoutRoomIsRetriedWithoutCapturing) {
    Loop loop;
    loop.source->still = true;
    loop.refinements = 1;
    loop.refinements_without_room = 3;
    auto stream = loop.start();
    ASSERT_TRUE(stream);
    wait_until_idle_after(loop, 2);
    const Events all = loop.journal->events();
    const std::vector<int> refused = indices_of(all, "no refinement room ");
    const std::vector<int> refined = indices_of(all, "refine ");
    ASSERT_EQ(refused.size(), 3u) << ::testing::PrintToString(all);
    ASSERT_EQ(refined.size(), 1u);
    EXPECT_GE(refused[0], 3);
    EXPECT_TRUE(std::is_sorted(refused.begin(), refused.end()));
    EXPECT_EQ(std::adjacent_find(refused.begin(), refused.end()), refused.end())
        << "each try in a frame period of its own";
    EXPECT_GT(refined[0], refused.back());
    EXPECT_EQ(loop.journal->count("capture"), 1u);
    EXPECT_EQ(loop.journal->count("send " + std::to_string(refined[0])), 1u);
    EXPECT_EQ(all.back(), "waiting");
}

// A key-frame request during the refinement wait is served with a screenshot, as always; the
// refinements then are the key frame's.
TEST(CaptureLoop, AKeyFrameRequestDuringTheRefinementWaitIsServedFromTheScreen) {
    Loop loop;
    loop.source->still = true;
    loop.refinements = 1;
    auto stream = loop.start();
    ASSERT_TRUE(stream);
    loop.journal->wait_for("waiting");
    loop.sink->requests.request();
    wait_until_idle_after(loop, 3);
    const Events all = loop.journal->events();
    const auto key = std::find(all.begin(), all.end(), "key frame");
    ASSERT_NE(key, all.end()) << ::testing::PrintToString(all);
    EXPECT_EQ(*(key - 1), "capture");
    EXPECT_EQ(loop.journal->count("capture"), 2u);
    // The key frame came before any refinement of the first picture could.
    EXPECT_EQ(std::find_if(all.begin(), key,
                           [](const std::string& e) { return e.starts_with("refine "); }),
              key);
    EXPECT_EQ(indices_of(all, "refine ").size(), 1u);
    EXPECT_FALSE(loop.sink->requests.pending());
}

// Once refined, a still screen's picture is repeated 2 s (40 frame periods) after the last
// picture sent, from the wait and without a screenshot, and the loop then waits for the next
// repeat: a receiver that hears nothing for a while asks for a key frame.
TEST(CaptureLoop, AStillScreenRepeatsItsPictureTwoSecondsAfterTheLast) {
    Loop loop;
    loop.source->still = true;
    loop.refinements = 1;
    loop.repeats = true;
    auto stream = loop.start();
    ASSERT_TRUE(stream);
    loop.journal->wait_until([](const Events& events) {
        return !indices_of(events, "repeat ").empty() && events.back() == "waiting";
    });
    const Events all = loop.journal->events();
    const std::vector<int> refined = indices_of(all, "refine ");
    const std::vector<int> repeated = indices_of(all, "repeat ");
    ASSERT_EQ(refined.size(), 1u) << ::testing::PrintToString(all);
    ASSERT_EQ(repeated.size(), 1u);
    EXPECT_NEAR(repeated[0] - refined[0], 40, 1);
    EXPECT_EQ(loop.journal->count("send " + std::to_string(repeated[0])), 1u);
    EXPECT_EQ(loop.journal->count("capture"), 1u);
    EXPECT_EQ(loop.journal->count("key frame"), 0u);
    EXPECT_FALSE(loop.source_view->last_wait_unbounded()) << "no deadline for the next repeat";
}

}  // namespace
}  // namespace tellura
