#include "native_stream/uplink_rate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace tellura {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct RembCase {
    const char* name;
    Bytes fci;
    std::optional<std::uint64_t> bps;
};

TEST(ParseRembFci, ReadsTheExponentAndMantissaAndChecksTheLength) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const RembCase cases[] = {
        // 1 500 000 = 187500 << 3: exponent 3, mantissa 0x2DC6C.
        {"one SSRC", {'R', 'E', 'M', 'B', 1, 0x0E, 0xDC, 0x6C, 1, 2, 3, 4}, 1'500'000},
        {"no SSRC", {'R', 'E', 'M', 'B', 0, 0x0E, 0xDC, 0x6C}, 1'500'000},
        {"the whole mantissa", {'R', 'E', 'M', 'B', 0, 0x03, 0xFF, 0xFF}, 0x3FFFF},
        {"zero", {'R', 'E', 'M', 'B', 0, 0x00, 0x00, 0x00}, 0},
        {"largest exponent that fits", {'R', 'E', 'M', 'B', 0, 0xFC, 0x00, 0x01}, 1ull << 63},
        {"saturated", {'R', 'E', 'M', 'B', 0, 0xFF, 0xFF, 0xFF}, max},
        {"two SSRCs, one present",
         {'R', 'E', 'M', 'B', 2, 0x0E, 0xDC, 0x6C, 1, 2, 3, 4},
         std::nullopt},
        {"truncated", {'R', 'E', 'M', 'B', 0, 0x0E, 0xDC}, std::nullopt},
        {"another identifier", {'R', 'E', 'M', 'X', 0, 0x0E, 0xDC, 0x6C}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const RembCase& c : cases) {
        EXPECT_EQ(parse_remb_fci(c.fci), c.bps) << c.name;
    }
}

