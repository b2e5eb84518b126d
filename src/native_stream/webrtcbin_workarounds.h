// What the publisher does about webrtcbin 1.22 (GStreamer's WebRTC stack): each function says
// what the stack does wrong and how it is made up for.
#pragma once

#include <functional>

#include <gst/gst.h>

namespace tellura {

// Every sender of retransmissions that joins `pipeline` keeps `history_packets` packets, and
// names the track's SSRC before the first packet passes it.
void fix_retransmission_senders(GstElement* pipeline, guint history_packets);

// Calls `on_gone` (on a thread of the stack) when the DTLS transport under `webrtc`'s data
// channels closes or fails. Call once the answer is applied; nothing without a data section.
void watch_dtls_close(GstElement* webrtc, std::function<void()> on_gone);

}  // namespace tellura
