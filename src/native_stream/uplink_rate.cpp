#include "native_stream/uplink_rate.h"

#include <algorithm>
#include <limits>

namespace tellura {
namespace {

// Loss above a tenth means the path drops what we send beyond what retransmission repairs:
// the cap falls by half the loss. Below 2 % the cap grows 8 % a report (about one a second),
// so that a rate cut by a burst of loss (an outage's report shows nearly all lost) climbs back
// over some seconds, not at once.
constexpr std::uint8_t heavy_loss = 26;  // of 256, about 10 %
constexpr std::uint8_t light_loss = 5;   // about 2 %
constexpr std::uint64_t loss_cap_growth_percent = 108;

}  // namespace

std::optional<std::uint64_t> parse_remb_fci(std::span<const std::uint8_t> fci) {
    if (fci.size() < 8 || fci[0] != 'R' || fci[1] != 'E' || fci[2] != 'M' || fci[3] != 'B') {
        return std::nullopt;
    }
    const std::size_t ssrcs = fci[4];
    if (fci.size() < 8 + 4 * ssrcs) return std::nullopt;
    const unsigned exponent = fci[5] >> 2;
    const std::uint64_t mantissa = (std::uint64_t{fci[5] & 0x03u} << 16) |
                                   (std::uint64_t{fci[6]} << 8) | std::uint64_t{fci[7]};
    // The mantissa has 18 bits: shifted by up to 63 it may not fit.
    if (mantissa != 0 && exponent > 46 &&
        mantissa > (std::numeric_limits<std::uint64_t>::max() >> exponent)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return mantissa << exponent;
}

std::uint32_t abs_send_time(std::chrono::nanoseconds since_epoch) {
    // (ns << 18) / 1e9 overflows 64 bits after 2^45 ns (about 9.8 hours): split off whole
    // seconds first, whose 6 low bits are all that the 24-bit value keeps.
    const auto ns = static_cast<std::uint64_t>(since_epoch.count());
    const std::uint64_t seconds = ns / 1'000'000'000u;
    const std::uint64_t fraction = ((ns % 1'000'000'000u) << 18) / 1'000'000'000u;
    return static_cast<std::uint32_t>(((seconds << 18) | fraction) & 0xFFFFFFu);
}

UplinkRate::UplinkRate(std::uint32_t ceiling_bps) noexcept
    : ceiling_(std::max(ceiling_bps, uplink_floor_bps)), loss_cap_(ceiling_) {}

std::uint32_t UplinkRate::clamp(std::uint64_t bps) const noexcept {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bps, uplink_floor_bps, ceiling_));
}

void UplinkRate::on_remb(std::uint64_t bps) noexcept { remb_ = clamp(bps); }

void UplinkRate::on_fraction_lost(std::uint8_t fraction) noexcept {
    if (fraction > heavy_loss) {
        // From the rate actually allowed now, not from a cap that was far above it.
        const std::uint64_t now = std::min<std::uint64_t>(loss_cap_, remb_.value_or(ceiling_));
        loss_cap_ = clamp(now - now * fraction / 512);
    } else if (fraction < light_loss) {
        loss_cap_ = clamp(std::uint64_t{loss_cap_} * loss_cap_growth_percent / 100);
    }
}

std::uint32_t UplinkRate::target_bps() const noexcept {
    if (!remb_) return 0;
    return std::min(*remb_, loss_cap_);
}

namespace {

// A bucket's rate in bytes per second: `percent` of max(target, floor).
double bucket_rate(std::uint32_t target_bps, std::uint32_t percent) {
    return static_cast<double>(std::max(target_bps, uplink_floor_bps)) * percent / 100.0 / 8.0;
}

// A bucket's capacity: `packets` full packets, or `time` of its rate where that is more.
double bucket_capacity(std::size_t packets, std::size_t packet_bytes, double bytes_per_second,
                       std::chrono::milliseconds time) {
    return std::max(static_cast<double>(packets * packet_bytes),
                    bytes_per_second * std::chrono::duration<double>(time).count());
}

}  // namespace

double ByteBucket::refill(double bytes_per_second, double capacity, Clock::time_point now) {
    if (!filled_at_) {
        tokens_ = capacity;
        filled_at_ = now;
    } else if (now > *filled_at_) {
        const double elapsed = std::chrono::duration<double>(now - *filled_at_).count();
        tokens_ = std::min(capacity, tokens_ + elapsed * bytes_per_second);
        filled_at_ = now;
    }
    return tokens_;
}

PacketPacer::Clock::time_point PacketPacer::release_time(std::size_t bytes,
                                                         std::uint32_t target_bps,
                                                         Clock::time_point now) {
    if (target_bps == 0) {
        bucket_.reset();  // pacing starts again with a full bucket
        return now;
    }
    const double rate = bucket_rate(target_bps, pacing_factor_percent);
    bucket_.refill(rate, bucket_capacity(burst_packets, full_packet_bytes, rate, burst_time), now);
    // The bucket may go into debt: the packet leaves once the debt is paid back, and the next
    // one's refill starts from there.
    bucket_.take(static_cast<double>(bytes));
    const double debt = -bucket_.tokens();
    if (debt <= 0) return now;
    return now +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(debt / rate));
}

bool RetransmissionBudget::admit(std::size_t bytes, std::uint32_t target_bps,
                                 Clock::time_point now) {
    if (target_bps == 0) {
        bucket_.reset();  // the budget starts again full
        return true;
    }
    const double rate = bucket_rate(target_bps, retransmission_percent);
    const double tokens = bucket_.refill(
        rate, bucket_capacity(burst_packets, full_packet_bytes, rate, burst_time), now);
    if (tokens < static_cast<double>(bytes)) return false;
    bucket_.take(static_cast<double>(bytes));
    return true;
}

}  // namespace tellura
