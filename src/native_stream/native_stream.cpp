#include "native_stream/native_stream.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "native_stream/precise_sleep.h"

namespace tellura {
namespace {

constexpr auto frame_interval = std::chrono::milliseconds(1000 / NativeStream::frame_rate);

// Everything the capture thread owns.
struct CaptureJob {
    OwnedRuntime runtime;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<FrameSink> publisher;
    std::unique_ptr<platform::ScreenshotSource> source;
    std::uint32_t width;
    std::uint32_t height;
    EncoderFactory make_encoder;
};

void capture_frames(CaptureJob& job) {
    auto encoder = job.make_encoder(job.width, job.height, NativeStream::frame_rate);
    if (!encoder) return;  // the stream stays silent; nothing reports it
    VideoEncoder& video_encoder = **encoder;
    if (!job.stop->load(std::memory_order_relaxed)) {
        // Counts iterations, sent or not, so presentation times keep gaps where frames failed.
        std::uint64_t frame_index = 0;
        for (;;) {
            const auto started = std::chrono::steady_clock::now();
            if (auto image = job.source->capture()) {
                auto unit = video_encoder.encode(*image, static_cast<std::int64_t>(frame_index),
                                                 NativeStream::frame_rate);
                if (unit) job.publisher->send(std::move(unit).value());
            }
            // Paced start to start; a late iteration is followed at once and time is not made up.
            if (std::chrono::steady_clock::now() - started < frame_interval) {
                sleep_until_precisely(started + frame_interval);
            }
            ++frame_index;
            if (job.stop->load(std::memory_order_relaxed)) break;
        }
    }
    job.source.reset();
}

void run_capture_thread(CaptureJob job) noexcept {
    try {
        capture_frames(job);
    } catch (...) {
        // A broken invariant below ends this stream only; the owner still joins the thread.
    }
    // The run time goes first, while this thread still holds the publisher its tasks serve.
    job.source.reset();
    job.runtime.reset();
    job.stop.reset();
    job.publisher.reset();
}

}  // namespace

Result<NativeStream, std::string> NativeStream::start(
    OwnedRuntime runtime, std::shared_ptr<FrameSink> publisher,
    std::unique_ptr<platform::ScreenshotSource> source, std::uint32_t width, std::uint32_t height,
    EncoderFactory make_encoder) {
    if (!make_encoder) make_encoder = &Encoder::create;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread(run_capture_thread,
                           CaptureJob{std::move(runtime), stop, publisher, std::move(source), width,
                                      height, std::move(make_encoder)});
        return NativeStream(std::move(stop), std::move(publisher), std::move(thread));
    } catch (const std::system_error& e) {
        // The job, run time included, died with the failed thread: leave the publisher closed
        // as a destroyed stream would.
        stop->store(true, std::memory_order_relaxed);
        publisher->fire_shutdown();
        return fail(std::string("cannot start the capture thread: ") + e.what());
    }
}

NativeStream::NativeStream(std::shared_ptr<std::atomic<bool>> stop,
                           std::shared_ptr<FrameSink> publisher, std::thread capture_thread)
    : stop_(std::move(stop)), publisher_(std::move(publisher)),
      capture_thread_(std::move(capture_thread)) {}

NativeStream::~NativeStream() {
    if (!stop_) return;  // moved from
    stop_->store(true, std::memory_order_relaxed);
    publisher_->fire_shutdown();
    if (capture_thread_) {
        std::thread thread = std::move(*capture_thread_);
        capture_thread_.reset();
        if (thread.joinable()) thread.join();
    }
}

}  // namespace tellura
