// The pure parts of following the customer's uplink: the receiver's REMB estimate, the
// abs-send-time stamp that lets it make one, and the target rate drawn from both and from the
// loss its reports show.
#pragma once

#include <chrono>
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

}  // namespace tellura
