/*
 * Carries text between a WebRTC data channel and a sink: static signal handlers recover the shared
 * state from their user pointer and act on it. Opening sends the greeting, then hands the sink a
 * send function; incoming text goes to the sink, and a close reaches it as a disconnect. One mutex
 * guards the open and ended flags, another the sink pointer, and neither is held during a call
 * into the sink. Once ended, the flags refuse every send and the emptied pointer makes later text
 * count as dropped.
 */
#include "native_stream/control_channel.h"

#include <string_view>

#include "common/glib_owners.h"
#include "common/log.h"

namespace tellura {

ControlChannel::ControlChannel(std::string greeting, std::shared_ptr<ControlSink> sink)
    : greeting_(std::move(greeting)), sink_(std::move(sink)) {}

void ControlChannel::attach(const std::shared_ptr<ControlChannel>& self, GstElement* webrtc,
                            GstWebRTCDataChannel* channel) {
    connect_shared(channel, "on-open", G_CALLBACK(on_open), self);
    connect_shared(channel, "on-close", G_CALLBACK(on_close), self);
    connect_shared(channel, "on-message-string", G_CALLBACK(on_text), self);
    connect_shared(channel, "on-message-data", G_CALLBACK(on_binary), self);
    // This handler and the next use no state, so they get a null user pointer and hold nothing
    // alive.
    g_signal_connect(channel, "on-error", G_CALLBACK(on_error), nullptr);
    g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(on_remote_channel), nullptr);
}

bool ControlChannel::send(GstWebRTCDataChannel* channel, const std::string& text) {
    MutexLock lock(send_mutex_);
    return send_locked(channel, text);
}

// Apart from send() so that on_open, which already holds send_mutex_, can send without locking it
// again.
bool ControlChannel::send_locked(GstWebRTCDataChannel* channel, const std::string& text) {
    if (!open_ || ended_) return false;
    GError* raw = nullptr;
    const bool sent = gst_webrtc_data_channel_send_string_full(channel, text.c_str(), &raw);
    // Takes ownership of the error at once, so that it is released on either outcome.
    GErrorPtr error(raw);
    if (!sent) log::debug("control channel: send failed: ", error ? error->message : "unknown");
    return sent;
}

std::shared_ptr<ControlSink> ControlChannel::current_sink() {
    MutexLock lock(sink_mutex_);
    return sink_;
}

// The flags change first, so a send the sink tries before it is taken out already fails. The move
// leaves sink_ null: a second call returns null.
std::shared_ptr<ControlSink> ControlChannel::end() {
    {
        MutexLock lock(send_mutex_);
        ended_ = true;
        open_ = false;
    }
    MutexLock lock(sink_mutex_);
    return std::move(sink_);
}

// Clears open_ before telling the sink, so that a send made in response returns false. ended_
// stays as it was, so a channel that opens again can still be used.
void ControlChannel::technician_gone() {
    {
        MutexLock lock(send_mutex_);
        open_ = false;
    }
    if (std::shared_ptr<ControlSink> s = current_sink()) s->disconnected();
}

// What the sink sends with: the channel while it is open, holding neither this state nor the
// publisher alive.
ControlSend ControlChannel::sender(GstWebRTCDataChannel* channel) {
    std::shared_ptr<GstWebRTCDataChannel> held(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)),
                                               [](GstWebRTCDataChannel* c) { g_object_unref(c); });
    return [weak = weak_from_this(), held](std::string text) {
        std::shared_ptr<ControlChannel> self = weak.lock();
        // The send passes a C string, which stops at the first NUL: "ab\0cd" would arrive as "ab".
        // Such text is refused whole.
        if (!self || text.find('\0') != std::string::npos) return false;
        return self->send(held.get(), text);
    };
}

// Counts a message that is not delivered; the log has its size, never its content.
void ControlChannel::drop(const char* what, std::size_t bytes, const char* why) {
    // fetch_add returns the old count, hence the + 1: the first drop logs 1. Relaxed order is
    // enough, as no other data depends on the counter.
    const std::uint64_t count = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
    log::debug("control channel: dropped a ", what, " of ", bytes, " bytes, ", why, " (", count,
               " dropped so far)");
}

void ControlChannel::on_open(GstWebRTCDataChannel* channel, gpointer user) {
    const std::shared_ptr<ControlChannel> control = shared_state<ControlChannel>(user);
    {
        MutexLock lock(control->send_mutex_);
        if (control->ended_) return;
        control->open_ = true;
        log::debug("control channel open");
        // Sent under the lock that set open_, so no other thread's send can get in ahead of the
        // greeting. A failed greeting is only logged, and the sink is still connected.
        control->send_locked(channel, control->greeting_);
    }
    // After the greeting, so that whatever the sink sends at once follows it.
    if (std::shared_ptr<ControlSink> sink = control->current_sink()) {
        sink->connected(control->sender(channel));
    }
}

void ControlChannel::on_close(GstWebRTCDataChannel*, gpointer user) {
    log::debug("control channel closed");
    shared_state<ControlChannel>(user)->technician_gone();
}

void ControlChannel::on_error(GstWebRTCDataChannel*, GError* error, gpointer) {
    log::debug("control channel error: ", error ? error->message : "unknown");
}

void ControlChannel::on_text(GstWebRTCDataChannel*, gchar* text, gpointer user) {
    const std::shared_ptr<ControlChannel> control = shared_state<ControlChannel>(user);
    const std::string_view message = text ? std::string_view(text) : std::string_view();
    // Counts bytes, not characters: 65536 pass, 65537 are dropped. A null text counts as an empty
    // message and is delivered.
    if (message.size() > max_control_message_bytes) {
        control->drop("text message", message.size(), "too long");
        return;
    }
    // Delivered outside every lock of ours: the sink may wait for room, and the control must
    // end meanwhile.
    std::shared_ptr<ControlSink> sink = control->current_sink();
    if (!sink) {
        control->drop("text message", message.size(), "no input is taken");
        return;
    }
    // The local pointer keeps the sink alive through this call even if end() takes the member
    // meanwhile.
    sink->deliver(message);
}

void ControlChannel::on_binary(GstWebRTCDataChannel*, GBytes* data, gpointer user) {
    shared_state<ControlChannel>(user)->drop("binary message", data ? g_bytes_get_size(data) : 0,
                                             "only text is read");
}

// A channel that the technician's side opens itself carries nothing we read: closed at once.
void ControlChannel::on_remote_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer) {
    log::debug("control channel: closed a data channel opened by the technician's side");
    gst_webrtc_data_channel_close(channel);
}

}  // namespace tellura
