#include "native_stream/rtp_framing.h"

#include "native_stream/uplink_rate.h"

namespace tellura {

std::uint32_t RtpTimestamps::stamp(
    std::optional<std::chrono::steady_clock::time_point> captured_at) {
    if (!captured_at) return next_.fetch_add(rtp_timestamp_step, std::memory_order_relaxed);
    if (!anchor_time_) {
        anchor_time_ = *captured_at;
        anchor_timestamp_ = next_.load(std::memory_order_relaxed);
    }
    using RtpTicks = std::chrono::duration<std::int64_t, std::ratio<1, rtp_clock_rate>>;
    const auto ticks = std::chrono::round<RtpTicks>(*captured_at - *anchor_time_).count();
    // Modulo 2^32, as RTP timestamps wrap; a capture time before the anchor counts back.
    const std::uint32_t timestamp = anchor_timestamp_ + static_cast<std::uint32_t>(ticks);
    next_.store(timestamp + rtp_timestamp_step, std::memory_order_relaxed);
    return timestamp;
}

RtpHeaderExtensions extensions_of_packet(const RtpHeaderExtensions& negotiated, std::size_t index) {
    // The receiver keeps a playout delay until told otherwise, but needs it again after a loss:
    // once a frame is enough. The send time feeds its rate estimate from every packet.
    return {negotiated.send_time_id, index == 0 ? negotiated.playout_delay_id : 0};
}

std::size_t rtp_header_bytes(const RtpHeaderExtensions& carried) {
    constexpr std::size_t fixed = 12;
    constexpr std::size_t block_header = 4;
    constexpr std::size_t element = 4;  // id and length, then 3 bytes: a 32-bit word each
    const std::size_t elements =
        (carried.send_time_id != 0 ? 1 : 0) + (carried.playout_delay_id != 0 ? 1 : 0);
    return fixed + (elements == 0 ? 0 : block_header + element * elements);
}

std::array<std::uint8_t, 3> abs_send_time_bytes(std::chrono::nanoseconds since_epoch) {
    const std::uint32_t stamp = abs_send_time(since_epoch);
    return {static_cast<std::uint8_t>(stamp >> 16), static_cast<std::uint8_t>(stamp >> 8),
            static_cast<std::uint8_t>(stamp)};
}

}  // namespace tellura
