#include "native_stream/webrtc_publisher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "common/bounded_queue.h"
#include "common/c_deleter.h"
#include "common/glib_owners.h"
#include "common/log.h"
#include "common/thread_annotations.h"
#include "native_stream/bounded_promise.h"
#include "native_stream/control_channel.h"
#include "native_stream/encoder.h"
#include "native_stream/ice_uri.h"
#include "native_stream/publisher_sdp.h"
#include "native_stream/rtp_framing.h"
#include "native_stream/turn_tls_relay.h"
#include "native_stream/uplink_rate.h"
#include "native_stream/webrtcbin_workarounds.h"

namespace tellura {
namespace {

constexpr std::size_t frame_queue_capacity = 8;
// appsrc's queue, in packets: a bounded key frame of a 1920 x 1080 stream is about 155 packets
// and a refinement picture may take more; the queue holds several such while the pacer holds
// them back.
constexpr guint track_queue_packets = 1024;
constexpr auto gathering_limit = std::chrono::seconds(4);
// Each step of the stack (creating the offer, applying a description) gets the same bound.
constexpr auto step_limit = std::chrono::milliseconds(4000);
// Remote ICE candidates accepted from one answer: each one costs connectivity checks.
constexpr std::size_t max_remote_candidates = 64;
// Retransmission history: one second of the stream's packets, with a floor for small streams.
constexpr std::uint32_t typical_packet_bytes = 1100;
constexpr guint min_retransmission_history_packets = 128;
// REMB is payload-specific feedback with format 15 (application layer).
constexpr guint remb_feedback_format = 15;
// What a packet gains on the way to the path, counted by the pacer: the SRTP tag, UDP and IPv4.
constexpr std::size_t transport_overhead_bytes = 10 + 8 + 20;
// Changes of the target rate are logged at most this often.
constexpr auto target_log_interval = std::chrono::milliseconds(500);

using ElementPtr = std::unique_ptr<GstElement, FreeWith<gst_object_unref>>;
using PadPtr = std::unique_ptr<GstPad, FreeWith<gst_object_unref>>;
using TransceiverPtr = std::unique_ptr<GstWebRTCRTPTransceiver, FreeWith<gst_object_unref>>;
using CapsPtr = std::unique_ptr<GstCaps, FreeWith<gst_caps_unref>>;
using DescriptionPtr =
    std::unique_ptr<GstWebRTCSessionDescription, FreeWith<gst_webrtc_session_description_free>>;
using TextPtr = std::unique_ptr<gchar, FreeWith<g_free>>;
using ChannelPtr = GObjectPtr<GstWebRTCDataChannel>;

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* raw = nullptr;
        gst_message_parse_error(message, &raw, nullptr);
        GErrorPtr error(raw);
        log::debug("native stream pipeline error: ", error ? error->message : "unknown");
    }
    // Nobody pops this bus: keep it empty. A dropped message is the handler's to release; it
    // holds a reference to the element that posted it.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// Hands the session's STUN and TURN servers to webrtcbin, before the offer creates the ICE
// stream that takes them. The log has counts and numbers, never a URL: TURN URLs hold credentials,
// which are overwritten here once handed over.
void use_ice_servers(GstElement* webrtc, WebRtcIceServers& config) {
    if (config.stun_server.empty() && config.turn_servers.empty() && config.unusable_urls == 0 &&
        config.unrelayed_turns_urls == 0) {
        return;
    }
    if (!config.stun_server.empty()) {
        g_object_set(webrtc, "stun-server", config.stun_server.c_str(), nullptr);
    }
    if (config.unused_stun_urls > 0) {
        log::debug("ICE servers: ", config.unused_stun_urls,
                   " STUN URLs after the first unused (webrtcbin takes one)");
    }
    if (config.unusable_urls > 0) {
        log::debug("ICE servers: ", config.unusable_urls,
                   " URLs unused: their host is a name, and libnice takes IP addresses only");
    }
    if (config.unrelayed_turns_urls > 0) {
        log::debug("ICE servers: ", config.unrelayed_turns_urls,
                   " turns: URLs unused: no TLS relay carries them");
    }
    std::size_t added = 0;
    for (std::size_t i = 0; i < config.turn_servers.size(); ++i) {
        std::string& uri = config.turn_servers[i];
        if (uri.starts_with("turns:")) {
            // libnice (0.1.21, RFC 5245 mode) opens a bare TCP connection for these.
            log::debug("ICE servers: TURN URL ", i + 1,
                       " is turns:, which libnice speaks as plain TURN over TCP, without TLS");
        }
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &ok);
        if (ok) {
            ++added;
        } else {
            log::debug("ICE servers: webrtcbin refused TURN URL ", i + 1, " of ",
                       config.turn_servers.size());
        }
        std::fill(uri.begin(), uri.end(), '\0');  // no copy of the credential stays behind
    }
    log::debug("ICE servers: ", config.stun_server.empty() ? "no" : "one", " STUN server, ", added,
               " TURN URLs");
}

