#include "native_stream/capture_loop.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "native_stream/precise_sleep.h"

namespace tellura {
namespace {

constexpr auto frame_interval = std::chrono::milliseconds(1000 / CaptureLoop::frame_rate);
// Requests for key frames are served at most this often: a receiver that keeps losing packets
// asks again and again, and each key frame costs ten frames' worth of the link.
constexpr auto requested_key_frame_interval = std::chrono::milliseconds(500);
// The first picture after a still period longer than this is a key frame.
constexpr auto still_key_frame_after = std::chrono::seconds(2);
// The first refinement picture follows a change's picture after this much stillness: typing
// and scrolling come in bursts, and a refinement sent between two of their pictures would be
// spent on content about to change. Later refinements follow one frame period apart.
constexpr auto refinement_delay = std::chrono::milliseconds(150);
// Changes that come at most this far apart keep a rhythm (a terminal printing a line every
// 200 ms, a person typing): the first refinement then waits a quarter longer than the longer of
// the last two intervals (an update drawn in two pictures leaves a short one between them), so
// that it comes once the rhythm has stopped rather than before every next change. Each
// refinement re-encodes the whole picture, as costly as the change itself. Longer intervals
// count as isolated changes; the wait stays under 0.5 s, leaving the refinement time to reach
// the technician within a second of the last change.
constexpr auto max_rhythm_interval = std::chrono::milliseconds(400);

// Chromium asks for a key frame when no picture has come for 3 s, and a still screen would
// answer one every 3 s, each a whole picture and its refinement: a still screen's last picture
// is repeated (a few bytes, nothing coded) this long after the last picture sent instead.
constexpr auto still_repeat_interval = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

// How long the screen must stand still after a change's picture before it is refined, given
// the longer of the intervals between the last three pictures of changes
// (`Clock::duration::max()` while there were fewer).
Clock::duration refinement_wait(Clock::duration rhythm) {
    if (rhythm > max_rhythm_interval) return refinement_delay;
    return std::max<Clock::duration>(refinement_delay, rhythm * 5 / 4);
}

// A debug line for a picture sent without a change of the screen, or as a key frame: what the
// link carries while the screen is still is read from these.
void log_picture(const char* what, const EncodedAccessUnit& unit, std::int64_t frame_index) {
    log::debug("capture thread: ", what, " ", frame_index, ", ", unit.data.size(), " bytes at QP ",
               unit.qp, unit.send_parameter_sets ? ", key frame" : "");
}

// What the capture thread does next.
enum class Next {
    stop,     // the stream is stopping
    picture,  // capture the screen and encode it
    still,    // the still screen's deadline came: a refinement or a repeat is due
};

// Everything the capture thread owns.
struct CaptureJob {
    std::shared_ptr<FrameSink> publisher;
    std::unique_ptr<platform::ScreenshotSource> source;
    std::uint32_t width;
    std::uint32_t height;
    EncoderFactory make_encoder;
};

// The capture thread's pacing and key-frame bookkeeping.
class Pacer {
public:
    explicit Pacer(KeyFrameRequests* requests) : requests_(requests) {}

    // Blocks until the next picture is due: not before one frame interval after the previous
    // start, and then (after the first picture, unless the last period was skipped) until the
    // screen may have changed or a requested key frame may be given: `picture`. With
    // `still_at`, a screen still at that time gives `still` instead. `stop` when `stop` was
    // requested first.
    Next wait_for_next(platform::ScreenshotSource& source, const std::stop_token& stop,
                       std::optional<Clock::time_point> still_at) {
        if (!any_started_) return stop.stop_requested() ? Next::stop : Next::picture;
        const Clock::time_point paced = last_start_ + frame_interval;
        if (Clock::now() < paced) sleep_until_precisely(paced);
        if (stop.stop_requested()) return Next::stop;
        const Clock::time_point waiting_since = Clock::now();
        Next next = Next::picture;
        while (!skipped_) {
            const bool key_wanted = requests_ != nullptr && requests_->pending();
            const Clock::time_point key_allowed = key_allowed_from();
            if (key_wanted && Clock::now() >= key_allowed) break;
            std::stop_source wake;
            const std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
            const KeyFrameRequests::Watch watch(key_wanted ? nullptr : requests_, wake);
            const Clock::time_point deadline =
                std::min(key_wanted ? key_allowed : Clock::time_point::max(),
                         still_at.value_or(Clock::time_point::max()));
            const auto change = source.wait_for_change(deadline, wake.get_token());
            if (stop.stop_requested()) return Next::stop;
            if (change == platform::DisplayChange::maybe_changed) break;
            // A key frame that may be given now goes first: it would replace the refinement.
            const Clock::time_point now = Clock::now();
            if (still_at && now >= *still_at && !request_servable_at(now)) {
                next = Next::still;
                break;
            }
        }
        // Frame periods in which nothing was captured still count, so that presentation times
        // and the rate control see the time that passed: after a wait, the periods since the
        // last start, rounded; without one (the screen kept changing), exactly one.
        const Clock::time_point now = Clock::now();
        if (now - waiting_since >= frame_interval / 2) {
            idle_periods_ = std::max<std::int64_t>(
                0, (now - last_start_ + frame_interval / 2) / frame_interval - 1);
        }
        return next;
    }

