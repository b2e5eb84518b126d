// The test capture that every backend runs for the preflight: pictures from a screenshot source
// on a thread of its own, about one per display refresh, until stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "common/thread_annotations.h"
#include "platform/capture.h"

namespace tellura::platform {

class PacedTestCapture final : public TestCapture {
public:
    static constexpr std::chrono::milliseconds frame_interval{16};

    // Starts the thread, which uses `source` alone from then on. Throws std::system_error when
    // the thread cannot start.
    PacedTestCapture(std::unique_ptr<ScreenshotSource> source,
                     std::shared_ptr<std::atomic<std::uint64_t>> frames)
        : source_(std::move(source)), frames_(std::move(frames)) {
        thread_ = std::thread([this] { run(); });
    }
    ~PacedTestCapture() override { stop(); }
    PacedTestCapture(const PacedTestCapture&) = delete;
    PacedTestCapture& operator=(const PacedTestCapture&) = delete;

    void stop() noexcept override {
        {
            MutexLock lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() noexcept {
        UniqueLock lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            const bool delivered = source_->capture().ok();
            lock.lock();
            // A picture that completes after the stop request is not counted.
            if (delivered && !stopping_) {
                frames_->fetch_add(1, std::memory_order_relaxed);
                frames_->notify_all();
            }
            wake_.wait_for(lock, frame_interval,
                           [this]() TELLURA_REQUIRES(mutex_) { return stopping_; });
        }
    }

    std::unique_ptr<ScreenshotSource> source_;  // used by the thread only
    std::shared_ptr<std::atomic<std::uint64_t>> frames_;
    Mutex mutex_;
    CondVar wake_;
    bool stopping_ TELLURA_GUARDED_BY(mutex_) = false;
    std::thread thread_;  // last: started once everything above exists
};

}  // namespace tellura::platform