// Gathering completion, shared with webrtcbin's signal thread.
struct Gathering {
    Mutex mutex;
    CondVar done_cv;
    bool done TELLURA_GUARDED_BY(mutex) = false;
};

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer user) {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    const std::shared_ptr<Gathering> gathering = shared_state<Gathering>(user);
    {
        MutexLock lock(gathering->mutex);
        gathering->done = true;
    }
    gathering->done_cv.notify_all();
}

}  // namespace

struct WebRtc::Core {
    // Declared before the pipeline, whose threads and signal handlers use it, so that it
    // outlives them.
    KeyFrameRequests key_frame_requests;
    // The runs of the pipeline's callbacks that get this Core as their data (each that reads it
    // opens a CallbackRuns::Run): handed over before each is connected, taken back once the
    // pipeline has stopped.
    CallbackRuns callback_runs;
    // The path's rate from the technician's RTCP (RTCP thread), and what was last logged of it.
    Mutex uplink_mutex;
    std::optional<UplinkRate> uplink TELLURA_GUARDED_BY(uplink_mutex);  // set by build
    std::uint32_t logged_target_bps TELLURA_GUARDED_BY(uplink_mutex) = 0;
    std::chrono::steady_clock::time_point logged_at TELLURA_GUARDED_BY(uplink_mutex){};
    std::atomic<std::uint32_t> target_bps{0};
    std::uint32_t stream_bps = 0;  // the stream's own rate; set by build, before media flows
    Mutex rtx_mutex;
    RetransmissionBudget rtx_budget TELLURA_GUARDED_BY(rtx_mutex);
    std::atomic<std::uint64_t> rtx_dropped{0};
    ElementPtr pipeline;
    GstElement* webrtc = nullptr;  // owned by the pipeline
    GstElement* appsrc = nullptr;  // owned by the pipeline
    std::uint32_t ssrc = 0;

    BoundedQueue<PacketBatch> frames{frame_queue_capacity};
    RtpTimestamps timestamps;    // stamped on the capture thread
    std::uint16_t sequence = 0;  // sample task only
    PacketPacer pacer;           // sample task only
    // The answer's ids of the playout-delay and abs-send-time extensions, 0 for none; set
    // before media flows.
    std::atomic<int> playout_delay_id{0};
    std::atomic<int> abs_send_time_id{0};

    // Whether the technician's side is connected (ICE and DTLS). Before that, pictures are not
    // sent: webrtcbin would hold them behind the handshake and deliver them late, stamped long
    // before their arrival, ahead of the key frame that the connection asks for.
    std::atomic<bool> peer_connected{false};
    std::atomic<bool> shutdown_fired{false};

    std::shared_ptr<ControlChannel> control;
    ChannelPtr channel;  // set by build

    ~Core() {
        stop_control();
        if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        callback_runs.take_back();  // the pipeline's threads have stopped
        if (relay) relay->stop();
    }

    // This Core as the data of a callback of the pipeline's, handed over to its threads.
    gpointer callback_data() noexcept {
        callback_runs.hand_over();
        return this;
    }

    Result<std::string, std::string> build(std::uint32_t width, std::uint32_t height,
                                           WebRtcIceServers& ice_servers);
    Result<Ok, std::string> apply_answer(const std::string& sdp);
    void feed(PacketBatch batch);
    std::atomic<bool> closed{false};

    void stop_control() noexcept {
        if (!control) return;  // creation failed before the channel's state existed
        if (std::shared_ptr<ControlSink> sink = control->end()) sink->stop();
    }

    // Carries the turns: servers over TLS; runs as a task of the run time. Null without them.
    std::shared_ptr<TurnTlsRelay> relay;

    void close() {
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        if (relay) relay->stop();  // after the pipeline: libnice's connections are gone then
        closed.store(true);
    }

