/*
 * Plays the receiving end of a WebRTC session for tests. The test thread passes an offer to
 * `answer` and sends the returned text back; from then on webrtcbin's own threads drive the static
 * callbacks. These store packets, texts, the channel and the video pad under `mutex_`, then signal
 * `changed_`, on which `wait_for` sleeps. Getters hand out copies or pointers taken under the same
 * lock. Loss is simulated by a pad probe ahead of the RTP session, so a dropped packet looks to
 * the receiver like one lost on the way.
 */
#include "support/technician_peer.h"

#include <gst/rtp/gstrtpbuffer.h>

namespace tellura::test {

// Handlers are connected before the pipeline goes to PLAYING, so no pad, channel or state change
// can come before its listener. Each connection that passes this object goes through
// `callback_data()`, which hands it over first.
Technician::Technician(bool nack) : nack_(nack) {
    pipeline_ = gst_pipeline_new("technician");
    webrtc_ = gst_element_factory_make("webrtcbin", "technician-peer");
    // As a browser does: the answer keeps the offer's bundle, one transport for everything.
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&Technician::on_pad), callback_data());
    if (nack_) {
        // The receiver waits for a missing packet at most its latency (200 ms by default) before
        // it passes on without it; a busy machine can take longer than that to ask for the
        // packet and get it back. Packets that arrive in order are passed on at once.
        g_object_set(webrtc_, "latency", guint{3000}, nullptr);
        // Retransmission is a setting of each transceiver, and these exist only once an offer is
        // processed, so it is switched on as each one appears. The handler gets null data, not
        // this object, and so needs no hand-over.
        g_signal_connect(webrtc_, "on-new-transceiver",
                         G_CALLBACK(+[](GstElement*, GstWebRTCRTPTransceiver* t, gpointer) {
                             g_object_set(t, "do-nack", TRUE, nullptr);
                         }),
                         nullptr);
    }
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(&Technician::on_channel),
                     callback_data());
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&Technician::on_state),
                     callback_data());
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(&Technician::on_state),
                     callback_data());
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

// The order matters: stopping the pipeline ends its streaming threads, taking the callback runs
// back ends their use of this object, and only then are the references they used released. That is
// also why the members are read here without the lock.
Technician::~Technician() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    callback_runs_.take_back();
    if (channel_) g_object_unref(channel_);
    if (own_channel_) g_object_unref(own_channel_);
    gst_object_unref(pipeline_);
    if (src_pad_) gst_object_unref(src_pad_);
}

// The signal returns a reference that this object keeps until it is destroyed. Only state changes
// are listened to, so they wake `wait_for`, but texts arriving on this channel are not recorded.
void Technician::open_own_channel(const char* label) {
    g_signal_emit_by_name(webrtc_, "create-data-channel", label, nullptr, &own_channel_);
    g_signal_connect(own_channel_, "notify::ready-state", G_CALLBACK(&Technician::on_state),
                     callback_data());
}

// Each step needs the one before it: the remote offer must be applied before an answer can be
// created, and setting the local description starts candidate gathering. Waiting on each promise
// makes the asynchronous steps run in turn.
std::string Technician::answer(const std::string& offer_text) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer_text.c_str(), &sdp);
    if (ignore_size_limit_) raise_message_size_limit(sdp);
    // The description takes ownership of `sdp`, so freeing the offer below frees the message too.
    auto* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", offer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(offer);

    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* answer = nullptr;
    // The reply belongs to the promise, but this call copies the description out, so `answer`
    // outlives the unref and has to be freed separately.
    gst_structure_get(gst_promise_get_reply(p), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &answer, nullptr);
    gst_promise_unref(p);
    if (ignore_size_limit_) raise_message_size_limit(answer->sdp);
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(answer);

    // `gathering_complete` suits this predicate because it reads a property and does not take
    // `mutex_`, which `wait_for` already holds.
    wait_for([&] { return gathering_complete(); }, std::chrono::seconds(10));
    // The description is read back from webrtcbin because the `answer` made above predates
    // gathering and lacks the candidates.
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string result = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return result;
}

bool Technician::connected() const {
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc_, "connection-state", &s, nullptr);
    return s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
}

bool Technician::gathering_complete() const {
    GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc_, "ice-gathering-state", &s, nullptr);
    return s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
}

