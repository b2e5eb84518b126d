#include "native_stream/webrtcbin_workarounds.h"

#include <memory>

#include <gst/rtp/gstrtpbuffer.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "common/c_deleter.h"
#include "common/glib_owners.h"
#include "common/log.h"
#include "native_stream/rtp_framing.h"

namespace tellura {
namespace {

using CapsPtr = std::unique_ptr<GstCaps, FreeWith<gst_caps_unref>>;
using PadPtr = std::unique_ptr<GstPad, FreeWith<gst_object_unref>>;

// With the video bundled with the data channel, webrtcbin sends the track through a funnel
// whose caps name no SSRC, so the sender of retransmissions learns the track's SSRC only from
// its packets, and the session learns the retransmission SSRC only with the first resent
// packet. No report has announced that SSRC then, and a receiver that validates a new SSRC by
// two packets in sequence (GStreamer's) holds a lone resent packet back for good. Before the
// first packet passes, the caps are completed with the track's SSRC and payload type: the
// sender of retransmissions then names its SSRC (the one of the offer's FID group) at once, and
// the session reports it from the start, as without bundling. `user` shares whether that is done
// (streaming thread only).
GstPadProbeReturn announce_media_ssrc(GstPad* pad, GstPadProbeInfo* info, gpointer user) {
    const std::shared_ptr<bool> shared = shared_state<bool>(user);
    bool& announced = *shared;
    if (announced) return GST_PAD_PROBE_OK;
    if ((info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
            GstCaps* caps = nullptr;
            gst_event_parse_caps(event, &caps);
            guint ssrc = 0;
            const GstStructure* s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
            if (s && gst_structure_get_uint(s, "ssrc", &ssrc)) announced = true;
        }
        return GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0
                            ? gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info), 0)
                            : GST_PAD_PROBE_INFO_BUFFER(info);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (buffer == nullptr || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
        return GST_PAD_PROBE_OK;
    }
    const guint ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    const gint payload = gst_rtp_buffer_get_payload_type(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    announced = true;
    CapsPtr current(gst_pad_get_current_caps(pad));
    CapsPtr caps(current ? gst_caps_copy(current.get())
                         : gst_caps_new_empty_simple("application/x-rtp"));
    GstStructure* s = gst_caps_get_structure(caps.get(), 0);
    gst_structure_set(s, "ssrc", G_TYPE_UINT, ssrc, "payload", G_TYPE_INT, payload, nullptr);
    if (!gst_structure_has_field(s, "clock-rate")) {
        gst_structure_set(s, "clock-rate", G_TYPE_INT, gint{rtp_clock_rate}, nullptr);
    }
    gst_pad_send_event(pad, gst_event_new_caps(caps.get()));
    return GST_PAD_PROBE_OK;
}

// The sender of retransmissions keeps the packets of about one second of the stream's rate
// (`user`, a count of packets): a NACK comes one round trip after the loss, and a key frame alone
// can be 70 packets. Counted in packets, not time, so that the last frame before a still period
// can still be resent when the next frame, seconds later, shows that it was lost.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer user) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "rtprtxsend") != 0) return;
    g_object_set(element, "max-size-time", 0u, "max-size-packets", GPOINTER_TO_UINT(user), nullptr);
    PadPtr sink(gst_element_get_static_pad(element, "sink"));
    if (sink) {
        gst_pad_add_probe(sink.get(),
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                       GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          announce_media_ssrc, share_with_callback(std::make_shared<bool>(false)),
                          delete_boxed<std::shared_ptr<bool>>);
    }
}

using GoneCallback = std::function<void()>;

// The DTLS transport under the data channels (any thread of the stack).
void on_dtls_state(GObject* transport, GParamSpec*, gpointer user) {
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(transport, "state", &state, nullptr);
    if (state != GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED &&
        state != GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) {
        return;
    }
    log::debug("secure transport ",
               state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED ? "failed" : "closed");
    (*shared_state<GoneCallback>(user))();
}

}  // namespace

void fix_retransmission_senders(GstElement* pipeline, guint history_packets) {
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_element_added),
                     GUINT_TO_POINTER(history_packets));
}

// A technician that closes its connection (Chromium's close(), or its tab going) sends a DTLS
// close alert, which webrtcbin 1.22 shows only as the DTLS transport's state: the peer
// connection's state stays "connected", and the data channels never report their closing. The
// transport is known once the answer is applied.
void watch_dtls_close(GstElement* webrtc, std::function<void()> on_gone) {
    GObject* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp == nullptr) return;
    GObject* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    g_object_unref(sctp);
    if (dtls == nullptr) return;
    connect_shared(dtls, "notify::state", G_CALLBACK(on_dtls_state),
                   std::make_shared<GoneCallback>(std::move(on_gone)));
    g_object_unref(dtls);
}

}  // namespace tellura