    // A receiver that has just connected has no picture yet, and a still screen sends none: ask
    // the capture thread for a key frame.
    // Reads the technician's REMB estimates and the loss its reports show for our stream.
    void on_rtcp(GstBuffer* buffer) {
        GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
        if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
        std::optional<std::uint64_t> remb;
        std::optional<std::uint8_t> fraction_lost;
        GstRTCPPacket packet;
        for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
             more = gst_rtcp_packet_move_to_next(&packet)) {
            const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
            if (type == GST_RTCP_TYPE_PSFB &&
                gst_rtcp_packet_fb_get_type(&packet) == remb_feedback_format) {
                const guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
                const std::size_t words = gst_rtcp_packet_fb_get_fci_length(&packet);
                if (fci != nullptr) {
                    if (auto bps = parse_remb_fci({fci, words * 4})) remb = bps;
                }
            } else if (type == GST_RTCP_TYPE_RR || type == GST_RTCP_TYPE_SR) {
                const guint blocks = gst_rtcp_packet_get_rb_count(&packet);
                for (guint i = 0; i < blocks; ++i) {
                    guint32 block_ssrc = 0, highest = 0, jitter = 0, lsr = 0, dlsr = 0;
                    guint8 fraction = 0;
                    gint32 lost = 0;
                    gst_rtcp_packet_get_rb(&packet, i, &block_ssrc, &fraction, &lost, &highest,
                                           &jitter, &lsr, &dlsr);
                    if (block_ssrc == ssrc) fraction_lost = fraction;
                }
            }
        }
        gst_rtcp_buffer_unmap(&rtcp);
        if (!remb && !fraction_lost) return;

