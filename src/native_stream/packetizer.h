// RTP payloads (RFC 6184, packetization mode 1) for one encoded frame: NAL units of up to 1180
// bytes travel whole, larger ones as FU-A fragments; no aggregation packets. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "native_stream/encoded_access_unit.h"

namespace tellura {

inline constexpr std::size_t max_single_nal_payload_bytes = 1180;
inline constexpr std::size_t fu_a_fragment_bytes = 1178;

// One RTP payload (1 to 1180 bytes) and the marker bit of the packet that carries it.
struct RtpPayload {
    Bytes payload;
    bool marker = false;
};

// One frame on its way to the publisher. `rtp_timestamp` is on the 90 kHz clock, set by the
// sender; `packets` is in sending order and may be empty (a dropped frame).
struct PacketBatch {
    std::uint32_t rtp_timestamp = 0;
    std::vector<RtpPayload> packets;
};

// The payloads carrying one NAL unit (first byte the NAL header); the last one carries `marker`.
// An empty unit gives no payloads.
std::vector<RtpPayload> packetize(std::span<const std::uint8_t> nal, bool marker);

// The payloads of one frame: `sps` and `pps` first when `send_parameter_sets` is set (in-band
// parameter sets, by their listed type, are then left out), then the units of `nals`; the marker
// is on the last payload of the frame's last listed unit. An empty unit, or one outside `data`,
// ends the frame there.
std::vector<RtpPayload> packetize_access_unit(const EncodedAccessUnit& unit);

}  // namespace tellura
