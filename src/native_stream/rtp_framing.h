// RTP framing of the video track, apart from GStreamer: the 90 kHz timestamps of its frames and
// what each packet's header carries besides them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tellura {

// The RTP clock of the video track, and its step per frame at the capture loop's 20 frames per
// second.
inline constexpr std::uint32_t rtp_clock_rate = 90000;
inline constexpr std::uint32_t rtp_timestamp_step = rtp_clock_rate / 20;

// The timestamps of one track's frames, modulo 2^32. Frames without a capture time are stamped
// one frame period apart (first, first + 4500, ...); a frame with one gets the 90 kHz time since
// the first such frame, added to that frame's timestamp. `stamp` from one thread at a time,
// `next` from any.
class RtpTimestamps {
public:
    explicit RtpTimestamps(std::uint32_t first = 0) : next_(first) {}

    // The timestamp of the next frame, captured at `captured_at` when known.
    std::uint32_t stamp(std::optional<std::chrono::steady_clock::time_point> captured_at);
    // The timestamp the next frame gets if it has no capture time.
    std::uint32_t next() const noexcept { return next_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> next_;
    // The first frame with a capture time and its timestamp; later capture times count from it.
    std::optional<std::chrono::steady_clock::time_point> anchor_time_;
    std::uint32_t anchor_timestamp_ = 0;
};

// The one-byte header extensions (RFC 8285) of the track, by the ids the answer gave them; 0:
// not negotiated, and not sent.
struct RtpHeaderExtensions {
    int send_time_id = 0;      // abs-send-time, on every packet
    int playout_delay_id = 0;  // playout delay, minimum and maximum 0, on each frame's first packet
};

// The extensions carried by packet `index` (from 0) of a frame, under the `negotiated` ids.
RtpHeaderExtensions extensions_of_packet(const RtpHeaderExtensions& negotiated, std::size_t index);

// The bytes of an RTP header without CSRCs carrying `carried`: 12, then the extension block
// (4 bytes, and 4 for each element) when there is one.
std::size_t rtp_header_bytes(const RtpHeaderExtensions& carried);

// The abs-send-time element's data for the time `since_epoch` of the sender's clock: 24 bits
// of 6.18 fixed-point seconds, big-endian.
std::array<std::uint8_t, 3> abs_send_time_bytes(std::chrono::nanoseconds since_epoch);

}  // namespace tellura
