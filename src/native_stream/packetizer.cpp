/*
 * Cuts the NAL units of one encoded frame into RTP payloads of at most 1180 bytes. Both public
 * functions hand their units to `append_packets`, which adds to the caller's vector, so payloads
 * stand in the order of the calls and the caller decides which unit gets the marker.
 */
#include "native_stream/packetizer.h"

#include <algorithm>

#include "native_stream/h264_nal.h"

namespace tellura {
namespace {

constexpr std::uint8_t fu_start_bit = 0x80;
constexpr std::uint8_t fu_end_bit = 0x40;

// Appends instead of returning a list so that a frame's payloads are built in place: every NAL
// byte is copied once, into a buffer allocated at its final size.
void append_packets(std::span<const std::uint8_t> nal, bool marker, std::vector<RtpPayload>& out) {
    if (nal.empty()) {
        return;
    }
    if (nal.size() <= max_single_nal_payload_bytes) {
        out.push_back({Bytes(nal.begin(), nal.end()), marker});
        return;
    }
    const std::uint8_t header = nal[0];
    // The NAL header is not sent as a byte of its own: its nal_ref_idc bits go here and its type
    // into each fragment's second byte.
    const auto indicator = static_cast<std::uint8_t>((header & nal_ref_idc_mask) | nal_type_fu_a);
    const auto nal_type = static_cast<std::uint8_t>(header & nal_type_mask);
    std::span<const std::uint8_t> rest = nal.subspan(1);
    // Rounds up. A 3000-byte unit leaves 2999 bytes after its header: 4176 / 1178 gives 3
    // fragments, of 1178, 1178 and 643 bytes. The smallest unit that gets here, 1181 bytes, gives
    // 2, so no fragment has both the start and the end bit.
    const std::size_t count = (rest.size() + fu_a_fragment_bytes - 1) / fu_a_fragment_bytes;
    if (out.capacity() < out.size() + count) {
        out.reserve(std::max(out.size() + count, 2 * out.capacity()));  // keep growth geometric
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t take = std::min(fu_a_fragment_bytes, rest.size());
        const bool first = i == 0;
        const bool last = i + 1 == count;
        Bytes payload(2 + take);
        payload[0] = indicator;
        payload[1] = static_cast<std::uint8_t>(nal_type | (first ? fu_start_bit : 0) |
                                               (last ? fu_end_bit : 0));
        std::copy_n(rest.begin(), take, payload.begin() + 2);
        out.push_back({std::move(payload), last && marker});
        rest = rest.subspan(take);
    }
}

}  // namespace

std::vector<RtpPayload> packetize(std::span<const std::uint8_t> nal, bool marker) {
    std::vector<RtpPayload> out;
    append_packets(nal, marker, out);
    return out;
}

std::vector<RtpPayload> packetize_access_unit(const EncodedAccessUnit& unit) {
    std::vector<RtpPayload> out;
    const bool flagged = unit.send_parameter_sets;
    if (flagged && unit.sps) {
        append_packets(*unit.sps, false, out);
    }
    if (flagged && unit.pps) {
        append_packets(*unit.pps, false, out);
    }

    for (std::size_t i = 0; i < unit.nals.size(); ++i) {
        const NalUnit& listed = unit.nals[i];
        const std::span<const std::uint8_t> nal = unit.bytes(listed);
        // Payloads appended so far stay in the result, none with the marker, which goes to the
        // last listed unit alone.
        if (nal.empty()) {
            break;
        }
        const bool last = i + 1 == unit.nals.size();
        if (!(flagged && (listed.type == nal_type_sps || listed.type == nal_type_pps))) {
            append_packets(nal, last, out);
        }
    }
    return out;
}

}  // namespace tellura
