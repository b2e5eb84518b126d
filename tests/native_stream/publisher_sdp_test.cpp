/*
 * Checks how an SDP answer is read and which RTP caps are built for the video track. The answers
 * are put together as text and parsed by GStreamer, then handed to the functions under test; the
 * caps are checked as text for the parts that matter.
 */
#include "native_stream/publisher_sdp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/c_deleter.h"

namespace tellura {
namespace {

using SdpPtr = std::unique_ptr<GstSDPMessage, FreeWith<gst_sdp_message_free>>;

SdpPtr parse(const std::string& text) {
    gst_init(nullptr, nullptr);
    // Stays null if the parser hands back no message, so callers check the pointer before they
    // dereference it.
    GstSDPMessage* raw = nullptr;
    gst_sdp_message_new_from_text(text.c_str(), &raw);
    return SdpPtr(raw);
}

// Builds an answer with one candidate at session level. An audio section, when given, comes before
// the video one, so a lookup that took the first section would read the wrong lines.
std::string answer_with(const std::string& video_lines, const std::string& audio_lines = {}) {
    std::string sdp =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=candidate:0 1 UDP 1 10.0.0.1 9 "
        "typ host\r\n";
    if (!audio_lines.empty()) sdp += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + audio_lines;
    sdp += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\n" + video_lines;
    return sdp;
}

constexpr std::string_view send_time = abs_send_time_uri;

TEST(AnsweredExtensionId, TheVideoSectionsIdForTheUriWhenAOneByteHeaderCarriesIt) {
    struct Case {
        std::string name;
        std::string video;
        std::string audio;
        int expected;
    };
    // A std::string, because + does not join a string_view to the literals below.
    const std::string uri(send_time);
    // One-byte headers hold the id in four bits, with 0 for padding and 15 reserved, so 1 to 14
    // are usable. Anything else, like an absent or merely similar URI, is expected to give 0.
    const std::vector<Case> cases = {
        {"plain", "a=extmap:3 " + uri + "\r\n", "", 3},
        {"another id", "a=extmap:14 " + uri + "\r\n", "", 14},
        {"with a direction", "a=extmap:5/sendrecv " + uri + "\r\n", "", 5},
        {"with extension attributes", "a=extmap:7 " + uri + " x\r\n", "", 7},
        {"beside other extensions",
         "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=extmap:2 " + uri + "\r\n", "", 2},
        {"not taken", "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n", "", 0},
        {"id 15 is reserved", "a=extmap:15 " + uri + "\r\n", "", 0},
        {"two-byte header ids", "a=extmap:20 " + uri + "\r\n", "", 0},
        {"id 0", "a=extmap:0 " + uri + "\r\n", "", 0},
        {"a URI that only starts the same", "a=extmap:4 " + uri + "-2\r\n", "", 0},
        {"in the audio section only", "", "a=extmap:3 " + uri + "\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SdpPtr sdp = parse(answer_with(c.video, c.audio));
        ASSERT_NE(sdp, nullptr);
        EXPECT_EQ(answered_extension_id(*sdp, send_time), c.expected);
    }
}

TEST(CountCandidates, AtSessionAndMediaLevel) {
    const SdpPtr sdp = parse(answer_with(
        "a=candidate:1 1 UDP 1 10.0.0.1 9 typ host\r\na=candidate:2 1 UDP 1 10.0.0.2 9 typ "
        "host\r\na=end-of-candidates\r\n"));
    ASSERT_NE(sdp, nullptr);
    // One candidate from the session level plus two from the video section; the end-of-candidates
    // line does not count.
    EXPECT_EQ(count_candidates(*sdp), 3u);
}

TEST(VideoRtpCaps, NameTheTrackTheLevelAndBothExtensions) {
    const std::string caps = video_rtp_caps(1280, 800, 42);
    // The last byte, 0x20, is 32: level 3.2. A 1280x800 picture has 80 x 50 = 4000 macroblocks,
    // above the 3600 that level 3.1 allows.
    EXPECT_NE(caps.find("profile-level-id=(string)42e020"), std::string::npos);
    EXPECT_NE(caps.find("extmap-3=(string)" + std::string(abs_send_time_uri)), std::string::npos);
    EXPECT_NE(caps.find("extmap-6=(string)" + std::string(playout_delay_uri)), std::string::npos);
    EXPECT_NE(caps.find("ssrc=(uint)42"), std::string::npos);
}

}  // namespace
}  // namespace tellura
