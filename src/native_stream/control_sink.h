// The receiving end of a stream's control channel: the technician's text messages, in order.
#pragma once

#include <cstddef>
#include <string_view>

namespace tellura {

// A control message longer than this is dropped by the channel and never delivered.
inline constexpr std::size_t max_control_message_bytes = 64 * 1024;

class ControlSink {
public:
    virtual ~ControlSink() = default;

    // One text message of at most max_control_message_bytes, in arrival order. Called by one
    // thread of the WebRTC stack at a time; may wait briefly while the sink catches up, never
    // for long. Messages that arrive after stop() are dropped.
    virtual void deliver(std::string_view message) = 0;

    // The stream ends: nothing is applied any more, whatever the sink holds (pressed keys or
    // buttons) is let go, and its threads are joined. Idempotent; any thread but the sink's own.
    virtual void stop() noexcept = 0;
};

}  // namespace tellura
