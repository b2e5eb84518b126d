// The publisher's side of the SDP: the video track's RTP caps, from which webrtcbin writes the
// offer's video section, and what the technician's answer says about it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <gst/sdp/sdp.h>

namespace tellura {

inline constexpr int video_payload_type = 96;

// The RTP header extension by which a sender asks the receiver for a playout delay, offered as
// zero: a receiver that takes it shows each picture as soon as it is decoded instead of at a
// time it predicts from the RTP timestamps. After a still period the timestamps jump, and
// Chromium's prediction then held some complete pictures back for 100 to 300 ms.
inline constexpr std::string_view playout_delay_uri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr int offered_playout_delay_id = 6;
// The send time of each packet, by which Chromium estimates the path's rate from the growth of
// its queue and reports the estimate back in REMB messages. No "goog-remb" feedback line is
// needed for that (webrtcbin 1.22 writes none, whatever the caps say): Debian's Chromium runs
// this receive-side estimate when the transport-wide sequence extension is not negotiated, and
// sends REMB from it.
inline constexpr std::string_view abs_send_time_uri =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr int offered_abs_send_time_id = 3;

// "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e0" + the hex digits of
// `h264_level` for the stream at the capture loop's frame rate.
std::string h264_format_parameters(std::uint32_t width, std::uint32_t height);

// The RTP caps of the video track (H.264 at the level above, retransmission and key-frame
// feedback, the two header extensions above, `ssrc`), as a caps string. The field order is the fmtp
// line's.
std::string video_rtp_caps(std::uint32_t width, std::uint32_t height, std::uint32_t ssrc);

// The "a=candidate" attributes of a description, at session and media level.
std::size_t count_candidates(const GstSDPMessage& sdp);

// The id under which the first video section keeping the extension `uri` keeps it; 0 when the
// receiver did not take it (or gave an id a one-byte header cannot carry: 1 to 14 only).
int answered_extension_id(const GstSDPMessage& sdp, std::string_view uri);

}  // namespace tellura
