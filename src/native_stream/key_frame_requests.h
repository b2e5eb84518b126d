// Key frames that the receiver asked for (picture-loss and full-intra requests), handed from the
// publisher's threads to the capture thread, which may be waiting for a change of the screen.
#pragma once

#include <stop_token>

#include "common/thread_annotations.h"

namespace tellura {

class KeyFrameRequests {
public:
    // Any thread: the receiver needs a key frame. Wakes a watching capture thread.
    void request() noexcept {
        MutexLock lock(mutex_);
        pending_ = true;
        if (watcher_ != nullptr) watcher_->request_stop();
    }

    // Whether a request is waiting to be served.
    bool pending() const noexcept {
        MutexLock lock(mutex_);
        return pending_;
    }

    // Marks the waiting request served; true when there was one.
    bool take() noexcept {
        MutexLock lock(mutex_);
        const bool was = pending_;
        pending_ = false;
        return was;
    }

    // While it lives, a request (or one already waiting) requests a stop of `wake`. One watch at
    // a time; it must end before `wake` does.
    class Watch {
    public:
        Watch(KeyFrameRequests* requests, std::stop_source& wake) noexcept : requests_(requests) {
            if (requests_ == nullptr) return;
            MutexLock lock(requests_->mutex_);
            requests_->watcher_ = &wake;
            if (requests_->pending_) wake.request_stop();
        }
        ~Watch() {
            if (requests_ == nullptr) return;
            MutexLock lock(requests_->mutex_);
            requests_->watcher_ = nullptr;
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        KeyFrameRequests* requests_;
    };

private:
    mutable Mutex mutex_;
    bool pending_ TELLURA_GUARDED_BY(mutex_) = false;
    std::stop_source* watcher_ TELLURA_GUARDED_BY(mutex_) = nullptr;
};

}  // namespace tellura