// Returns a copy, so the caller can walk it while packets keep arriving. Calling it inside a
// `wait_for` predicate would deadlock, as the mutex is not recursive.
std::vector<Received> Technician::packets() {
    std::lock_guard lock(mutex_);
    return packets_;
}

std::vector<std::string> Technician::texts() {
    std::lock_guard lock(mutex_);
    return texts_;
}

// Null until the publisher's channel has arrived. No extra reference is given: the pointer is good
// for as long as this object lives.
GstWebRTCDataChannel* Technician::channel() {
    std::lock_guard lock(mutex_);
    return channel_;
}

// Here and in `is_closed` the variable starts at the opposite state, so the result is true only if
// the property read says so.
bool Technician::is_open(GstWebRTCDataChannel* channel) {
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &s, nullptr);
    return s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

bool Technician::is_closed(GstWebRTCDataChannel* channel) {
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
    g_object_get(channel, "ready-state", &s, nullptr);
    return s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
}

bool Technician::request_key_frame() {
    GstPad* pad = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The extra reference keeps the pad alive after the lock is released. The event is sent
        // unlocked because it runs into webrtcbin, whose callbacks take the same mutex.
        pad = src_pad_ ? GST_PAD(gst_object_ref(src_pad_)) : nullptr;
    }
    if (pad == nullptr) return false;
    gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                 gst_structure_new("GstForceKeyUnit", "all-headers",
                                                                   G_TYPE_BOOLEAN, TRUE, nullptr)));
    gst_object_unref(pad);
    return true;
}

// The count is stored before the probe is added, so the probe knows it from its first packet. With
// timestamp 9000 and count 2, the first two matching packets are dropped, taking the count to 1
// and then 0, and the third passes.
bool Technician::drop_first_arrivals(std::uint32_t timestamp, unsigned count) {
    {
        std::lock_guard lock(mutex_);
        drop_timestamps_[timestamp] = count;
    }
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    if (rtpbin == nullptr) return false;
    // GStreamer's receiver sends a NACK as early RTCP, which it allows once per regular report
    // interval (5 s at least by default): report often, as Chromium asks at once.
    GObject* session = nullptr;
    // Session 0 is the one fed by `recv_rtp_sink_0`. The session, the pad and `rtpbin` each come
    // with a reference that must be released, on the failure path too.
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    GstPad* sink = gst_element_get_static_pad(rtpbin, "recv_rtp_sink_0");
    gst_object_unref(rtpbin);
    if (session == nullptr || sink == nullptr) {
        if (session) g_object_unref(session);
        if (sink) gst_object_unref(sink);
        return false;
    }
    // The property is a 64-bit count of nanoseconds, here 20,000,000; the explicit `guint64`
    // matters because a variadic call does not convert its arguments.
    g_object_set(session, "rtcp-min-interval", guint64{20 * GST_MSECOND}, nullptr);
    g_object_unref(session);
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, &Technician::on_arrival, callback_data(),
                      nullptr);
    gst_object_unref(sink);
    return true;
}

std::set<std::uint16_t> Technician::dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::size_t Technician::retransmissions() {
    std::lock_guard lock(mutex_);
    return retransmissions_;
}

void Technician::raise_message_size_limit(GstSDPMessage* sdp) {
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        // The getter returns a const pointer into `sdp` itself, so casting the const away lets the
        // attribute be added in place. The value is 4 * 1024 * 1024 bytes.
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
        gst_sdp_media_add_attribute(media, "max-message-size", "4194304");
    }
}

// The state changes outside `mutex_`, so the lock is taken and released once before notifying.
// Otherwise the change could fall between a waiter's check and its sleep, and the wake-up would be
// lost.
void Technician::on_state(GObject*, GParamSpec*, Technician* self) {
    const CallbackRuns::Run run(self->callback_runs_);
    { std::lock_guard lock(self->mutex_); }
    self->changed_.notify_all();
}

