#include "native_stream/capture_loop.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "native_stream/precise_sleep.h"

namespace tellura {
namespace {

constexpr auto frame_interval = std::chrono::milliseconds(1000 / CaptureLoop::frame_rate);

// Everything the capture thread owns.
struct CaptureJob {
    OwnedRuntime runtime;
    std::shared_ptr<FrameSink> publisher;
    std::unique_ptr<platform::ScreenshotSource> source;
    std::uint32_t width;
    std::uint32_t height;
    EncoderFactory make_encoder;
};

void capture_frames(CaptureJob& job, const std::stop_token& stop) {
    auto encoder = job.make_encoder(job.width, job.height, CaptureLoop::frame_rate);
    if (!encoder) return;  // the stream stays silent; nothing reports it
    VideoEncoder& video_encoder = **encoder;
    if (!stop.stop_requested()) {
        // Counts iterations, sent or not, so presentation times keep gaps where frames failed.
        std::uint64_t frame_index = 0;
        for (;;) {
            const auto started = std::chrono::steady_clock::now();
            if (auto image = job.source->capture()) {
                auto unit = video_encoder.encode(*image, static_cast<std::int64_t>(frame_index),
                                                 CaptureLoop::frame_rate);
                if (unit) job.publisher->send(std::move(unit).value());
            }
            // Paced start to start; a late iteration is followed at once and time is not made up.
            if (std::chrono::steady_clock::now() - started < frame_interval) {
                sleep_until_precisely(started + frame_interval);
            }
            ++frame_index;
            if (stop.stop_requested()) break;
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
    // The run time goes first, while this thread still holds the publisher its tasks serve.
    job.source.reset();
    job.runtime.reset();
    job.publisher.reset();
}

}  // namespace

Result<CaptureLoop, std::string> CaptureLoop::start(
    OwnedRuntime runtime, std::shared_ptr<FrameSink> publisher,
    std::unique_ptr<platform::ScreenshotSource> source, std::uint32_t width, std::uint32_t height,
    EncoderFactory make_encoder) {
    if (!make_encoder) make_encoder = &Encoder::create;
    try {
        std::jthread thread(run_capture_thread,
                            CaptureJob{std::move(runtime), publisher, std::move(source), width,
                                       height, std::move(make_encoder)});
        return CaptureLoop(std::move(publisher), std::move(thread));
    } catch (const std::system_error& e) {
        // The job, run time included, died with the failed thread: leave the publisher closed
        // as a destroyed loop would.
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
