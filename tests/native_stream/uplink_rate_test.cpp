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
