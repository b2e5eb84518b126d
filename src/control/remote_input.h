// Applies a stream's control messages as local input on one thread of its own, while the stream
// is live.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "common/bounded_queue.h"
#include "common/thread_annotations.h"
#include "control/control_event.h"
#include "control/local_hand.h"
#include "native_stream/control_sink.h"
#include "platform/input.h"

namespace tellura {

// Where the technician's control stands, as the customer's page shows it.
enum class ControlState {
    none,          // the control channel has not opened
    active,        // the channel is open and input is applied
    paused,        // the customer paused control (channel open or not)
    disconnected,  // the channel was open and the technician has gone; no channel opened since
};

// "none", "active", "paused" or "disconnected".
const char* control_state_name(ControlState state);

class RemoteInput final : public ControlSink {
public:
    // How many events may wait for the input thread before deliver() waits for room.
    static constexpr std::size_t queue_capacity = 1024;

    // Starts the input thread. Pointer positions land in `monitor`, the shared display's
    // rectangle on the screen. The event source is opened, unpaced, on the input thread with
    // the first event; when it cannot be opened, that is logged once and events are dropped.
    // Where the injector can watch the customer's own input, the technician's is held back
    // while the customer uses it (LocalHand), and the technician is told. `paused` starts it
    // paused (see set_paused).
    static std::shared_ptr<RemoteInput> start(std::shared_ptr<platform::InputInjector> injector,
                                              platform::ScreenRect monitor, bool paused = false);

    RemoteInput(const RemoteInput&) = delete;
    RemoteInput& operator=(const RemoteInput&) = delete;
    // Stops, if stop() was not called.
    ~RemoteInput() override;

    // Keeps `send` for messages to the technician (the pause, and holds of the technician's
    // input for the customer's own); while paused, tells the technician so at once. Any thread.
    void connected(ControlSend send) override;

    // Lets go of everything held, on the input thread ahead of anything queued: the event in
    // hand is finished (a text stops at the next character) and queued events are dropped.
    // Never waits. Any thread.
    void disconnected() noexcept override;

    // Reads one ControlEvent and queues it; dropped while paused. A message that does not read,
    // or is over max_control_message_bytes, is dropped and counted in the debug log (never with
    // its contents). Queued pointer moves are replaced by a later one while they wait.
    void deliver(std::string_view message) override;

    // Ends input at once: the event in hand is finished (a text stops at the next character),
    // queued events are dropped, every button and key still held is released and the thread is
    // joined. Idempotent; any thread but the input thread.
    void stop() noexcept override;

    // Pausing drops every later message until resumed and lets go of everything held, as
    // disconnected() does. Each change is told to the technician while the channel is open:
    // {"type":"control_paused","active":true|false}. Any thread; never waits for the input.
    void set_paused(bool paused);

    ControlState state() const;

    // Messages dropped because they did not read or were too long, so far.
    std::uint64_t dropped_messages() const noexcept { return dropped_.load(); }

private:
    // A technician's event, or (without one) the order to let go of everything held.
    struct Item {
        std::optional<ControlEvent> event;
        std::uint64_t generation = 0;  // of the delivery; stale ones are dropped
    };
    enum class Channel { never_opened, open, gone };

    RemoteInput(std::shared_ptr<platform::InputInjector> injector, platform::ScreenRect monitor,
                bool paused);
    void run(std::stop_token stop);
    std::unique_ptr<LocalHand> watch_local_hand();
    // Makes every event delivered so far stale, ends the one in hand and queues the release.
    void let_go() noexcept;

    const std::shared_ptr<platform::InputInjector> injector_;
    const platform::ScreenRect monitor_;
    BoundedQueue<Item> queue_{queue_capacity};
    std::atomic<std::uint64_t> dropped_{0};

    // Short: never held across input, a send to the technician or a wait for the queue.
    mutable Mutex mutex_;
    std::uint64_t generation_ TELLURA_GUARDED_BY(mutex_) = 0;
    std::optional<std::stop_source> in_hand_ TELLURA_GUARDED_BY(mutex_);  // the current event's
    bool paused_ TELLURA_GUARDED_BY(mutex_) = false;
    Channel channel_ TELLURA_GUARDED_BY(mutex_) = Channel::never_opened;
    ControlSend send_ TELLURA_GUARDED_BY(mutex_);  // empty while not open

    Mutex stop_mutex_;                 // one stop() joins; the others wait for it
    std::unique_ptr<LocalHand> hand_;  // null where local input cannot be watched
    std::jthread thread_;  // last: started after, and joined before, everything above goes
};

}  // namespace tellura