        MutexLock lock(uplink_mutex);
        if (!uplink) return;
        if (remb) uplink->on_remb(*remb);
        if (fraction_lost) uplink->on_fraction_lost(*fraction_lost);
        const std::uint32_t target = uplink->target_bps();
        target_bps.store(target, std::memory_order_relaxed);
        const auto now = std::chrono::steady_clock::now();
        if (target != logged_target_bps && now - logged_at >= target_log_interval) {
            logged_target_bps = target;
            logged_at = now;
            log::debug("uplink target ", target / 1000, " kbit/s (REMB ",
                       remb ? std::to_string(*remb / 1000) + " kbit/s" : std::string("unchanged"),
                       ", fraction lost ", fraction_lost ? int{*fraction_lost} : -1, "/256)");
        }
    }

    // The receiver's estimate reads the spacing of the send times against the spacing of the
    // arrivals, so the time is taken where the packet leaves for the socket: a wait in appsrc's
    // queue (its thread scheduled late on a busy machine) would look like a growing path queue.
    // Rewrites the stamp that feed put in the header's extension. Streaming thread.
    static GstPadProbeReturn stamp_send_time(GstPad*, GstPadProbeInfo* info, gpointer user) {
        const Core& core = *static_cast<Core*>(user);
        const CallbackRuns::Run run(core.callback_runs);
        const int id = core.abs_send_time_id.load(std::memory_order_relaxed);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (id == 0 || buffer == nullptr) return GST_PAD_PROBE_OK;
        // Only the header and its extension are mapped: the payload stays where feed put it. A
        // buffer shared elsewhere is copied first, its memories shared but for those two.
        buffer = gst_buffer_make_writable(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp)) return GST_PAD_PROBE_OK;
        gpointer data = nullptr;
        guint size = 0;
        if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, static_cast<guint8>(id), 0, &data,
                                                        &size) &&
            size == 3) {
            const std::array<std::uint8_t, 3> stamp =
                abs_send_time_bytes(std::chrono::steady_clock::now().time_since_epoch());
            std::copy(stamp.begin(), stamp.end(), static_cast<std::uint8_t*>(data));
        }
        gst_rtp_buffer_unmap(&rtp);
        return GST_PAD_PROBE_OK;
    }

    static void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer user) {
        Core& core = *static_cast<Core*>(user);
        const CallbackRuns::Run run(core.callback_runs);
        core.on_rtcp(buffer);
    }

    // Hands the receiver's picture-loss and full-intra requests (upstream force-key-unit events
    // on the track's pad) to the capture thread, which makes its next picture a key frame.
    static GstPadProbeReturn route_key_frame_requests(GstPad*, GstPadProbeInfo* info,
                                                      gpointer user) {
        Core& core = *static_cast<Core*>(user);
        const CallbackRuns::Run run(core.callback_runs);
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        const GstStructure* s = event ? gst_event_get_structure(event) : nullptr;
        if (s && gst_structure_has_name(s, "GstForceKeyUnit")) {
            core.key_frame_requests.request();
            return GST_PAD_PROBE_DROP;
        }
        return GST_PAD_PROBE_OK;
    }

    // Retransmissions leave webrtcbin's sender of retransmissions beside the paced pictures; they
    // get a budget of their own (RetransmissionBudget), and what is over it is not resent. The
    // receiver asks for a key frame when it cannot repair a picture.
    static GstPadProbeReturn limit_retransmissions(GstPad*, GstPadProbeInfo* info, gpointer user) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (buffer == nullptr || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
            return GST_PAD_PROBE_OK;
        }
        const bool retransmission = gst_rtp_buffer_get_payload_type(&rtp) != video_payload_type;
        gst_rtp_buffer_unmap(&rtp);
        if (!retransmission) return GST_PAD_PROBE_OK;
        Core& core = *static_cast<Core*>(user);
        const CallbackRuns::Run run(core.callback_runs);
        const std::uint32_t target = core.target_bps.load(std::memory_order_relaxed);
        bool admitted = false;
        {
            MutexLock lock(core.rtx_mutex);
            admitted = core.rtx_budget.admit(gst_buffer_get_size(buffer), target,
                                             std::chrono::steady_clock::now());
        }
        if (admitted) return GST_PAD_PROBE_OK;
        const std::uint64_t dropped = core.rtx_dropped.fetch_add(1, std::memory_order_relaxed) + 1;
        if ((dropped & (dropped - 1)) == 0) {  // 1, 2, 4, 8, ...: the log stays short
            log::debug("retransmissions over their budget at ", target / 1000, " kbit/s: ", dropped,
                       " not resent so far");
        }
        return GST_PAD_PROBE_DROP;
    }

    static void on_rtx_sender_added(GstBin*, GstBin*, GstElement* element, gpointer user) {
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "rtprtxsend") != 0) return;
        PadPtr src(gst_element_get_static_pad(element, "src"));
        // `user` was handed over when this handler was connected; the probe's runs take it over
        // from there.
        if (src)
            gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, limit_retransmissions, user,
                              nullptr);
    }

    // The RTP session of the bundled transport reads every RTCP packet the technician sends.
    static void on_session_added(GstBin*, GstBin*, GstElement* element, gpointer user) {
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "rtpsession") != 0) return;
        GObject* session = nullptr;
        g_object_get(element, "internal-session", &session, nullptr);
        if (session == nullptr) return;
        // `user` was handed over when this handler was connected (see limit_retransmissions).
        g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), user);
        g_object_unref(session);
    }

    static void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer user) {
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc, "connection-state", &state, nullptr);
        Core& core = *static_cast<Core*>(user);
        const CallbackRuns::Run run(core.callback_runs);
        const bool connected = state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
        core.peer_connected.store(connected);
        if (connected) core.key_frame_requests.request();
        // The technician is gone: what they hold is let go at once, not when the stream stops.
        if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
            state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
            log::debug("peer connection ",
                       state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ? "failed" : "closed");
            if (core.control) core.control->technician_gone();
        }
    }
};

