// A local-input watcher that plays a script on a clock of its own: time moves only when the
// watcher is waited on, jumping to the next scripted step or to the caller's deadline. So a
// LocalHand on it runs through seconds of the customer's activity in no time, deterministically.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/local_input.h"

namespace tellura::testing {

class FakeLocalInputWatcher final : public platform::LocalInputWatcher {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Step {
        enum class What { local_pointer, local_keyboard, call, fail };
        std::chrono::milliseconds at{0};  // from the start of the script
        What what = What::local_pointer;
        std::function<void()> call;  // for `call`: run on the waiting thread at that time
    };

    explicit FakeLocalInputWatcher(std::deque<Step> script) : script_(std::move(script)) {}

    // The fake clock, for LocalHand::Options::clock. Any thread.
    TimePoint now() const {
        const std::lock_guard lock(mutex_);
        return now_;
    }
    TimePoint start_time() const { return start_; }

    // Lets the script begin: wait() blocks until then.
    void begin() {
        {
            const std::lock_guard lock(mutex_);
            begun_ = true;
        }
        changed_.notify_all();
    }

    // Blocks until the script is played out and the watcher is waited on without a deadline
    // (no hold under way), or `bound` passes; true in the first case.
    bool wait_until_idle(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [this] { return idle_; });
    }

    Result<std::optional<platform::LocalDevice>, std::string> wait(
        std::optional<Deadline> deadline) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return begun_; });
        for (;;) {
            if (woken_) {
                woken_ = false;
                return std::optional<platform::LocalDevice>();
            }
            if (failed_) return fail(std::string("fake: the display is gone"));
            if (!script_.empty() && (!deadline || start_ + script_.front().at <= *deadline)) {
                Step step = std::move(script_.front());
                script_.pop_front();
                now_ = std::max(now_, start_ + step.at);
                switch (step.what) {
                case Step::What::local_pointer:
                    return std::optional<platform::LocalDevice>(platform::LocalDevice::pointer);
                case Step::What::local_keyboard:
                    return std::optional<platform::LocalDevice>(platform::LocalDevice::keyboard);
                case Step::What::fail: failed_ = true; continue;
                case Step::What::call:
                    lock.unlock();
                    step.call();
                    lock.lock();
                    continue;
                }
            }
            if (deadline) {
                now_ = std::max(now_, *deadline);
                return std::optional<platform::LocalDevice>();
            }
            idle_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return woken_; });
            idle_ = false;
        }
    }

    void wake() noexcept override {
        {
            const std::lock_guard lock(mutex_);
            woken_ = true;
        }
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Step> script_;
    const TimePoint start_ = std::chrono::steady_clock::now();
    TimePoint now_ = start_;
    bool begun_ = false;
    bool woken_ = false;
    bool idle_ = false;
    bool failed_ = false;
};

}  // namespace tellura::testing
