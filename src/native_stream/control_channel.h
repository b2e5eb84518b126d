// The "control" data channel of the publisher's peer connection as its signal handlers see it:
// the greeting, the technician's text messages to the sink, sends from any thread, and the end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "common/thread_annotations.h"
#include "native_stream/control_sink.h"

namespace tellura {

// webrtcbin emits the channel's signals on its one operations thread, in order; send and end
// come from any thread.
class ControlChannel : public std::enable_shared_from_this<ControlChannel> {
public:
    ControlChannel(std::string greeting, std::shared_ptr<ControlSink> sink);

    // Connects the handlers of `channel` (made by the publisher) and closes every channel the
    // technician's side opens on `webrtc`: the handlers hold this state alive.
    static void attach(const std::shared_ptr<ControlChannel>& self, GstElement* webrtc,
                       GstWebRTCDataChannel* channel);

    // Sends `text` on `channel` while it is open and the control has not ended.
    bool send(GstWebRTCDataChannel* channel, const std::string& text);

    // Makes the later sends no-ops and takes the sink out; the caller stops what it returns. A
    // delivery already under way reaches a sink that is stopping, which drops it.
    std::shared_ptr<ControlSink> end();

    // The technician's side is gone (its channel closed, or the connection failed or closed):
    // the sink hears ControlSink::disconnected.
    void technician_gone();

private:
    static void on_open(GstWebRTCDataChannel* channel, gpointer user);
    static void on_close(GstWebRTCDataChannel*, gpointer user);
    static void on_error(GstWebRTCDataChannel*, GError* error, gpointer);
    static void on_text(GstWebRTCDataChannel*, gchar* text, gpointer user);
    static void on_binary(GstWebRTCDataChannel*, GBytes* data, gpointer user);
    static void on_remote_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer);

    bool send_locked(GstWebRTCDataChannel* channel, const std::string& text)
        TELLURA_REQUIRES(send_mutex_);
    std::shared_ptr<ControlSink> current_sink();
    ControlSend sender(GstWebRTCDataChannel* channel);
    void drop(const char* what, std::size_t bytes, const char* why);

    const std::string greeting_;

    // Held only to copy or take the sink, never across a call into it: a delivery that waits for
    // the sink to catch up must not hold up the end of the control.
    Mutex sink_mutex_;
    std::shared_ptr<ControlSink> sink_ TELLURA_GUARDED_BY(sink_mutex_);  // null once ended

    // Held for each send, so that nothing is sent once the control has ended.
    Mutex send_mutex_;
    bool open_ TELLURA_GUARDED_BY(send_mutex_) = false;
    bool ended_ TELLURA_GUARDED_BY(send_mutex_) = false;

    std::atomic<std::uint64_t> dropped_{0};  // messages not delivered, for the log
};

}  // namespace tellura