Result<std::string, std::string> WebRtc::Core::build(std::uint32_t width, std::uint32_t height,
                                                     WebRtcIceServers& ice_servers) {
    pipeline.reset(gst_pipeline_new("tellura-publisher"));
    webrtc = gst_element_factory_make("webrtcbin", "peer");
    appsrc = gst_element_factory_make("appsrc", "track");
    if (!pipeline || !webrtc || !appsrc) {
        if (webrtc) gst_object_unref(gst_object_ref_sink(webrtc));
        if (appsrc) gst_object_unref(gst_object_ref_sink(appsrc));
        webrtc = appsrc = nullptr;
        return fail(std::string("the WebRTC stack is not installed (GStreamer webrtcbin)"));
    }
    gst_bin_add_many(GST_BIN(pipeline.get()), appsrc, webrtc, nullptr);
    {
        GstBus* bus = gst_element_get_bus(pipeline.get());
        gst_bus_set_sync_handler(bus, on_bus_message, nullptr, nullptr);
        gst_object_unref(bus);
    }

    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    use_ice_servers(webrtc, ice_servers);

    CapsPtr caps(gst_caps_from_string(video_rtp_caps(width, height, ssrc).c_str()));
    g_object_set(appsrc, "caps", caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME,
                 "do-timestamp", TRUE, "max-buffers", static_cast<guint64>(track_queue_packets),
                 "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, "block", FALSE, nullptr);

    PadPtr src(gst_element_get_static_pad(appsrc, "src"));
    gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, route_key_frame_requests,
                      callback_data(), nullptr);
    gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, stamp_send_time, callback_data(),
                      nullptr);
    g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state),
                     callback_data());

    // Link first, then configure the transceiver the link created: one m-line, send-only.
    PadPtr sink(gst_element_request_pad_simple(webrtc, "sink_%u"));
    if (!sink || gst_pad_link(src.get(), sink.get()) != GST_PAD_LINK_OK) {
        return fail(std::string("the WebRTC stack refused the video track"));
    }
    GstWebRTCRTPTransceiver* raw_transceiver = nullptr;
    g_object_get(sink.get(), "transceiver", &raw_transceiver, nullptr);
    TransceiverPtr transceiver(raw_transceiver);
    if (!transceiver) return fail(std::string("the WebRTC stack created no transceiver"));
    // "do-nack" offers retransmission (RTX) beside the H.264 payload; a technician that does
    // not take it gets the stream without.
    g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "codec-preferences", caps.get(), "do-nack", TRUE, nullptr);
    const guint history_packets =
        std::max(stream_bitrate_bps(width, height, rtp_clock_rate / rtp_timestamp_step) / 8 /
                     typical_packet_bytes,
                 min_retransmission_history_packets);
    fix_retransmission_senders(pipeline.get(), history_packets);
    stream_bps = stream_bitrate_bps(width, height, rtp_clock_rate / rtp_timestamp_step);
    {
        MutexLock lock(uplink_mutex);
        uplink.emplace(stream_bps);
    }
    g_signal_connect(pipeline.get(), "deep-element-added", G_CALLBACK(on_session_added),
                     callback_data());
    g_signal_connect(pipeline.get(), "deep-element-added", G_CALLBACK(on_rtx_sender_added),
                     callback_data());

    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return fail(std::string("the WebRTC pipeline could not start"));
    }
    // Made before the offer, so that the offer carries its m=application section after the
    // video's.
    GstWebRTCDataChannel* raw_channel = nullptr;
    g_signal_emit_by_name(webrtc, "create-data-channel", "control", nullptr, &raw_channel);
    channel.reset(raw_channel);
    if (!channel) return fail(std::string("the WebRTC stack refused the control channel"));
    ControlChannel::attach(control, webrtc, channel.get());

    auto gathering = std::make_shared<Gathering>();
    const gulong handler = connect_shared(webrtc, "notify::ice-gathering-state",
                                          G_CALLBACK(on_gathering_state), gathering);
    struct Disconnect {
        GstElement* e;
        gulong id;
        ~Disconnect() { g_signal_handler_disconnect(e, id); }
    } disconnect{webrtc, handler};

    BoundedPromise offer_promise;
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, offer_promise.get());
    auto offer_reply = offer_promise.wait(step_limit, "create the offer");
    if (!offer_reply) return fail(std::move(offer_reply).error());
    GstWebRTCSessionDescription* raw_offer = nullptr;
    if (*offer_reply) {
        gst_structure_get(*offer_reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw_offer,
                          nullptr);
    }
    DescriptionPtr offer(raw_offer);
    if (!offer) return fail(std::string("the WebRTC stack created no offer"));

    const auto gathering_started = std::chrono::steady_clock::now();
    BoundedPromise local_promise;
    g_signal_emit_by_name(webrtc, "set-local-description", offer.get(), local_promise.get());
    auto local_reply = local_promise.wait(step_limit, "set the local description");
    if (!local_reply) return fail(std::move(local_reply).error());

    {
        UniqueLock lock(gathering->mutex);
        gathering->done_cv.wait_until(
            lock, gathering_started + gathering_limit,
            [&]() TELLURA_REQUIRES(gathering->mutex) { return gathering->done; });
    }

    GstWebRTCSessionDescription* raw_local = nullptr;
    g_object_get(webrtc, "local-description", &raw_local, nullptr);
    DescriptionPtr local(raw_local);
    if (!local || !local->sdp) return fail(std::string("native WebRTC offer unavailable"));
    TextPtr text(gst_sdp_message_as_text(local->sdp));
    if (!text) return fail(std::string("native WebRTC offer unavailable"));
    return std::string(text.get());
}

