// Scripted stand-ins for the capture service and the parts around the capture loop. Every fake
// writes what happens to it into one shared `Journal`, so tests can assert the order of events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "native_stream/encoder.h"
#include "native_stream/frame_sink.h"
#include "platform/capture.h"

namespace tellura::fakes {

// An ordered record of events, written from any thread.
class Journal {
public:
    void add(std::string event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            times_.push_back(std::chrono::steady_clock::now());
        }
        changed_.notify_all();
    }
    // When each event was recorded, in the same order.
    std::vector<std::chrono::steady_clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count(const std::string& event) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_) n += e == event ? 1 : 0;
        return n;
    }
    // Blocks until `done(events)` holds.
    void wait_until(const std::function<bool(const std::vector<std::string>&)>& done) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done(events_); });
    }
    // The same, for at most `bound`; whether `done` held.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                    std::chrono::milliseconds bound) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return done(events_); });
    }
    // Blocks until `event` has been recorded `times` times.
    void wait_for(const std::string& event, std::size_t times = 1) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            std::size_t n = 0;
            for (const auto& e : events_) n += e == event ? 1 : 0;
            return n >= times;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;                           // guarded by mutex_
    std::vector<std::chrono::steady_clock::time_point> times_;  // guarded by mutex_
};

// Pictures of a fixed grey; fails the calls listed in `failing`; the call numbered `block_at`
// waits until the journal holds "shutdown". With `still` set, each wait for a change is noted
// as "waiting" and lasts until its deadline or interrupt ("woken"), never reporting a change;
// but the first `changes` waits report one at once ("changed"), and then `timed_changes` more
// come `change_interval` apart, the first that long after the first wait, each ending the wait
// it falls in ("changed"). `last_wait_unbounded` tells whether the latest wait had no deadline.
class FakeScreenshotSource final : public platform::ScreenshotSource {
public:
    FakeScreenshotSource(std::shared_ptr<Journal> journal, std::uint32_t width = 64,
                         std::uint32_t height = 48)
        : journal_(std::move(journal)), width_(width), height_(height),
          pixels_(std::size_t{width} * height * 4, 0x80) {}
    ~FakeScreenshotSource() override { journal_->add("source destroyed"); }

    std::set<std::uint64_t> failing;
    std::uint64_t block_at = UINT64_MAX;
    bool still = false;
    std::uint64_t changes = 0;
    std::uint64_t timed_changes = 0;
    std::chrono::milliseconds change_interval{0};

    platform::DisplayChange wait_for_change(std::chrono::steady_clock::time_point deadline,
                                            const std::stop_token& interrupt) override {
        if (!still) return platform::DisplayChange::maybe_changed;
        if (changes > 0) {
            --changes;
            journal_->add("changed");
            return platform::DisplayChange::maybe_changed;
        }
        if (timed_changes > 0) {
            if (!next_change_) next_change_ = std::chrono::steady_clock::now() + change_interval;
            if (*next_change_ <= deadline) {
                std::mutex mutex;
                std::condition_variable_any never;
                std::unique_lock lock(mutex);
                never.wait_until(lock, interrupt, *next_change_, [] { return false; });
                if (interrupt.stop_requested()) return platform::DisplayChange::unchanged;
                --timed_changes;
                *next_change_ += change_interval;
                journal_->add("changed");
                return platform::DisplayChange::maybe_changed;
            }
        }
        {
            const std::lock_guard lock(deadline_mutex_);
            last_deadline_ = deadline;
        }
        journal_->add("waiting");
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait_until(lock, interrupt, deadline, [] { return false; });
        journal_->add("woken");
        return platform::DisplayChange::unchanged;
    }

    bool last_wait_unbounded() const {
        const std::lock_guard lock(deadline_mutex_);
        return last_deadline_ == std::chrono::steady_clock::time_point::max();
    }

    Result<BgraImage, platform::CaptureError> capture() override {
        const std::uint64_t call = calls_++;
        journal_->add("capture");
        if (call == block_at) journal_->wait_for("shutdown");
        if (failing.contains(call)) {
            return fail(platform::CaptureError{platform::CaptureErrorKind::failed, "scripted"});
        }
        return BgraImage{pixels_.data(), width_ * 4, width_, height_};
    }

private:
    std::shared_ptr<Journal> journal_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<std::uint8_t> pixels_;
    std::uint64_t calls_ = 0;
    std::optional<std::chrono::steady_clock::time_point> next_change_;  // of the timed ones
    mutable std::mutex deadline_mutex_;
    std::chrono::steady_clock::time_point last_deadline_{};  // guarded by deadline_mutex_
};

// Encodes each frame as one byte holding its index; fails the indices in `failing`. A picture
// at an index in `no_room` does not fit ("no room N", "no room N for a key frame" when the loop
// is about to force one); target rates are noted ("target N"). Each encoded picture can be
// refined `refinements` times ("refine N": one byte holding N, marked as a refinement); the
// first `refinements_without_room` questions for room say no ("no refinement room N"). With
// `set_repeats(true)` it repeats pictures ("repeat N": one byte holding N).
class FakeEncoder final : public VideoEncoder {
public:
    FakeEncoder(std::shared_ptr<Journal> journal, std::set<std::int64_t> failing,
                std::set<std::int64_t> no_room = {}, int refinements = 0,
                int refinements_without_room = 0)
        : journal_(std::move(journal)), failing_(std::move(failing)), no_room_(std::move(no_room)),
          refinements_(refinements), refinements_without_room_(refinements_without_room) {}

