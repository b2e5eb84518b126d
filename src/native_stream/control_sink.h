// The receiving end of a stream's control channel: the technician's text messages, in order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tellura {

// A control message longer than this is dropped by the channel and never delivered.
inline constexpr std::size_t max_control_message_bytes = 64 * 1024;

// Sends one text message to the technician; false when the channel is not open (the message is
// dropped then). Any thread; never waits for the network.
using ControlSend = std::function<bool(std::string)>;

class ControlSink {
public:
    virtual ~ControlSink() = default;

    // The control channel is open: `send` reaches the technician until disconnected() or stop().
    // Called on a thread of the WebRTC stack, before the first message is delivered.
    virtual void connected(ControlSend send) { (void)send; }

    // The technician is gone: the control channel closed, or the connection failed or closed.
    // Whatever the sink holds pressed is let go at once; later messages (of a channel opened
    // again) are applied as before. Called on a thread of the WebRTC stack; must not wait for
    // a delivery in progress.
    virtual void disconnected() noexcept {}

    // One text message of at most max_control_message_bytes, in arrival order. Called by one
    // thread of the WebRTC stack at a time; may wait briefly while the sink catches up, never
    // for long. Messages that arrive after stop() are dropped.
    virtual void deliver(std::string_view message) = 0;

    // The stream ends: nothing is applied any more, whatever the sink holds (pressed keys or
    // buttons) is let go, and its threads are joined. Idempotent; any thread but the sink's own.
    virtual void stop() noexcept = 0;
};

}  // namespace tellura
