// Applies a stream's control messages as local input on one thread of its own, while the stream
// is live.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <variant>

#include "common/bounded_queue.h"
#include "control/control_event.h"
#include "control/local_hand.h"
#include "native_stream/control_sink.h"
#include "platform/input.h"

namespace tellura {

class RemoteInput final : public ControlSink {
public:
    // How many events may wait for the input thread before deliver() waits for room.
    static constexpr std::size_t queue_capacity = 1024;

    // Starts the input thread. Pointer positions land in `monitor`, the shared display's
    // rectangle on the screen. The event source is opened, unpaced, on the input thread with
    // the first event; when it cannot be opened, that is logged once and events are dropped.
    // Where the injector can watch the customer's own input, the technician's is held back
    // while the customer uses it (LocalHand), and the technician is told.
    static std::shared_ptr<RemoteInput> start(std::shared_ptr<platform::InputInjector> injector,
                                              platform::ScreenRect monitor);

    RemoteInput(const RemoteInput&) = delete;
    RemoteInput& operator=(const RemoteInput&) = delete;
    // Stops, if stop() was not called.
    ~RemoteInput() override;

    // Reads one ControlEvent and queues it. A message that does not read, or is over
    // max_control_message_bytes, is dropped and counted in the debug log (never with its
    // contents). Queued pointer moves are replaced by a later one while they wait.
    void deliver(std::string_view message) override;

    // Holds of the technician's input are told through `send` from now on.
    void connected(ControlSend send) override;

    // Ends input at once: the event in hand is finished (a text stops at the next character),
    // queued events are dropped, every button and key still held is released and the thread is
    // joined. Idempotent; any thread but the input thread.
    void stop() noexcept override;

    // Messages dropped because they did not read or were too long, so far.
    std::uint64_t dropped_messages() const noexcept { return dropped_.load(); }

private:
    // Asks the input thread to let go of everything held, ahead of the queued events.
    struct ReleaseHeld {};
    using Queued = std::variant<ControlEvent, ReleaseHeld>;

    RemoteInput(std::shared_ptr<platform::InputInjector> injector, platform::ScreenRect monitor);
    void run(std::stop_token stop);
    std::unique_ptr<LocalHand> watch_local_hand();

    const std::shared_ptr<platform::InputInjector> injector_;
    const platform::ScreenRect monitor_;
    BoundedQueue<Queued> queue_{queue_capacity};
    std::atomic<std::uint64_t> dropped_{0};
    std::mutex stop_mutex_;            // one stop() joins; the others wait for it
    std::unique_ptr<LocalHand> hand_;  // null where local input cannot be watched
    std::jthread thread_;  // last: started after, and joined before, everything above goes
};

}  // namespace tellura