Result<Ok, std::string> WebRtc::Core::apply_answer(const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message) {
        if (message) gst_sdp_message_free(message);
        return fail(std::string("could not parse the SDP answer"));
    }
    DescriptionPtr answer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message));
    if (const std::size_t n = count_candidates(*answer->sdp); n > max_remote_candidates) {
        return fail("the SDP answer has " + std::to_string(n) + " ICE candidates, more than " +
                    std::to_string(max_remote_candidates));
    }
    playout_delay_id.store(answered_extension_id(*answer->sdp, playout_delay_uri),
                           std::memory_order_relaxed);
    abs_send_time_id.store(answered_extension_id(*answer->sdp, abs_send_time_uri),
                           std::memory_order_relaxed);
    BoundedPromise promise;
    g_signal_emit_by_name(webrtc, "set-remote-description", answer.get(), promise.get());
    auto reply = promise.wait(step_limit, "apply the SDP answer");
    if (!reply) return fail(std::move(reply).error());
    // Without a data section there is no control to end.
    watch_dtls_close(webrtc, [control = control] { control->technician_gone(); });
    return Ok{};
}

void WebRtc::Core::feed(PacketBatch batch) {
    const std::uint32_t target = target_bps.load(std::memory_order_relaxed);
    const RtpHeaderExtensions negotiated{abs_send_time_id.load(std::memory_order_relaxed),
                                         playout_delay_id.load(std::memory_order_relaxed)};
    for (std::size_t index = 0; index < batch.packets.size(); ++index) {
        RtpPayload& packet = batch.packets[index];
        // The send time goes first: stamped here, and again as the packet leaves appsrc's queue
        // (stamp_send_time), from where webrtcbin hands it to the socket at once.
        const RtpHeaderExtensions carried = extensions_of_packet(negotiated, index);
        const std::size_t header_size = rtp_header_bytes(carried);

        // A key frame of tens of kilobytes sent as one burst would sit in the path's queue (a
        // home router's holds a second or more) and read as overuse to the technician's
        // estimate: the packets leave at a little above the target instead. Closing the queue
        // ends the wait at once. Before the first estimate they leave at a little above the
        // stream's own rate, which the encoder holds then.
        const auto now = std::chrono::steady_clock::now();
        const auto release =
            pacer.release_time(header_size + packet.payload.size() + transport_overhead_bytes,
                               target != 0 ? target : stream_bps, now);
        if (release > now && frames.wait_closed_until(release)) return;

        // The header and its extensions are written while the buffer holds nothing else: with
        // the payload in it, adding an extension would map the payload for writing, which
        // copies a read-only memory.
        GstBuffer* buffer = gst_buffer_new();
        gst_rtp_buffer_allocate_data(buffer, 0, 0, 0);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp)) {
            // Only a header GStreamer has just allocated is mapped: a failure is its own fault.
            gst_buffer_unref(buffer);
            log::warning("RTP: could not write a packet header; the packet is not sent");
            continue;
        }
        gst_rtp_buffer_set_marker(&rtp, packet.marker);
        gst_rtp_buffer_set_payload_type(&rtp, video_payload_type);
        gst_rtp_buffer_set_seq(&rtp, sequence);
        gst_rtp_buffer_set_timestamp(&rtp, batch.rtp_timestamp);
        gst_rtp_buffer_set_ssrc(&rtp, ssrc);
        if (carried.send_time_id != 0) {
            const std::array<std::uint8_t, 3> stamp =
                abs_send_time_bytes(std::chrono::steady_clock::now().time_since_epoch());
            gst_rtp_buffer_add_extension_onebyte_header(
                &rtp, static_cast<guint8>(carried.send_time_id), stamp.data(), stamp.size());
        }
        if (carried.playout_delay_id != 0) {
            const std::array<std::uint8_t, 3> no_delay{};
            gst_rtp_buffer_add_extension_onebyte_header(
                &rtp, static_cast<guint8>(carried.playout_delay_id), no_delay.data(),
                no_delay.size());
        }
        gst_rtp_buffer_unmap(&rtp);
        ++sequence;

        // The payload moves into the buffer: GStreamer frees it with the buffer, on its own
        // thread.
        auto* owned = new Bytes(std::move(packet.payload));
        GstMemory* body =
            gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0,
                                   owned->size(), hand_to_callback(owned), delete_boxed<Bytes>);
        gst_buffer_append_memory(buffer, body);
        gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);  // takes the buffer; result unused
    }
}