TEST(AbsSendTime, IsSixPointEighteenSecondsWrappingEvery64Seconds) {
    using std::chrono::nanoseconds;
    const struct {
        std::int64_t ns;
        std::uint32_t stamp;
    } cases[] = {
        {0, 0},
        {1'000'000'000, 1u << 18},
        {500'000'000, 1u << 17},
        {3814, 0},  // one step is 2^-18 s, 3814.7 ns
        {3815, 1},
        {63'999'999'999, 0xFFFFFF},
        {64'000'000'000, 0},
        // Ten hours and a quarter: (36000 mod 64) = 32 seconds, then 0.25.
        {36'000'250'000'000, (32u << 18) | (1u << 16)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(abs_send_time(nanoseconds(c.ns)), c.stamp) << c.ns << " ns";
    }
}

TEST(UplinkRate, IsUnknownUntilTheFirstEstimate) {
    UplinkRate rate(1'290'000);
    EXPECT_EQ(rate.target_bps(), 0u);
    rate.on_fraction_lost(200);
    EXPECT_EQ(rate.target_bps(), 0u);
}

TEST(UplinkRate, FollowsTheEstimateWithinTheFloorAndCeiling) {
    const struct {
        std::uint64_t remb;
        std::uint32_t target;
    } cases[] = {
        {800'000, 800'000},      {1'290'000, 1'290'000},
        {50'000'000, 1'290'000}, {149'999, uplink_floor_bps},
        {0, uplink_floor_bps},   {std::numeric_limits<std::uint64_t>::max(), 1'290'000},
    };
    UplinkRate rate(1'290'000);
    for (const auto& c : cases) {
        rate.on_remb(c.remb);
        EXPECT_EQ(rate.target_bps(), c.target) << c.remb;
    }
}

TEST(UplinkRate, HeavyLossCutsBelowTheEstimateAndLightLossLetsItClimbBack) {
    UplinkRate rate(1'290'000);
    rate.on_remb(1'000'000);
    rate.on_fraction_lost(15);  // about 6 %: left to retransmission
    EXPECT_EQ(rate.target_bps(), 1'000'000u);
    rate.on_fraction_lost(128);  // half lost: down by a quarter
    EXPECT_EQ(rate.target_bps(), 750'000u);
    rate.on_fraction_lost(15);
    EXPECT_EQ(rate.target_bps(), 750'000u);
    rate.on_fraction_lost(0);
    EXPECT_EQ(rate.target_bps(), 810'000u);
    for (int i = 0; i < 10; ++i) rate.on_fraction_lost(0);
    EXPECT_EQ(rate.target_bps(), 1'000'000u);  // the estimate bounds the climb
}

TEST(UplinkRate, AnOutageFallsToTheFloorAndTheRateRecoversAfterIt) {
    UplinkRate rate(1'290'000);
    rate.on_remb(1'290'000);
    // Every report during and right after an outage shows all lost; the estimate may collapse.
    for (int i = 0; i < 10; ++i) rate.on_fraction_lost(255);
    rate.on_remb(30'000);
    EXPECT_EQ(rate.target_bps(), uplink_floor_bps);
    // The path is back: the estimate rises and clean reports lift the loss cap step by step.
    rate.on_remb(1'290'000);
    int reports = 0;
    std::uint32_t previous = rate.target_bps();
    while (rate.target_bps() < 1'290'000u && reports < 100) {
        rate.on_fraction_lost(0);
        ++reports;
        EXPECT_GT(rate.target_bps(), previous);
        EXPECT_LE(rate.target_bps(), previous * 109 / 100);
        previous = rate.target_bps();
    }
    EXPECT_EQ(rate.target_bps(), 1'290'000u);
    EXPECT_LT(reports, 40);
}

TEST(UplinkRate, ACeilingBelowTheFloorIsRaisedToIt) {
    UplinkRate rate(100'000);
    rate.on_remb(1'000'000);
    EXPECT_EQ(rate.target_bps(), uplink_floor_bps);
}

}  // namespace
}  // namespace tellura

namespace tellura {
namespace {

using Clock = PacketPacer::Clock;
using std::chrono::milliseconds;

// Feeds `packets` packets of `bytes` each at `start`, each asked for once the one before has
// left (as the sample task does), and returns their release times.
std::vector<Clock::time_point> release_all(PacketPacer& pacer, std::size_t packets,
                                           std::size_t bytes, std::uint32_t target_bps,
                                           Clock::time_point start) {
    std::vector<Clock::time_point> times;
    Clock::time_point now = start;
    for (std::size_t i = 0; i < packets; ++i) {
        now = pacer.release_time(bytes, target_bps, now);
        times.push_back(now);
    }
    return times;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(PacketPacer, SpreadsAKeyFrameOverTheTimeItTakesAtOneAndAHalfTimesTheTarget) {
    PacketPacer pacer;
    const Clock::time_point start{std::chrono::seconds(100)};
    // 45 KB in 1125-byte packets at 500 kbit/s × 1.5 = 93 750 B/s: 0.48 s, less the burst
    // allowance (4 full packets) that leaves at once.
    const auto times = release_all(pacer, 40, 1125, 500'000, start);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(times[i], start) << i;
    EXPECT_GT(times[4], start);
    const double last = seconds(times.back() - start);
    EXPECT_NEAR(last, (45'000.0 - 4 * 1200.0) / 93'750.0, 0.002);
    // Evenly: after the burst, one packet every 1125 / 93 750 s = 12 ms.
    for (std::size_t i = 5; i < times.size(); ++i) {
        EXPECT_NEAR(seconds(times[i] - times[i - 1]), 0.012, 0.0001) << i;
    }
}

TEST(PacketPacer, PacesNothingWithoutAnEstimateAndStartsAgainWithAFullBucket) {
    PacketPacer pacer;
    const Clock::time_point start{std::chrono::seconds(5)};
    for (const Clock::time_point t : release_all(pacer, 100, 1200, 0, start)) EXPECT_EQ(t, start);
    // A debt from a paced frame is forgotten while the estimate is gone.
    release_all(pacer, 40, 1200, 500'000, start);
    EXPECT_EQ(pacer.release_time(1200, 0, start), start);
    const auto again = release_all(pacer, 4, 1200, 500'000, start);
    EXPECT_EQ(again.back(), start);
}

TEST(PacketPacer, TheBurstAllowanceRefillsWithIdleTimeAndNeverExceedsItsSize) {
    const Clock::time_point start{std::chrono::seconds(5)};
    struct Case {
        const char* name;
        std::uint32_t target_bps;
        std::size_t burst_bytes;  // leaves at once from a full bucket
    };
    const Case cases[] = {
        // 10 ms of 750 kbit/s is 937 bytes, under 4 full packets.
        {"slow path: four packets", 500'000, 4 * 1200},
        // 10 ms of 15 Mbit/s is 18 750 bytes.
        {"fast path: 10 ms of the rate", 10'000'000, 18'750},
        // Under the floor the floor's rate counts (4 packets still).
        {"under the floor", 50'000, 4 * 1200},
    };
    for (const Case& c : cases) {
        PacketPacer pacer;
        // A long idle time fills the bucket to its size and no further.
        EXPECT_EQ(pacer.release_time(100, c.target_bps, start), start) << c.name;
        const Clock::time_point later = start + std::chrono::seconds(30);
        const auto times = release_all(pacer, 1000, 50, c.target_bps, later);
        std::size_t at_once = 0;
        while (at_once < times.size() && times[at_once] == later) ++at_once;
        EXPECT_EQ(at_once, c.burst_bytes / 50) << c.name;
    }
    // The floor's rate paces a target under it: 1200 bytes take 1200 / 28 125 s.
    PacketPacer pacer;
    const auto times = release_all(pacer, 6, 1200, 50'000, start);
    EXPECT_NEAR(seconds(times[5] - times[4]), 1200.0 / 28'125.0, 0.0001);
    // Idle time pays a debt back: a packet asked for after the debt is gone leaves at once.
    release_all(pacer, 10, 1200, 500'000, start);
    EXPECT_EQ(pacer.release_time(1200, 500'000, start + milliseconds(500)),
              start + milliseconds(500));
}

// Over a second of a full queue the receiver asks again for far more than a quarter of the
// rate: only the budget goes out, after the first burst, and with no estimate nothing is held.
TEST(RetransmissionBudget, ResendsAQuarterOfTheTargetAfterABurst) {
    RetransmissionBudget budget;
    const Clock::time_point start{};
    // 500 kbit/s: 15 625 bytes a second; the burst is 200 ms of that or 8 packets, 9 600 bytes.
    std::size_t admitted_bytes = 0;
    for (int ms = 0; ms < 1000; ++ms) {
        const Clock::time_point now = start + milliseconds(ms);
        for (int i = 0; i < 4; ++i) {  // 4.8 MB/s asked for
            if (budget.admit(1200, 500'000, now)) admitted_bytes += 1200;
        }
    }
    EXPECT_GE(admitted_bytes, 9'600u + 14'000u);
    EXPECT_LE(admitted_bytes, 9'600u + 15'625u);
    // Without an estimate, everything goes.
    RetransmissionBudget unlimited;
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(unlimited.admit(1200, 0, start));
    // Under the floor, the floor's rate counts: a quarter of 150 kbit/s is 4 687 bytes a second.
    RetransmissionBudget low;
    std::size_t low_bytes = 0;
    for (int ms = 0; ms < 2000; ms += 10) {
        while (low.admit(1200, 50'000, start + milliseconds(ms))) low_bytes += 1200;
    }
    EXPECT_GE(low_bytes, 9'600u + 2 * 4'687u - 2'400u);
    EXPECT_LE(low_bytes, 9'600u + 2 * 4'687u);
}

}  // namespace
}  // namespace tellura