// Runs on a streaming thread, and only once `drop_first_arrivals` has installed it, so earlier
// packets are not counted. A buffer that cannot be mapped as RTP passes untouched.
GstPadProbeReturn Technician::on_arrival(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto* self = static_cast<Technician*>(user);
    const CallbackRuns::Run run(self->callback_runs_);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) {
        return GST_PAD_PROBE_OK;
    }
    const int type = gst_rtp_buffer_get_payload_type(&rtp);
    const std::uint16_t sequence = gst_rtp_buffer_get_seq(&rtp);
    const std::uint32_t timestamp = gst_rtp_buffer_get_timestamp(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    std::lock_guard lock(self->mutex_);
    if (type == 97) ++self->retransmissions_;
    const auto to_drop = self->drop_timestamps_.find(timestamp);
    // A retransmission carries the timestamp of the packet it replaces, so the type check is what
    // lets the repeat (97) through while originals (96) are still being dropped.
    if (type != 96 || to_drop == self->drop_timestamps_.end() || to_drop->second == 0) {
        return GST_PAD_PROBE_OK;
    }
    --to_drop->second;
    self->dropped_.insert(sequence);
    return GST_PAD_PROBE_DROP;
}

void Technician::on_channel(GstElement*, GstWebRTCDataChannel* channel, Technician* self) {
    const CallbackRuns::Run run(self->callback_runs_);
    // `self` was handed over when this handler was connected.
    g_signal_connect(channel, "on-message-string", G_CALLBACK(&Technician::on_text), self);
    g_signal_connect(channel, "notify::ready-state", G_CALLBACK(&Technician::on_state), self);
    {
        std::lock_guard lock(self->mutex_);
        if (self->channel_) return;  // only the first: the publisher opens one
        // The signal only lends the channel, hence the reference; the destructor releases it.
        self->channel_ = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
    }
    self->changed_.notify_all();
}

void Technician::on_text(GstWebRTCDataChannel*, gchar* text, Technician* self) {
    const CallbackRuns::Run run(self->callback_runs_);
    {
        std::lock_guard lock(self->mutex_);
        // A null text is kept as an empty string, so the message still counts.
        self->texts_.emplace_back(text ? text : "");
    }
    self->changed_.notify_all();
}

void Technician::on_pad(GstElement*, GstPad* pad, Technician* self) {
    const CallbackRuns::Run run(self->callback_runs_);
    // webrtcbin announces its sink pads through this signal as well; only source pads carry
    // received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    {
        std::lock_guard lock(self->mutex_);
        self->src_pad_ = GST_PAD(gst_object_ref(pad));
    }
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    // Without `sync` off the sink would hold packets back until their clock time; without
    // `emit-signals` it would not emit `new-sample`.
    g_object_set(sink, "sync", FALSE, "emit-signals", TRUE, nullptr);
    g_signal_connect(sink, "new-sample", G_CALLBACK(&Technician::on_sample), self);  // handed over
    gst_bin_add(GST_BIN(self->pipeline_), sink);
    // The pipeline is already running, so an element added now must be brought to its state by
    // hand. Doing so before linking means the sink can accept the first packet.
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
}

GstFlowReturn Technician::on_sample(GstAppSink* sink, Technician* self) {
    const CallbackRuns::Run run(self->callback_runs_);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
        // `data` and the extension pointers below point into the mapped buffer, so their bytes are
        // copied into `r` before the unmap.
        auto* data = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        Received r{gst_rtp_buffer_get_timestamp(&rtp),
                   gst_rtp_buffer_get_ssrc(&rtp),
                   gst_rtp_buffer_get_seq(&rtp),
                   gst_rtp_buffer_get_marker(&rtp) != 0,
                   gst_rtp_buffer_get_payload_type(&rtp),
                   std::vector<std::uint8_t>(data, data + gst_rtp_buffer_get_payload_len(&rtp)),
                   std::nullopt,
                   gst_rtp_buffer_get_extension(&rtp) != FALSE};
        gpointer extension = nullptr;
        guint extension_size = 0;
        // Looks for the first extension element with id 6; when there is none, `playout_delay`
        // stays empty. Id 3 is handled the same way for `send_time`.
        if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, 6, 0, &extension, &extension_size)) {
            const auto* bytes = static_cast<const std::uint8_t*>(extension);
            r.playout_delay = std::vector<std::uint8_t>(bytes, bytes + extension_size);
        }
        if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, 3, 0, &extension, &extension_size)) {
            const auto* bytes = static_cast<const std::uint8_t*>(extension);
            r.send_time = std::vector<std::uint8_t>(bytes, bytes + extension_size);
        }
        gst_rtp_buffer_unmap(&rtp);
        {
            std::lock_guard lock(self->mutex_);
            // Parsing is done before the lock is taken, so getters are held up only for the move
            // into the list.
            self->packets_.push_back(std::move(r));
        }
        self->changed_.notify_all();
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

}  // namespace tellura::test