WebRtc::WebRtc(std::shared_ptr<Core> core, StreamRuntime::Handle runtime)
    : core_(std::move(core)), runtime_(std::move(runtime)) {}

WebRtc::~WebRtc() = default;

Result<WebRtc::Created, std::string> WebRtc::create(StreamRuntime& runtime, std::uint32_t width,
                                                    std::uint32_t height, std::string greeting,
                                                    std::shared_ptr<ControlSink> sink,
                                                    std::vector<IceServer> ice_servers,
                                                    std::string extra_ca_pem) {
    auto core = std::make_shared<Core>();
    // The relay listens before webrtcbin learns its ports, and runs before gathering starts:
    // libnice connects to it during gathering.
    bool relay_tried = false;
    WebRtcIceServers config =
        webrtcbin_ice_servers(ice_servers, [&](const IceUrl& url) -> std::optional<std::uint16_t> {
            if (!relay_tried) {
                relay_tried = true;
                core->relay = TurnTlsRelay::create(std::move(extra_ca_pem));
            }
            return core->relay ? core->relay->listen(url) : std::nullopt;
        });
    if (core->relay) {
        runtime.spawn([relay = core->relay] { relay->run(); },
                      [relay = core->relay] { relay->stop(); });
    }
    core->control = std::make_shared<ControlChannel>(std::move(greeting), std::move(sink));
    std::random_device random;
    core->ssrc = random();
    core->sequence = static_cast<std::uint16_t>(random());

    Result<std::string, std::string> offer = fail(std::string("native WebRTC offer unavailable"));
    const StreamRuntime::Handle handle = runtime.handle();
    if (!handle.run([&] {
            offer = core->build(width, height, config);
            if (!offer) core.reset();  // releases the pipeline on the run time, stops the sink
        })) {
        return fail(std::string("native WebRTC runtime: the run time has ended"));
    }
    if (!offer) return fail(std::move(offer).error());

    runtime.spawn(
        [core] {
            while (std::optional<PacketBatch> batch = core->frames.pop()) {
                core->feed(std::move(*batch));
            }
        },
        [core] { core->frames.close(); });
    return Created{std::shared_ptr<WebRtc>(new WebRtc(std::move(core), handle)),
                   std::move(offer.value())};
}

Result<Ok, std::string> WebRtc::answer(std::string_view sdp) {
    Result<Ok, std::string> result =
        fail(std::string("native WebRTC runtime: the run time has ended"));
    const std::string text(sdp);
    runtime_.run([&] { result = core_->apply_answer(text); });
    return result;
}

void WebRtc::send(EncodedAccessUnit unit) {
    PacketBatch batch;
    batch.rtp_timestamp = core_->timestamps.stamp(unit.captured_at);
    // The picture's time counts even while it is not sent (see Core::peer_connected).
    if (!core_->peer_connected.load()) return;
    batch.packets = packetize_access_unit(unit);
    core_->frames.push(std::move(batch));  // false once closed: dropped without a report
}

bool WebRtc::send_control(const std::string& text) {
    return core_->control->send(core_->channel.get(), text);
}

void WebRtc::stop_control() noexcept { core_->stop_control(); }

void WebRtc::fire_shutdown() noexcept {
    core_->stop_control();
    if (core_->shutdown_fired.exchange(true)) return;
    // Ends a pacing wait of the sample task at once; pictures sent after this are dropped.
    core_->frames.close();
    // The pipeline is closed on the run time's job thread, behind any job already queued. A run
    // time that has ended has joined its threads, so closing here cannot race them.
    std::shared_ptr<Core> core = core_;
    bool posted = false;
    try {
        posted = runtime_.post([core] { core->close(); });
    } catch (...) {
        // No memory for the job: close here instead.
    }
    if (!posted) core->close();
}

bool WebRtc::closed() const noexcept { return core_->closed.load(); }

KeyFrameRequests* WebRtc::key_frame_requests() noexcept { return &core_->key_frame_requests; }

std::uint32_t WebRtc::target_bitrate_bps() const noexcept {
    return core_->target_bps.load(std::memory_order_relaxed);
}

std::uint32_t WebRtc::next_timestamp() const noexcept { return core_->timestamps.next(); }

}  // namespace tellura