    // Notes the start of a picture and returns its frame index.
    std::int64_t start() {
        const Clock::time_point now = Clock::now();
        if (any_started_) frame_index_ += 1 + idle_periods_;
        idle_periods_ = 0;
        skipped_ = false;
        last_start_ = now;
        any_started_ = true;
        return frame_index_;
    }
    Clock::time_point started() const { return last_start_; }

    // Whether the picture started last is to be a key frame: a requested one may be given, or
    // the screen was still for a long time. `key_frame_wanted` also takes the request.
    bool key_frame_due() const {
        return (any_sent_ && last_start_ - last_sent_ > still_key_frame_after) ||
               request_servable();
    }
    bool key_frame_wanted() {
        const bool due = key_frame_due();
        if (request_servable()) {
            requests_->take();
            last_requested_key_ = last_start_;
            any_requested_key_ = true;
        }
        return due;
    }
    void sent() {
        last_sent_ = last_start_;
        any_sent_ = true;
    }
    // The picture started last is skipped: the rate has no room for it. The change it was to
    // show is still to be sent, so the next period does not wait for another one; nor does the
    // skipped time count as a still screen.
    void skipped() {
        skipped_ = true;
        if (any_sent_) last_sent_ = last_start_;
    }

private:
    bool request_servable() const { return request_servable_at(last_start_); }
    bool request_servable_at(Clock::time_point when) const {
        return requests_ != nullptr && requests_->pending() && when >= key_allowed_from();
    }
    // When a requested key frame may be given next.
    Clock::time_point key_allowed_from() const {
        return any_requested_key_ ? last_requested_key_ + requested_key_frame_interval
                                  : Clock::time_point::min();
    }

