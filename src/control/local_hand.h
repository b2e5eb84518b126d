// The customer's own hand wins over the technician's: from the customer's first use of their own
// mouse or keyboard until a quiet second passes, the technician's input is held back, and the
// technician is told so over the control channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/thread_annotations.h"
#include "native_stream/control_sink.h"
#include "platform/input.h"
#include "platform/local_input.h"

namespace tellura {

// What the technician is told: remote input starts being held back, and is applied again.
inline constexpr const char* local_input_active_message = R"({"type":"local_input","active":true})";
inline constexpr const char* local_input_inactive_message =
    R"({"type":"local_input","active":false})";

// The rule on times that the caller gives: a hold starts with the customer's input and ends
// once `quiet` has passed since their last input. Not thread-safe.
class LocalHold {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit LocalHold(std::chrono::milliseconds quiet) : quiet_(quiet) {}

    // The customer used a device at `now`. True when this starts a hold.
    bool local_input(TimePoint now);
    // Ends the hold if `now` is `quiet` or more after the last local input. True when it ended.
    bool expire(TimePoint now);
    // Whether the technician's input is held back at `now` (false from the quiet moment on,
    // even before expire()).
    bool holds(TimePoint now) const;
    // When the current hold ends unless the customer goes on; nothing while there is none.
    std::optional<TimePoint> ends() const;

private:
    std::chrono::milliseconds quiet_;
    std::optional<TimePoint> last_local_;  // set while a hold lasts
};

// Runs LocalHold on what a LocalInputWatcher sees, on a thread of its own.
class LocalHand {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        std::chrono::milliseconds quiet{1000};
        Clock clock;  // std::chrono::steady_clock::now when empty; the watcher's deadlines use it
    };

    // Starts watching. `hold_started` runs on the watching thread as each hold starts, before
    // the technician is told: it lets go of what the technician holds, and must not wait long.
    LocalHand(std::unique_ptr<platform::LocalInputWatcher> watcher,
              std::function<void()> hold_started, Options options);
    LocalHand(const LocalHand&) = delete;
    LocalHand& operator=(const LocalHand&) = delete;
    // Stops, if stop() was not called.
    ~LocalHand();

    // Whether the technician's input may be applied now. Any thread; never waits for I/O.
    bool admits() const;

    // Where holds are told from now on (replacing the previous channel). A hold already under
    // way is told at once. Any thread.
    void connect(ControlSend send);

    // Ends watching: joins the thread and forgets the channel. Nothing is told afterwards, and
    // everything is admitted. Idempotent; any thread but the watching one.
    void stop() noexcept;

private:
    void run(const std::stop_token& stop);

    const std::unique_ptr<platform::LocalInputWatcher> watcher_;
    const std::function<void()> hold_started_;
    const Clock clock_;

    mutable Mutex mutex_;
    LocalHold hold_ TELLURA_GUARDED_BY(mutex_);
    ControlSend send_ TELLURA_GUARDED_BY(mutex_);
    std::uint64_t channel_ TELLURA_GUARDED_BY(mutex_) = 0;  // counts connect() calls
    bool watching_ TELLURA_GUARDED_BY(mutex_) = true;  // false once the watcher failed or stopped

    Mutex stop_mutex_;     // one stop() joins; the others wait for it
    std::jthread thread_;  // last: started after, and joined before, everything above goes
};

// `source` with the technician's actions dropped while `hand` holds them back; releases always
// go through, so that nothing stays pressed. `hand` must outlive the returned source.
std::unique_ptr<platform::InputEventSource> hold_back_while_local(
    std::unique_ptr<platform::InputEventSource> source, const LocalHand& hand);

}  // namespace tellura