    Result<EncodedAccessUnit, std::string> encode(const BgraImage&, std::int64_t frame_index,
                                                  std::int32_t fps) override {
        journal_->add("encode " + std::to_string(frame_index) + " at " + std::to_string(fps));
        if (failing_.contains(frame_index)) return fail(std::string("scripted"));
        pending_refinements_ = refinements_;
        EncodedAccessUnit unit;
        unit.data.push_back(static_cast<std::uint8_t>(frame_index));
        return unit;
    }

    void force_key_frame() override { journal_->add("key frame"); }

    void set_target_bitrate(std::uint32_t bitrate_bps) override {
        journal_->add("target " + std::to_string(bitrate_bps));
    }
    bool picture_fits(std::int64_t frame_index, bool key_frame) const override {
        if (!no_room_.contains(frame_index)) return true;
        journal_->add("no room " + std::to_string(frame_index) +
                      (key_frame ? " for a key frame" : ""));
        return false;
    }

    bool refinement_pending() const override { return pending_refinements_ > 0; }
    bool refinement_fits(std::int64_t frame_index) const override {
        if (refinements_without_room_ == 0) return true;
        --refinements_without_room_;
        journal_->add("no refinement room " + std::to_string(frame_index));
        return false;
    }
    Result<EncodedAccessUnit, std::string> refine(std::int64_t frame_index, std::int32_t) override {
        journal_->add("refine " + std::to_string(frame_index));
        if (pending_refinements_ == 0)
            return fail(std::string("screen encoder: nothing to refine"));
        --pending_refinements_;
        EncodedAccessUnit unit;
        unit.data.push_back(static_cast<std::uint8_t>(frame_index));
        unit.refinement = true;
        return unit;
    }

    bool repeat_available() const override { return repeats_; }
    Result<EncodedAccessUnit, std::string> repeat(std::int64_t frame_index, std::int32_t) override {
        journal_->add("repeat " + std::to_string(frame_index));
        EncodedAccessUnit unit;
        unit.data.push_back(static_cast<std::uint8_t>(frame_index));
        unit.repeat = true;
        return unit;
    }
    // Whether `repeat` is available; false from the start.
    void set_repeats(bool repeats) { repeats_ = repeats; }

private:
    std::shared_ptr<Journal> journal_;
    std::set<std::int64_t> failing_;
    std::set<std::int64_t> no_room_;
    int refinements_;
    mutable int refinements_without_room_;  // the capture thread's only
    bool repeats_ = false;
    int pending_refinements_ = 0;
};

class FakeFrameSink final : public FrameSink {
public:
    explicit FakeFrameSink(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

    KeyFrameRequests requests;
    KeyFrameRequests* key_frame_requests() noexcept override { return &requests; }
    std::atomic<std::uint32_t> target{0};
    std::uint32_t target_bitrate_bps() const noexcept override { return target.load(); }

    void send(EncodedAccessUnit unit) override {
        journal_->add("send " + (unit.data.size() == 1 ? std::to_string(unit.data[0])
                                                       : std::to_string(unit.data.size()) + "B"));
        std::lock_guard lock(mutex_);
        units_.push_back(std::move(unit));
    }
    void fire_shutdown() noexcept override { journal_->add("shutdown"); }

    std::vector<EncodedAccessUnit> units() const {
        std::lock_guard lock(mutex_);
        return units_;
    }

private:
    std::shared_ptr<Journal> journal_;
    mutable std::mutex mutex_;
    std::vector<EncodedAccessUnit> units_;  // guarded by mutex_
};

// A capture service with scripted answers, for the preflight and display selection.
class FakeScreenCapture final : public platform::ScreenCapture {
public:
    Result<std::vector<platform::CaptureDisplay>, platform::CaptureError> display_list =
        std::vector<platform::CaptureDisplay>{};
    std::optional<platform::CaptureError> test_start_error;
    std::uint64_t test_frames = 0;  // delivered by each test capture before it is stopped
    std::vector<std::string> calls;

    Result<std::vector<platform::CaptureDisplay>, platform::CaptureError> displays() override {
        calls.push_back("displays");
        return display_list;
    }
    std::unique_ptr<platform::ScreenshotSource> screenshot_source(const platform::CaptureDisplay&,
                                                                  std::uint32_t,
                                                                  std::uint32_t) override {
        return nullptr;
    }
    Result<std::unique_ptr<platform::TestCapture>, platform::CaptureError> start_test_capture(
        const platform::CaptureDisplay& display, std::uint32_t width, std::uint32_t height,
        std::shared_ptr<std::atomic<std::uint64_t>> frames) override {
        calls.push_back("start " + std::to_string(display.id) + " " + std::to_string(width) + "x" +
                        std::to_string(height));
        if (test_start_error) return fail(*test_start_error);
        frames->fetch_add(test_frames);
        return std::unique_ptr<platform::TestCapture>(std::make_unique<Test>(&calls));
    }

private:
    class Test final : public platform::TestCapture {
    public:
        explicit Test(std::vector<std::string>* calls) : calls_(calls) {}
        void stop() noexcept override { calls_->push_back("stop"); }

    private:
        std::vector<std::string>* calls_;
    };
};

}  // namespace tellura::fakes