    KeyFrameRequests* requests_;
    // Each time point is valid once its flag is set.
    Clock::time_point last_start_{};
    Clock::time_point last_sent_{};
    Clock::time_point last_requested_key_{};
    bool any_started_ = false;
    bool any_sent_ = false;
    bool any_requested_key_ = false;
    bool skipped_ = false;  // the period started last was skipped
    // Counts frame periods, sent or not, so presentation times keep gaps where frames failed.
    std::int64_t frame_index_ = 0;
    std::int64_t idle_periods_ = 0;
};

void capture_frames(CaptureJob& job, const std::stop_token& stop) {
    auto encoder = job.make_encoder(job.width, job.height, CaptureLoop::frame_rate);
    if (!encoder) return;  // the stream stays silent; nothing reports it
    VideoEncoder& video_encoder = **encoder;
    Pacer pacer(job.publisher->key_frame_requests());
    std::uint32_t target_bps = 0;  // as last told to the encoder; 0: its own rate
    // When the still screen's picture is to be sharpened next; none while nothing is pending.
    std::optional<Clock::time_point> refine_at;
    // When the last two pictures of changes were started, the later first; none before them.
    std::optional<Clock::time_point> last_change_at;
    std::optional<Clock::time_point> change_before_at;
    // When the still screen's picture is to be repeated; none before the first picture, or
    // once the encoder could not repeat it.
    std::optional<Clock::time_point> repeat_at;
    const auto still_at = [&]() -> std::optional<Clock::time_point> {
        if (!refine_at || !repeat_at) return refine_at ? refine_at : repeat_at;
        return std::min(*refine_at, *repeat_at);
    };
    for (Next next; (next = pacer.wait_for_next(*job.source, stop, still_at())) != Next::stop;) {
        if (const std::uint32_t now = job.publisher->target_bitrate_bps(); now != target_bps) {
            video_encoder.set_target_bitrate(now);
            target_bps = now;
        }
        const std::int64_t frame_index = pacer.start();
        if (next == Next::still) {
            // The encoder still holds the picture: no screenshot. Both kinds are not noted as
            // sent: the screen's still period goes on, and a change after more than 2 s of it is
            // a key frame however many of them came between.
            const bool refine_due = refine_at && pacer.started() >= *refine_at;
            std::optional<Result<EncodedAccessUnit, std::string>> unit;
            const char* what = "refinement";
            if (refine_due && video_encoder.refinement_fits(frame_index)) {
                unit = video_encoder.refine(frame_index, CaptureLoop::frame_rate);
                // Without a refinement the picture stays as it is; the next change starts
                // afresh.
                refine_at = *unit && video_encoder.refinement_pending()
                                ? std::optional(pacer.started() + frame_interval)
                                : std::nullopt;
            } else {
                // Without room, the next period tries again, unless the screen changes first.
                if (refine_due) refine_at = pacer.started() + frame_interval;
                if (repeat_at && pacer.started() >= *repeat_at) {
                    unit = video_encoder.repeat(frame_index, CaptureLoop::frame_rate);
                    what = "repeat";
                    if (!*unit) repeat_at.reset();
                }
            }
            if (!unit) continue;
            if (!*unit) {
                log::debug("capture thread: ", unit->error());
                continue;
            }
            (*unit)->captured_at = pacer.started();
            log_picture(what, **unit, frame_index);
            job.publisher->send(std::move(*unit).value());
            if (video_encoder.repeat_available()) {
                repeat_at = pacer.started() + still_repeat_interval;
            }
            continue;
        }
        refine_at.reset();
        // Skipped before the screenshot, which the period then does not need; key-frame
        // requests wait for a period with room as well.
        if (!video_encoder.picture_fits(frame_index, pacer.key_frame_due())) {
            pacer.skipped();
            continue;
        }
        if (auto image = job.source->capture()) {
            const bool key_asked = pacer.key_frame_wanted();
            if (key_asked) video_encoder.force_key_frame();
            auto unit = video_encoder.encode(*image, frame_index, CaptureLoop::frame_rate);
            if (unit) {
                unit->captured_at = pacer.started();
                // A key frame nobody asked for is the encoder's own (periodic, or a scene change).
                if (unit->send_parameter_sets) {
                    log_picture(key_asked ? "picture" : "picture (the encoder's own key frame)",
                                *unit, frame_index);
                }
                job.publisher->send(std::move(unit).value());
                pacer.sent();
                if (video_encoder.repeat_available()) {
                    repeat_at = pacer.started() + still_repeat_interval;
                }
                Clock::duration rhythm = Clock::duration::max();
                if (change_before_at) {
                    rhythm = std::max(pacer.started() - *last_change_at,
                                      *last_change_at - *change_before_at);
                }
                change_before_at = last_change_at;
                last_change_at = pacer.started();
                if (video_encoder.refinement_pending()) {
                    refine_at = pacer.started() + refinement_wait(rhythm);
                }
            }
        }
    }
    job.source.reset();
}

void run_capture_thread(const std::stop_token& stop, CaptureJob job) noexcept {
    try {
        capture_frames(job, stop);
    } catch (const std::exception& e) {
        // A broken invariant below ends this stream only; the owner still joins the thread.
        log::warning(std::string("capture thread ended: ") + e.what());
    } catch (...) {
        log::warning("capture thread ended by an unknown exception");
    }
    job.source.reset();
    job.publisher.reset();
}

}  // namespace

Result<CaptureLoop, std::string> CaptureLoop::start(
    std::shared_ptr<FrameSink> publisher, std::unique_ptr<platform::ScreenshotSource> source,
    std::uint32_t width, std::uint32_t height, EncoderFactory make_encoder) {
    if (!make_encoder) make_encoder = &Encoder::create;
    try {
        std::jthread thread(run_capture_thread, CaptureJob{publisher, std::move(source), width,
                                                           height, std::move(make_encoder)});
        return CaptureLoop(std::move(publisher), std::move(thread));
    } catch (const std::system_error& e) {
        // The job died with the failed thread: leave the publisher closed as a destroyed loop
        // would.
        publisher->fire_shutdown();
        return fail(std::string("cannot start the capture thread: ") + e.what());
    }
}

CaptureLoop::CaptureLoop(std::shared_ptr<FrameSink> publisher, std::jthread capture_thread)
    : publisher_(std::move(publisher)), capture_thread_(std::move(capture_thread)) {}

CaptureLoop::~CaptureLoop() {
    if (!capture_thread_.joinable()) return;  // moved from
    capture_thread_.request_stop();
    publisher_->fire_shutdown();
    capture_thread_.join();
}

}  // namespace tellura
