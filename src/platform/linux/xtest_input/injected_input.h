// What this process's XTest sources post, kept for the local-input watchers of the same injector:
// the X server reports every XTest event as coming from its one XTEST device, whichever client
// sent it, so a watcher tells ours from another client's by matching what was posted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "common/thread_annotations.h"

namespace tellura::platform::xtest {

// The posted events that one watcher has not seen yet, oldest first. Thread-safe.
class PostedEvents {
public:
    enum class Kind { motion, button, key };
    using Clock = std::chrono::steady_clock;

    // Posted events are forgotten after this long, or beyond this many, so that an event the
    // server never reported cannot later hide one of the customer's.
    static constexpr std::chrono::seconds max_age{5};
    static constexpr std::size_t capacity = 4096;

    // Records a posted event: a motion to (a, b) in screen pixels, or a press or release of
    // button or keycode `a`.
    void add(Kind kind, std::int32_t a, std::int32_t b, Clock::time_point now);

    // Whether the server's report of an event matches one recorded and not yet matched; the
    // match is used up.
    bool take(Kind kind, std::int32_t a, std::int32_t b, Clock::time_point now);

private:
    struct Posted {
        Kind kind;
        std::int32_t a;
        std::int32_t b;
        Clock::time_point at;
    };
    void forget_old(Clock::time_point now) TELLURA_REQUIRES(mutex_);

    Mutex mutex_;
    std::deque<Posted> posted_ TELLURA_GUARDED_BY(mutex_);
};

// Hands each posted event to every watcher subscribed at that moment. Thread-safe.
class InjectedInput {
public:
    // Starts recording for a new watcher; recording for it ends with the last owner of the
    // returned object.
    std::shared_ptr<PostedEvents> subscribe();

    // Called by the sources just before they post the event (so that no report can precede the
    // record). Without a subscriber these cost a lock and nothing more.
    void motion(std::int32_t x, std::int32_t y);
    void button(unsigned int number);
    void key(unsigned int keycode);

private:
    void add(PostedEvents::Kind kind, std::int32_t a, std::int32_t b);

    Mutex mutex_;
    std::vector<std::weak_ptr<PostedEvents>> subscribers_ TELLURA_GUARDED_BY(mutex_);
};

}  // namespace tellura::platform::xtest
