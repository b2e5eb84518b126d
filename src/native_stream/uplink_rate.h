// The pure parts of following the customer's uplink: the receiver's REMB estimate, the
// abs-send-time stamp that lets it make one, and the target rate drawn from both and from the
// loss its reports show.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tellura {

// The bitrate of a REMB message's FCI ("REMB", SSRC count, 6-bit exponent, 18-bit mantissa,
// then that many SSRCs), in bits per second, saturated at UINT64_MAX; nullopt when the FCI is
// not a complete REMB.
std::optional<std::uint64_t> parse_remb_fci(std::span<const std::uint8_t> fci);

// The abs-send-time extension's value for `since_epoch` (any fixed epoch): seconds in 6.18
// fixed point, the low 24 bits, so it wraps every 64 s.
std::uint32_t abs_send_time(std::chrono::nanoseconds since_epoch);

inline constexpr std::uint32_t uplink_floor_bps = 150'000;

// The rate the path carries now: the receiver's REMB estimate, capped further while its reports
// show heavy loss, clamped to [uplink_floor_bps, ceiling]. Not thread-safe: one owner.
class UplinkRate {
public:
    explicit UplinkRate(std::uint32_t ceiling_bps) noexcept;
    // A REMB estimate.
    void on_remb(std::uint64_t bps) noexcept;
    // A receiver report's fraction lost for our stream, in 256ths, as the report carries it.
    void on_fraction_lost(std::uint8_t fraction) noexcept;
    // 0 until the first REMB.
    std::uint32_t target_bps() const noexcept;

private:
    std::uint32_t clamp(std::uint64_t bps) const noexcept;

    std::uint32_t ceiling_;
    std::optional<std::uint32_t> remb_;
    // The cap from loss; the ceiling when the reports show none.
    std::uint32_t loss_cap_;
};

// Bytes that may leave: refilled at a rate up to a capacity, full when first used or after
// reset(). Not thread-safe.
class ByteBucket {
public:
    using Clock = std::chrono::steady_clock;

    // Refills up to `now` at `bytes_per_second` (a first call, or one after reset(), fills it to
    // `capacity`) and returns what it holds; below 0 while it is in debt.
    double refill(double bytes_per_second, double capacity, Clock::time_point now);
    void take(double bytes) { tokens_ -= bytes; }
    double tokens() const { return tokens_; }
    void reset() { filled_at_.reset(); }

private:
    double tokens_ = 0;  // bytes
    std::optional<Clock::time_point> filled_at_;
};

// When each packet may leave so that the path's queue stays short: a token bucket filled at
// pacing_factor × max(target, uplink_floor_bps), holding at most max(burst_packets full packets,
// burst_time of the rate). A target of 0 (no estimate yet) paces nothing. Not thread-safe.
class PacketPacer {
public:
    using Clock = ByteBucket::Clock;
    static constexpr std::uint32_t pacing_factor_percent = 150;
    static constexpr std::size_t burst_packets = 4;
    static constexpr std::size_t full_packet_bytes = 1200;
    static constexpr std::chrono::milliseconds burst_time{10};

    // The time at which a packet of `bytes` may leave, given the target now; `now` when it may
    // leave at once. The packet counts as sent at that time.
    Clock::time_point release_time(std::size_t bytes, std::uint32_t target_bps,
                                   Clock::time_point now);

private:
    ByteBucket bucket_;
};

// How many bytes of retransmissions may go out beside the paced pictures: a token bucket filled
// at retransmission_percent of max(target, uplink_floor_bps), holding at most burst_packets full
// packets or burst_time of that rate. On a path whose queue is full, the receiver asks again for
// most of what it lost; answering all of it would keep the queue full for good. A target of 0
// (no estimate yet) limits nothing. Not thread-safe.
class RetransmissionBudget {
public:
    using Clock = ByteBucket::Clock;
    static constexpr std::uint32_t retransmission_percent = 25;
    static constexpr std::size_t burst_packets = 8;
    static constexpr std::size_t full_packet_bytes = 1200;
    static constexpr std::chrono::milliseconds burst_time{200};

    // Whether a retransmission of `bytes` may leave now; it is counted when it may.
    bool admit(std::size_t bytes, std::uint32_t target_bps, Clock::time_point now);

private:
    ByteBucket bucket_;
};

}  // namespace tellura
