/*
 * Pins down the numbers that go into outgoing RTP packets: 90 kHz timestamps, the header
 * extensions a packet carries, the header size they cost and the bytes of the send time. The
 * timestamp tests are sequences, since each stamp() moves the value that next() reports and that a
 * frame without a capture time gets. The other tests check single calls against worked values.
 */
#include "native_stream/rtp_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tellura {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(RtpTimestamps, FramesWithoutACaptureTimeAreOneFramePeriodApartAndWrap) {
    RtpTimestamps timestamps;
    EXPECT_EQ(timestamps.stamp(std::nullopt), 0u);
    EXPECT_EQ(timestamps.stamp(std::nullopt), 4500u);
    EXPECT_EQ(timestamps.next(), 9000u);

    RtpTimestamps near_the_end(0xFFFFFFFFu - 1000u);
    EXPECT_EQ(near_the_end.stamp(std::nullopt), 0xFFFFFFFFu - 1000u);
    // 1000 ticks short of the largest value, plus 4500, passes 2^32 and leaves 3499.
    EXPECT_EQ(near_the_end.stamp(std::nullopt), 3499u);
}

// Capture times count from the first frame that has one, whose timestamp is the one it would
// have had anyway; the frame period only stands in where a frame has no capture time.
TEST(RtpTimestamps, CaptureTimesCountFromTheFirstOne) {
    const steady_clock::time_point t0 = steady_clock::now();
    struct Step {
        std::string name;
        std::optional<steady_clock::time_point> captured_at;
        std::uint32_t expected;
    };
    const std::vector<Step> steps = {
        {"no capture time", std::nullopt, 0},
        {"the anchor: the next timestamp in line", t0, 4500},
        {"1 s later: 90000 ticks", t0 + milliseconds(1000), 94500},
        {"no capture time: one period after the last", std::nullopt, 99000},
        {"a still period of 7.3 s", t0 + milliseconds(8300), 4500 + 747000},
        {"rounded to the nearest tick", t0 + std::chrono::microseconds(8300006), 4500 + 747001},
        {"before the anchor: counts back, modulo 2^32", t0 - milliseconds(100), 4500u - 9000u},
    };
    RtpTimestamps timestamps;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(timestamps.stamp(step.captured_at), step.expected);
        // Holds across the wrap too: after the last row, 4500 - 9000 + 4500 comes back to 0.
        EXPECT_EQ(timestamps.next(), step.expected + rtp_timestamp_step);
    }
}

TEST(RtpTimestamps, CaptureTimesWrapModulo2To32) {
    const steady_clock::time_point t0 = steady_clock::now();
    RtpTimestamps timestamps(0xFFFFFF00u);
    EXPECT_EQ(timestamps.stamp(t0), 0xFFFFFF00u);
    EXPECT_EQ(timestamps.stamp(t0 + milliseconds(10)), 0xFFFFFF00u + 900u);  // 0x284
}

TEST(RtpHeaderExtensions, TheDelayOnAFramesFirstPacketTheSendTimeOnEveryOne) {
    const RtpHeaderExtensions both{3, 6};
    const RtpHeaderExtensions first = extensions_of_packet(both, 0);
    EXPECT_EQ(first.send_time_id, 3);
    EXPECT_EQ(first.playout_delay_id, 6);
    const RtpHeaderExtensions later = extensions_of_packet(both, 1);
    EXPECT_EQ(later.send_time_id, 3);
    // An id of 0 means the packet goes without that extension.
    EXPECT_EQ(later.playout_delay_id, 0);
    const RtpHeaderExtensions none = extensions_of_packet({}, 0);
    EXPECT_EQ(none.send_time_id, 0);
    EXPECT_EQ(none.playout_delay_id, 0);
}

TEST(RtpHeaderExtensions, HeaderBytesCountTheExtensionBlock) {
    EXPECT_EQ(rtp_header_bytes({}), 12u);
    EXPECT_EQ(rtp_header_bytes({3, 0}), 20u);
    EXPECT_EQ(rtp_header_bytes({0, 6}), 20u);
    // 12 fixed bytes, 4 that open the extension block, and 4 for each extension (an id/length byte
    // and 3 of data).
    EXPECT_EQ(rtp_header_bytes({3, 6}), 24u);
}

TEST(AbsSendTimeBytes, SixEighteenFixedPointSecondsBigEndianWrappingAt64) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(abs_send_time_bytes(nanoseconds(0)), (std::array<std::uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(abs_send_time_bytes(std::chrono::seconds(1)),
              (std::array<std::uint8_t, 3>{0x04, 0, 0}));
    // 64.5 s wraps to 0.5 s, which is 2^17 steps or 0x020000.
    EXPECT_EQ(abs_send_time_bytes(milliseconds(64500)), (std::array<std::uint8_t, 3>{0x02, 0, 0}));
    // 1/2^18 s is 3814.7 ns: the lowest bit.
    EXPECT_EQ(abs_send_time_bytes(nanoseconds(3814)), (std::array<std::uint8_t, 3>{0, 0, 0}));
    // Steps are cut off, not rounded as RTP ticks are: 3814 ns is 0.9998 of a step and still gives
    // 0.
    EXPECT_EQ(abs_send_time_bytes(nanoseconds(3815)), (std::array<std::uint8_t, 3>{0, 0, 1}));
}

}  // namespace
}  // namespace tellura
