// The publisher against a second, independent webrtcbin acting as the technician, over real
// ICE, DTLS, SRTP and SCTP inside a private network namespace (see tests/support/netns-run).
#include "native_stream/webrtc_publisher.h"

#include <thread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "control/remote_input.h"
#include "fakes/fake_input.h"
#include "native_stream/bounded_promise.h"
#include "native_stream/native_stream.h"
#include "native_stream/publisher_sdp.h"
#include "support/log_capture.h"
#include "support/process_footprint.h"
#include "support/technician_peer.h"

namespace tellura {
namespace {

using namespace std::chrono_literals;
using test::Received;
using test::Technician;

// A step of the stack that never replies: the wait ends at its bound, a late reply is dropped,
// and the promise may outlive its waiter (as when webrtcbin still holds it).
TEST(BoundedPromise, UnansweredWaitEndsAtItsBound) {
    GstPromise* kept = nullptr;
    {
        BoundedPromise promise;
        kept = gst_promise_ref(promise.get());
        auto r = promise.wait(50ms, "apply the SDP answer");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "the WebRTC stack did not apply the SDP answer within 50 ms");
    }
    gst_promise_reply(kept, gst_structure_new_empty("late"));
    EXPECT_EQ(gst_promise_wait(kept), GST_PROMISE_RESULT_INTERRUPTED);
    gst_promise_unref(kept);
}

TEST(BoundedPromise, ReplyFromAnotherThreadEndsTheWait) {
    struct Case {
        const char* why;
        bool error;
    };
    for (const Case c : {Case{"reply", false}, Case{"error reply", true}}) {
        SCOPED_TRACE(c.why);
        BoundedPromise promise;
        std::thread stack([&] {
            GstStructure* reply = gst_structure_new("reply", "n", G_TYPE_INT, 7, nullptr);
            if (c.error) {
                GError* e = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "refused");
                gst_structure_set(reply, "error", G_TYPE_ERROR, e, nullptr);
                g_error_free(e);
            }
            gst_promise_reply(promise.get(), reply);
        });
        auto r = promise.wait(60000ms, "create the offer");
        stack.join();
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "refused");
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            gint n = 0;
            EXPECT_TRUE(gst_structure_get_int(*r, "n", &n));
            EXPECT_EQ(n, 7);
        }
    }
}

// A frame whose content identifies it: an IDR-sized slice (fragmented) and a small slice.
EncodedAccessUnit frame(int index) {
    auto nal = [&](std::uint8_t header, std::size_t size) {
        Bytes n(size);
        n[0] = header;
        for (std::size_t i = 1; i < size; ++i) n[i] = static_cast<std::uint8_t>(index * 7 + i);
        return n;
    };
    EncodedAccessUnit unit;
    for (const Bytes& n : {nal(0x65, 3000), nal(0x41, 200)}) {
        unit.data.insert(unit.data.end(), {0, 0, 0, 1});
        unit.append_nal(n);
    }
    unit.send_parameter_sets = true;
    unit.sps = Bytes{0x67, 0x42, 0xe0, 0x1f, static_cast<std::uint8_t>(index)};
    unit.pps = Bytes{0x68, 0xce, 0x3c, 0x80};
    return unit;
}

class WebRtcTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = StreamRuntime::create();
        ASSERT_TRUE(rt.ok()) << rt.error();
        runtime = std::move(rt.value());
    }
    std::unique_ptr<StreamRuntime> runtime;
};

TEST_F(WebRtcTest, OfferAnnouncesOneSendOnlyH264Track) {
    for (auto [w, h, level] :
         {std::tuple{1280u, 720u, "42e01f"}, std::tuple{1920u, 1080u, "42e028"},
          std::tuple{1920u, 1200u, "42e032"}}) {
        auto created = WebRtc::create(*runtime, w, h, "{}", nullptr);
        ASSERT_TRUE(created.ok()) << created.error();
        const std::string& sdp = created->offer;
        SCOPED_TRACE(sdp);
        EXPECT_NE(sdp.find("m=video "), std::string::npos);
        EXPECT_EQ(sdp.find("m=audio"), std::string::npos);
        // The only other section is the control channel's, after the video (see below).
        EXPECT_GT(sdp.find("m=application"), sdp.find("m=video "));
        EXPECT_EQ(sdp.find("m=application", sdp.find("m=application") + 1), std::string::npos);
        EXPECT_EQ(sdp.find("m=video", sdp.find("m=video") + 1), std::string::npos);
        EXPECT_NE(sdp.find("a=rtpmap:96 H264/90000"), std::string::npos);
        EXPECT_NE(sdp.find("a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;"
                           "profile-level-id=" +
                           std::string(level)),
                  std::string::npos);
        EXPECT_NE(sdp.find("a=rtcp-fb:96 nack pli"), std::string::npos);
        EXPECT_NE(sdp.find("a=rtcp-fb:96 ccm fir"), std::string::npos);
        // Retransmission beside it, on a payload type and SSRC of its own.
        EXPECT_NE(sdp.find("a=rtcp-fb:96 nack\r\n"), std::string::npos);
        EXPECT_NE(sdp.find("a=rtpmap:97 rtx/90000"), std::string::npos);
        EXPECT_NE(sdp.find("a=fmtp:97 apt=96"), std::string::npos);
        EXPECT_NE(sdp.find("a=ssrc-group:FID "), std::string::npos);
        EXPECT_NE(sdp.find("a=sendonly"), std::string::npos);
        EXPECT_NE(sdp.find("a=candidate:"), std::string::npos);
        EXPECT_NE(sdp.find("a=fingerprint:"), std::string::npos);
    }
}

TEST_F(WebRtcTest, TimestampsAdvanceOncePerFrameEvenWhenEmpty) {
    auto created = WebRtc::create(*runtime, 640, 360, "{}", nullptr);
    ASSERT_TRUE(created.ok());
    WebRtc& publisher = *created->publisher;
    EXPECT_EQ(publisher.next_timestamp(), 0u);
    publisher.send(frame(0));
    EXPECT_EQ(publisher.next_timestamp(), 4500u);
    publisher.send(EncodedAccessUnit{});  // a dropped frame: an empty batch
    EXPECT_EQ(publisher.next_timestamp(), 9000u);
    publisher.send(frame(2));
    EXPECT_EQ(publisher.next_timestamp(), 13500u);
}

// Frames that carry their capture time are stamped with it: a still period shows as a gap.
TEST_F(WebRtcTest, TimestampsFollowCaptureTimes) {
    auto created = WebRtc::create(*runtime, 640, 360, "{}", nullptr);
    ASSERT_TRUE(created.ok());
    WebRtc& publisher = *created->publisher;
    publisher.send(frame(0));  // no capture time: one step
    const auto t0 = std::chrono::steady_clock::now();
    struct Case {
        std::chrono::microseconds after_first;
        std::uint32_t timestamp;
    };
    for (const Case c :
         {Case{0us, 4500}, Case{50ms, 9000}, Case{2'512'345us, 230611}, Case{3s, 274500}}) {
        EncodedAccessUnit unit = frame(1);
        unit.captured_at = t0 + c.after_first;
        publisher.send(std::move(unit));
        EXPECT_EQ(publisher.next_timestamp(), c.timestamp + 4500) << c.after_first.count();
    }
}

TEST_F(WebRtcTest, ShutdownFiredBeforeTheTaskWaitsStillCloses) {
    auto fired = WebRtc::create(*runtime, 640, 360, "{}", nullptr);
    auto kept = WebRtc::create(*runtime, 640, 360, "{}", nullptr);
    ASSERT_TRUE(fired.ok() && kept.ok());
    fired->publisher->fire_shutdown();
    runtime.reset();  // ends the tasks; a fired signal is honoured first
    EXPECT_TRUE(fired->publisher->closed());
    EXPECT_FALSE(kept->publisher->closed());
    // Once the run time has ended, frames are dropped and answers fail; nothing blocks.
    kept->publisher->send(frame(0));
    for (int i = 0; i < 20; ++i) kept->publisher->send(frame(i));
    EXPECT_FALSE(kept->publisher->answer("v=0\r\n").ok());
}

using testing::Footprint;
using testing::footprint_once;

TEST_F(WebRtcTest, EndedPublishersLeaveNoThreadOrSocketBehind) {
    auto cycle = [] {
        auto rt = StreamRuntime::create();
        ASSERT_TRUE(rt.ok());
        auto created = WebRtc::create(**rt, 640, 360, "{}", nullptr);
        ASSERT_TRUE(created.ok());
        created->publisher->send(frame(0));
        created->publisher->fire_shutdown();
    };
    // Every thread of the run time and the peer connection is joined before the run time's
    // owner gets control back, but for one end that is the media framework's own: the ICE agent
    // lets its thread run out detached once it has told the agent's finalizer that its loop is
    // over, and a busy machine has been seen to close the agent's sockets only after that. So
    // the footprint is taken once that thread is gone, and after each round once it is back
    // within the first (a publisher left behind never gets there).
    cycle();  // the media framework starts its process-wide threads once
    const Footprint before = footprint_once([](const Footprint& f) { return !f.ice_thread; });
    ASSERT_FALSE(before.ice_thread);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("round " + std::to_string(i + 1));
        cycle();
        const Footprint after =
            footprint_once([&](const Footprint& f) { return f.within(before); });
        // The same threads of our own and no more descriptors.
        EXPECT_EQ(after.own, before.own);
        EXPECT_LE(after.descriptors, before.descriptors);
        // The streaming tasks ended and their workers went back to GLib's pool, which keeps some
        // idle for reuse and ends the rest on its own schedule (half a second waiting for the
        // same task pool, then at most its unused-thread limit, each for 15 s). Each round runs
        // the same tasks, which the idle workers serve, so the pool never needs to grow; a task
        // left running would keep its pipeline and so show above as well.
        EXPECT_LE(after.media, before.media);
    }
}

TEST_F(WebRtcTest, RejectedAnswerReportsTheStacksText) {
    auto created = WebRtc::create(*runtime, 640, 360, "{}", nullptr);
    ASSERT_TRUE(created.ok());
    auto r = created->publisher->answer("this is not an SDP answer");
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
}

// `sdp` with host candidates added to its (only) media section until it holds `total`.
std::string with_candidates(std::string sdp, std::size_t total) {
    std::size_t present = 0;
    for (auto at = sdp.find("a=candidate:"); at != std::string::npos;
         at = sdp.find("a=candidate:", at + 1)) {
        ++present;
    }
    for (std::size_t i = present; i < total; ++i) {
        sdp += "a=candidate:" + std::to_string(900 + i) + " 1 UDP 2015363327 192.0.2." +
               std::to_string(i % 250 + 1) + " " + std::to_string(40000 + i) + " typ host\r\n";
    }
    return sdp;
}

// Every remote candidate costs connectivity checks: an answer may carry at most 64.
TEST_F(WebRtcTest, AnswerWithTooManyCandidatesIsRefused) {
    struct Case {
        std::size_t candidates;
        bool applied;
    };
    for (const Case c : {Case{65, false}, Case{1000, false}, Case{64, true}}) {
        SCOPED_TRACE(std::to_string(c.candidates) + " candidates");
        auto created = WebRtc::create(*runtime, 640, 360, "{}", nullptr);
        ASSERT_TRUE(created.ok()) << created.error();
        Technician technician;
        const std::string answer = with_candidates(technician.answer(created->offer), c.candidates);
        auto r = created->publisher->answer(answer);
        if (c.applied) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "the SDP answer has " + std::to_string(c.candidates) +
                                     " ICE candidates, more than 64");
        }
    }
}

// Streams to `technician` until packets flow, then a run of 10 frames, and checks that every
// packet of each of those frames arrived as sent; `during_run` is called before the run with the
// timestamps its frames will have.
enum class Pace { at_once, paced };
void expect_every_frame_as_sent(
    WebRtc& publisher, Technician& technician,
    const std::function<void(std::uint32_t first, std::uint32_t last)>& during_run = {},
    Pace pace = Pace::at_once) {
    // Frames sent before the media path is fully up may be lost; send until one arrives, one
    // frame per arrival check, then a run of frames that must all arrive.
    int sent = 0;
    bool flowing = false;
    while (!flowing && sent < 200) {
        publisher.send(frame(sent++));
        flowing = technician.wait_for([&] { return !technician.packets_locked().empty(); }, 1s);
    }
    ASSERT_TRUE(flowing);
    auto next = std::chrono::steady_clock::now();
    const auto send_next = [&] {
        if (pace == Pace::paced) std::this_thread::sleep_until(next += 50ms);
        publisher.send(frame(sent++));
    };
    // At the capture loop's pace, half a second of frames first: the receiver times its
    // retransmission requests by what it has learnt of the stream's timing.
    if (pace == Pace::paced) {
        for (int i = 0; i < 10; ++i) send_next();
    }
    const int first_checked = sent;
    constexpr int run = 10;
    if (during_run) {
        during_run(static_cast<std::uint32_t>(first_checked * 4500),
                   static_cast<std::uint32_t>((first_checked + run - 1) * 4500));
    }
    for (int i = 0; i < run; ++i) send_next();
    const auto last_ts = static_cast<std::uint32_t>((sent - 1) * 4500);
    ASSERT_TRUE(technician.wait_for(
        [&] {
            const auto& p = technician.packets_locked();
            return !p.empty() && p.back().timestamp == last_ts && p.back().marker;
        },
        20s));

    std::map<std::uint32_t, std::vector<Received>> by_timestamp;
    for (Received& r : technician.packets()) by_timestamp[r.timestamp].push_back(std::move(r));
    std::optional<std::uint32_t> ssrc;
    for (int i = first_checked; i < sent; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto ts = static_cast<std::uint32_t>(i * 4500);
        ASSERT_TRUE(by_timestamp.count(ts));
        const auto& got = by_timestamp[ts];
        const auto expected = packetize_access_unit(frame(i));
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].payload, expected[k].payload);
            EXPECT_EQ(got[k].marker, expected[k].marker);
            EXPECT_EQ(got[k].payload_type, 96);
            if (!ssrc) ssrc = got[k].ssrc;
            EXPECT_EQ(got[k].ssrc, *ssrc);
            if (k > 0) {
                EXPECT_EQ(static_cast<std::uint16_t>(got[k - 1].sequence + 1), got[k].sequence);
            }
        }
    }
}

// Waits (at most 20 s) for a key-frame request and takes it; false when none came.
bool wait_for_request(KeyFrameRequests& requests) {
    std::stop_source requested;
    {
        const KeyFrameRequests::Watch watch(&requests, requested);
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, requested.get_token(), 20s, [] { return false; });
    }
    return requests.take();
}

// Connects `technician` to a new 1280x720 publisher on `runtime`.
std::shared_ptr<WebRtc> connect(StreamRuntime& runtime, Technician& technician) {
    auto created = WebRtc::create(runtime, 1280, 720, "{}", nullptr);
    EXPECT_TRUE(created.ok()) << created.error();
    if (!created.ok()) return nullptr;
    auto applied = created->publisher->answer(technician.answer(created->offer));
    EXPECT_TRUE(applied.ok()) << applied.error();
    EXPECT_TRUE(technician.wait_for([&] { return technician.connected(); }, 20s))
        << "ICE/DTLS did not connect";
    return created->publisher;
}

TEST_F(WebRtcTest, TechnicianReceivesEveryFrameAsSent) {
    Technician technician;
    auto publisher = connect(*runtime, technician);
    ASSERT_TRUE(publisher);
    expect_every_frame_as_sent(*publisher, technician);
}

// Packets lost on the way are asked for again (NACK) and resent on their own payload type and
// SSRC (RTX); the receiver gets them back byte for byte, in their place.
TEST_F(WebRtcTest, NackedPacketsAreResentByteForByte) {
    Technician technician(/*nack=*/true);
    auto publisher = connect(*runtime, technician);
    ASSERT_TRUE(publisher);
    expect_every_frame_as_sent(
        *publisher, technician,
        [&](std::uint32_t first, std::uint32_t) {
            // The second frame of the run loses its first packet.
            ASSERT_TRUE(technician.drop_first_arrivals(first + 4500, 1));
        },
        Pace::paced);
    EXPECT_EQ(technician.dropped().size(), 1u);
    EXPECT_GE(technician.retransmissions(), 1u);
}

// A picture-loss request from the technician reaches the capture side, as does the connection.
TEST_F(WebRtcTest, PictureLossRequestsReachTheCaptureSide) {
    Technician technician;
    auto publisher = connect(*runtime, technician);
    ASSERT_TRUE(publisher);
    KeyFrameRequests& requests = *publisher->key_frame_requests();
    EXPECT_TRUE(wait_for_request(requests)) << "a new connection asks for a key frame";
    expect_every_frame_as_sent(*publisher, technician);
    EXPECT_FALSE(requests.pending());
    ASSERT_TRUE(technician.request_key_frame());
    EXPECT_TRUE(wait_for_request(requests));
}

// A picture sent before the technician's side is connected would reach it behind the
// handshake, long after its capture time and ahead of the key frame that the connection asks
// for (Chromium then held the next pictures back for seconds). None is sent: the first packet
// the technician gets belongs to the first picture sent after the connection.
TEST_F(WebRtcTest, PicturesSentBeforeTheConnectionNeverReachTheTechnician) {
    Technician technician;
    auto created = WebRtc::create(*runtime, 1280, 720, "{}", nullptr);
    ASSERT_TRUE(created.ok()) << created.error();
    WebRtc& publisher = *created->publisher;
    for (int i = 0; i < 3; ++i) publisher.send(frame(i));
    auto applied = publisher.answer(technician.answer(created->offer));
    ASSERT_TRUE(applied.ok()) << applied.error();
    for (int i = 3; i < 6; ++i) publisher.send(frame(i));
    ASSERT_TRUE(wait_for_request(*publisher.key_frame_requests()))
        << "a new connection asks for a key frame";
    publisher.send(frame(6));
    ASSERT_TRUE(technician.wait_for([&] { return !technician.packets_locked().empty(); }, 20s));
    EXPECT_EQ(technician.packets().front().timestamp, 6u * 4500);
}

// ---- The control channel ----

// The lines of an SDP text, without their line ends.
std::vector<std::string> sdp_lines(const std::string& sdp) {
    std::vector<std::string> lines;
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The lines of the media section that starts with `prefix` ("m=video"), up to the next one.
std::vector<std::string> media_section(const std::string& sdp, std::string_view prefix) {
    std::vector<std::string> section;
    bool inside = false;
    for (std::string& line : sdp_lines(sdp)) {
        if (line.rfind("m=", 0) == 0) inside = line.rfind(prefix, 0) == 0;
        if (inside) section.push_back(std::move(line));
    }
    return section;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// The answer of a side that refuses the data section: its port is 0 and it leaves the bundle.
std::string refusing_data(const std::string& answer) {
    std::vector<std::string> lines = sdp_lines(answer);
    std::string mid;
    bool in_application = false;
    for (std::string& line : lines) {
        if (line.rfind("m=", 0) == 0) in_application = line.rfind("m=application", 0) == 0;
        if (in_application && line.rfind("m=application ", 0) == 0) {
            line = "m=application 0" + line.substr(line.find(' ', 14));
        }
        if (in_application && line.rfind("a=mid:", 0) == 0) mid = line.substr(6);
    }
    for (std::string& line : lines) {
        if (line.rfind("a=group:BUNDLE", 0) == 0 && !mid.empty()) {
            line.erase(line.find(" " + mid), mid.size() + 1);
        }
    }
    return join_lines(lines);
}

// What the video section offers, whatever order webrtcbin writes it in and whatever else it
// adds: the H.264 payload (96) with RTX beside it (97, a second SSRC grouped with the first),
// plain NACK, PLI and FIR feedback, the abs-send-time and playout-delay header extensions, sent
// only, on a transport that multiplexes RTCP, with `*` for what changes from one offer to the
// next. The control channel's data section leaves all of it in place.
constexpr const char* video_section_offers[] = {
    "a=setup:actpass",
    "a=ice-ufrag:*",
    "a=ice-pwd:*",
    "a=rtcp-mux",
    "a=sendonly",
    "a=rtpmap:96 H264/90000",
    "a=rtcp-fb:96 nack",
    "a=rtcp-fb:96 nack pli",
    "a=rtcp-fb:96 ccm fir",
    "a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
    "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay",
    "a=rtpmap:97 rtx/90000",
    "a=fmtp:97 apt=96",
    "a=ssrc-group:FID *",
    "a=mid:video0",
    "a=fingerprint:sha-256 *",
};

bool matches(const std::string& line, std::string_view pattern) {
    const auto star = pattern.find('*');
    if (star == std::string_view::npos) return line == pattern;
    return line.size() > star && line.compare(0, star, pattern.substr(0, star)) == 0;
}

// The parameters of an fmtp line's value ("a=b;c=d"), in any order.
std::set<std::string> format_parameters(const std::string& line, std::string_view prefix) {
    std::set<std::string> parameters;
    std::stringstream rest(line.substr(prefix.size()));
    for (std::string parameter; std::getline(rest, parameter, ';');) parameters.insert(parameter);
    return parameters;
}

TEST_F(WebRtcTest, OfferAddsTheControlChannelAfterAnUnchangedVideoSection) {
    auto created = WebRtc::create(*runtime, 1280, 720, "{}", nullptr);
    ASSERT_TRUE(created.ok()) << created.error();
    const std::string& sdp = created->offer;
    SCOPED_TRACE(sdp);

    const std::vector<std::string> video = media_section(sdp, "m=video");
    ASSERT_FALSE(video.empty());
    // The H.264 payload and its retransmission, on the secure RTP profile, and nothing else.
    EXPECT_EQ(video[0], "m=video 9 UDP/TLS/RTP/SAVPF 96 97");
    std::size_t candidates = 0;
    for (const std::string& line : video) {
        if (line.rfind("a=candidate:", 0) == 0) ++candidates;
    }
    EXPECT_GT(candidates, 0u);
    const auto offers = [&](std::string_view pattern) {
        return std::any_of(video.begin(), video.end(),
                           [&](const std::string& line) { return matches(line, pattern); });
    };
    for (const char* pattern : video_section_offers) {
        EXPECT_TRUE(offers(pattern)) << "the video section lacks " << pattern;
    }
    // Exactly the two header extensions, and the H.264 format of Constrained Baseline 3.1 in
    // packetization mode 1.
    std::size_t extensions = 0;
    std::optional<std::set<std::string>> h264_format;
    std::size_t fid_ssrcs = 0;
    for (const std::string& line : video) {
        if (line.rfind("a=extmap:", 0) == 0) ++extensions;
        if (line.rfind("a=fmtp:96 ", 0) == 0) h264_format = format_parameters(line, "a=fmtp:96 ");
        if (line.rfind("a=ssrc-group:FID ", 0) == 0) {
            std::stringstream ssrcs(line.substr(17));
            for (std::string ssrc; ssrcs >> ssrc;) {
                ++fid_ssrcs;
                EXPECT_TRUE(offers("a=ssrc:" + ssrc + " cname:*")) << "SSRC " << ssrc;
            }
        }
    }
    EXPECT_EQ(extensions, 2u);
    ASSERT_TRUE(h264_format.has_value());
    EXPECT_EQ(*h264_format,
              (std::set<std::string>{"level-asymmetry-allowed=1", "packetization-mode=1",
                                     "profile-level-id=42e01f"}));
    EXPECT_EQ(fid_ssrcs, 2u) << "the track's SSRC and its retransmission's";

    // The data section follows, bundled with the video and carried over its transport.
    const std::vector<std::string> data = media_section(sdp, "m=application");
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data[0].rfind("m=application ", 0), 0u);
    EXPECT_NE(data[0].find(" UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos);
    const auto has = [&](const std::string& line) {
        return std::find(data.begin(), data.end(), line) != data.end();
    };
    EXPECT_TRUE(has("a=sctp-port:5000"));
    EXPECT_TRUE(has("a=bundle-only"));  // a side without bundling refuses it, keeping the video
    std::string mid;
    for (const std::string& line : data) {
        if (line.rfind("a=mid:", 0) == 0) mid = line.substr(6);
    }
    ASSERT_FALSE(mid.empty());
    EXPECT_NE(sdp.find("a=group:BUNDLE video0 " + mid + "\r\n"), std::string::npos);
}

// The answer's video section with the playout-delay extension under `id`, or without it.
std::string with_extension(const std::string& answer, const std::string& uri,
                           std::optional<int> id) {
    std::vector<std::string> lines;
    bool in_video = false;
    for (std::string& line : sdp_lines(answer)) {
        if (line.rfind("m=", 0) == 0) in_video = line.rfind("m=video", 0) == 0;
        if (line.find(uri) != std::string::npos) continue;
        const bool mid = in_video && line.rfind("a=mid:", 0) == 0;
        lines.push_back(std::move(line));
        if (mid && id) lines.push_back("a=extmap:" + std::to_string(*id) + " " + uri);
    }
    return join_lines(lines);
}

// A technician that takes the playout-delay extension finds it, asking for no delay, on the
// first packet of every picture and on no other; one that does not take it, or names it under an
// id a one-byte header cannot carry, gets packets without header extensions, as before.
TEST_F(WebRtcTest, PlayoutDelayIsAskedForOnlyWhenTheAnswerTakesIt) {
    struct Case {
        std::optional<int> id;
        bool carried;
    };
    for (const Case c : {Case{6, true}, Case{std::nullopt, false}, Case{15, false}}) {
        SCOPED_TRACE(c.id ? "id " + std::to_string(*c.id) : std::string("not taken"));
        Technician technician;
        auto created = WebRtc::create(*runtime, 1280, 720, "{}", nullptr);
        ASSERT_TRUE(created.ok()) << created.error();
        const std::string answer =
            with_extension(technician.answer(created->offer),
                           "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay", c.id);
        auto applied = created->publisher->answer(answer);
        ASSERT_TRUE(applied.ok()) << applied.error();
        ASSERT_TRUE(technician.wait_for([&] { return technician.connected(); }, 20s));
        expect_every_frame_as_sent(*created->publisher, technician);
        std::map<std::uint32_t, std::vector<Received>> by_timestamp;
        for (Received& r : technician.packets()) by_timestamp[r.timestamp].push_back(std::move(r));
        for (const auto& [timestamp, packets] : by_timestamp) {
            for (std::size_t k = 0; k < packets.size(); ++k) {
                if (c.carried && k == 0) {
                    ASSERT_TRUE(packets[k].playout_delay) << "frame at " << timestamp;
                    EXPECT_EQ(*packets[k].playout_delay, (Bytes{0, 0, 0}));
                } else {
                    EXPECT_FALSE(packets[k].extended) << "frame at " << timestamp;
                }
            }
        }
    }
}

// A technician that takes abs-send-time finds it on every packet, beside the playout delay on
// the first of each picture: 3 bytes of 6.18 fixed-point seconds, growing with the sequence
// (modulo 64 s) by no more than the run takes.
TEST_F(WebRtcTest, TheSendTimeIsOnEveryPacketWhenTheAnswerTakesIt) {
    Technician technician;
    auto created = WebRtc::create(*runtime, 1280, 720, "{}", nullptr);
    ASSERT_TRUE(created.ok()) << created.error();
    const std::string answer = with_extension(
        with_extension(technician.answer(created->offer),
                       "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay", 6),
        "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time", 3);
    auto applied = created->publisher->answer(answer);
    ASSERT_TRUE(applied.ok()) << applied.error();
    ASSERT_TRUE(technician.wait_for([&] { return technician.connected(); }, 20s));
    expect_every_frame_as_sent(*created->publisher, technician);
    std::vector<Received> packets = technician.packets();
    ASSERT_FALSE(packets.empty());
    const std::uint16_t first = packets.front().sequence;  // in order of arrival, no loss here
    std::sort(packets.begin(), packets.end(), [first](const Received& a, const Received& b) {
        return static_cast<std::uint16_t>(a.sequence - first) <
               static_cast<std::uint16_t>(b.sequence - first);
    });
    std::optional<std::uint32_t> previous;
    std::uint32_t elapsed = 0;  // in 2^-18 s
    for (const Received& r : packets) {
        ASSERT_TRUE(r.send_time) << "packet " << r.sequence;
        ASSERT_EQ(r.send_time->size(), 3u);
        const std::uint32_t stamp = std::uint32_t{(*r.send_time)[0]} << 16 |
                                    std::uint32_t{(*r.send_time)[1]} << 8 | (*r.send_time)[2];
        if (previous) elapsed += (stamp - *previous) & 0xFFFFFFu;
        previous = stamp;
    }
    // The frames went out within seconds, not a wrap of 64 s or a step backwards.
    EXPECT_LT(elapsed, 20u << 18);
    std::map<std::uint32_t, std::vector<const Received*>> by_timestamp;
    for (const Received& r : packets) by_timestamp[r.timestamp].push_back(&r);
    for (const auto& [timestamp, picture] : by_timestamp) {
        EXPECT_TRUE(picture.front()->playout_delay) << "frame at " << timestamp;
    }
}

// The answer of a side that takes no retransmission: payload type 97 and its lines gone.
std::string without_retransmission(const std::string& answer) {
    std::vector<std::string> lines;
    for (std::string& line : sdp_lines(answer)) {
        if (line.rfind("m=video ", 0) == 0) {
            if (const auto at = line.find(" 97"); at != std::string::npos) line.erase(at, 3);
        }
        if (line.rfind("a=rtpmap:97 ", 0) == 0 || line.rfind("a=fmtp:97 ", 0) == 0 ||
            line.rfind("a=rtcp-fb:97 ", 0) == 0 || line.rfind("a=ssrc-group:FID", 0) == 0) {
            continue;
        }
        lines.push_back(std::move(line));
    }
    return join_lines(lines);
}

// A technician that does not take retransmission gets the stream all the same.
TEST_F(WebRtcTest, TechnicianWithoutRetransmissionReceivesEveryFrameAsSent) {
    Technician technician;
    auto created = WebRtc::create(*runtime, 1280, 720, "{}", nullptr);
    ASSERT_TRUE(created.ok()) << created.error();
    const std::string answer = without_retransmission(technician.answer(created->offer));
    ASSERT_EQ(answer.find("rtx/"), std::string::npos) << answer;
    auto applied = created->publisher->answer(answer);
    ASSERT_TRUE(applied.ok()) << applied.error();
    ASSERT_TRUE(technician.wait_for([&] { return technician.connected(); }, 20s));
    expect_every_frame_as_sent(*created->publisher, technician);
}

// A sink that records what reaches it; `on_stop` runs at the start of stop().
class RecordingSink final : public ControlSink {
public:
    std::function<void()> on_stop;

    void deliver(std::string_view message) override {
        {
            std::lock_guard lock(mutex_);
            if (stops_ > 0) ++after_stop_;
            messages_.emplace_back(message);
        }
        changed_.notify_all();
    }
    void stop() noexcept override {
        if (on_stop) on_stop();
        std::lock_guard lock(mutex_);
        ++stops_;
    }

    bool wait_for(std::size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
    }
    bool wait_for(const std::string& message, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
        });
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    int stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    int after_stop() const {
        std::lock_guard lock(mutex_);
        return after_stop_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> messages_;  // guarded by mutex_
    int stops_ = 0;                      // guarded by mutex_
    int after_stop_ = 0;                 // guarded by mutex_
};

void send_text(GstWebRTCDataChannel* channel, const std::string& text) {
    GError* error = nullptr;
    const bool sent = gst_webrtc_data_channel_send_string_full(channel, text.c_str(), &error);
    EXPECT_TRUE(sent) << (error ? error->message : "");
    if (error) g_error_free(error);
}

void send_binary(GstWebRTCDataChannel* channel, std::size_t size) {
    GBytes* bytes = g_bytes_new_take(g_malloc0(size), size);
    GError* error = nullptr;
    EXPECT_TRUE(gst_webrtc_data_channel_send_data_full(channel, bytes, &error))
        << (error ? error->message : "");
    if (error) g_error_free(error);
    g_bytes_unref(bytes);
}

constexpr const char* greeting = R"({"type":"display","width":1920,"height":1080})";

// A publisher connected to a technician whose side opened the control channel.
struct ControlSession {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<WebRtc> publisher;
    std::unique_ptr<Technician> technician = std::make_unique<Technician>();

    void connect(StreamRuntime& runtime) {
        auto created = WebRtc::create(runtime, 640, 360, greeting, sink);
        ASSERT_TRUE(created.ok()) << created.error();
        publisher = created->publisher;
        auto applied = publisher->answer(technician->answer(created->offer));
        ASSERT_TRUE(applied.ok()) << applied.error();
        ASSERT_TRUE(technician->wait_for([&] { return technician->channel_open_locked(); }, 20s))
            << "the control channel did not open";
    }
};

TEST_F(WebRtcTest, OpenChannelCarriesTheGreetingThenTheTechniciansMessagesInOrder) {
    ControlSession session;
    ASSERT_NO_FATAL_FAILURE(session.connect(*runtime));
    Technician& technician = *session.technician;
    ASSERT_TRUE(technician.wait_for([&] { return !technician.texts_locked().empty(); }, 20s));

    EXPECT_TRUE(session.publisher->send_control(R"({"type":"display","width":800,"height":600})"));
    std::vector<std::string> sent;
    for (int i = 0; i < 100; ++i) {
        sent.push_back(R"({"type":"pointer","x":)" + std::to_string(i) + R"(,"y":0})");
        send_text(technician.channel(), sent.back());
    }
    sent.push_back("[\"key\",\"é\"]");  // UTF-8 passes as it is
    send_text(technician.channel(), sent.back());
    ASSERT_TRUE(session.sink->wait_for(sent.size(), 20s));
    EXPECT_EQ(session.sink->messages(), sent);

    ASSERT_TRUE(technician.wait_for([&] { return technician.texts_locked().size() >= 2; }, 20s));
    EXPECT_EQ(technician.texts(), (std::vector<std::string>{
                                      greeting, R"({"type":"display","width":800,"height":600})"}));
}

TEST_F(WebRtcTest, SendingBeforeTheChannelOpensOrAfterTheControlStopsSendsNothing) {
    auto created = WebRtc::create(*runtime, 640, 360, greeting, nullptr);
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_FALSE(created->publisher->send_control("{}"));  // no answer yet

    ControlSession session;
    ASSERT_NO_FATAL_FAILURE(session.connect(*runtime));
    Technician& technician = *session.technician;
    ASSERT_TRUE(technician.wait_for([&] { return !technician.texts_locked().empty(); }, 20s));
    session.publisher->stop_control();
    EXPECT_FALSE(session.publisher->send_control("{}"));
    EXPECT_EQ(session.sink->stops(), 1);
    session.publisher->stop_control();  // idempotent: the sink is stopped once
    session.publisher->fire_shutdown();
    EXPECT_EQ(session.sink->stops(), 1);
}

// A peer may ignore the size we accept, or send binary: such messages are dropped and counted,
// never logged with their content, and the channel goes on.
TEST_F(WebRtcTest, OversizedAndBinaryMessagesAreDroppedAndTheNextOneArrives) {
    testing::LogCapture log;
    ControlSession session;
    session.technician->ignore_the_message_size_limit();
    ASSERT_NO_FATAL_FAILURE(session.connect(*runtime));
    GstWebRTCDataChannel* channel = session.technician->channel();

    const std::string largest(max_control_message_bytes, 'a');
    send_text(channel, largest);
    ASSERT_TRUE(session.sink->wait_for(largest, 20s));
    send_text(channel, std::string(max_control_message_bytes + 1, 'x'));
    send_binary(channel, 16);
    send_text(channel, std::string(1024 * 1024, 'y'));
    send_text(channel, "next");
    ASSERT_TRUE(session.sink->wait_for(std::string("next"), 20s));

    // GStreamer's SCTP layer hands a message this long over in pieces of more than 64 KiB each,
    // the last one of any size, with nothing to tell a piece from a message: the pieces over the
    // limit are dropped, and a last piece within it is read like any message (the peer could as
    // well have sent it alone). Such a piece is left out here; nothing else may arrive.
    std::vector<std::string> delivered;
    for (std::string& m : session.sink->messages()) {
        EXPECT_LE(m.size(), max_control_message_bytes);
        if (m.find_first_not_of('y') != std::string::npos) delivered.push_back(std::move(m));
    }
    EXPECT_EQ(delivered, (std::vector<std::string>{largest, "next"}));

    EXPECT_TRUE(log.find("dropped a text message of 65537 bytes, too long (1 dropped so far)"));
    EXPECT_TRUE(log.find("dropped a binary message of 16 bytes, only text is read"));
    EXPECT_TRUE(log.find("dropped a text message of"));
    const std::string everything = log.everything();
    EXPECT_EQ(everything.find("xxxxxxxx"), std::string::npos);
    EXPECT_EQ(everything.find("yyyyyyyy"), std::string::npos);
}

// Only the channel the client opened carries input: one that the technician's side opens itself,
// even under the same label, is closed and its messages go nowhere.
TEST_F(WebRtcTest, ChannelOpenedByTheTechniciansSideIsClosed) {
    ControlSession session;
    session.technician->open_own_channel("control");
    ASSERT_NO_FATAL_FAILURE(session.connect(*runtime));
    Technician& technician = *session.technician;
    ASSERT_TRUE(
        technician.wait_for([&] { return Technician::is_closed(technician.own_channel()); }, 20s))
        << "the technician's own channel stayed open";
    send_text(technician.channel(), "through the client's channel");
    ASSERT_TRUE(session.sink->wait_for(1, 20s));
    EXPECT_EQ(session.sink->messages(), std::vector<std::string>{"through the client's channel"});
}

// A side that answers without the data section still gets the picture.
TEST_F(WebRtcTest, TechnicianRefusingTheDataSectionStillReceivesVideo) {
    auto sink = std::make_shared<RecordingSink>();
    auto created = WebRtc::create(*runtime, 640, 360, greeting, sink);
    ASSERT_TRUE(created.ok()) << created.error();
    WebRtc& publisher = *created->publisher;
    Technician technician;
    const std::string answer = refusing_data(technician.answer(created->offer));
    SCOPED_TRACE(answer);
    auto applied = publisher.answer(answer);
    ASSERT_TRUE(applied.ok()) << applied.error();
    int sent = 0;
    bool flowing = false;
    while (!flowing && sent < 200) {
        publisher.send(frame(sent++));
        flowing = technician.wait_for([&] { return !technician.packets_locked().empty(); }, 1s);
    }
    EXPECT_TRUE(flowing) << "no video reached the technician";
    EXPECT_FALSE(publisher.send_control("{}"));
    EXPECT_TRUE(sink->messages().empty());
}

// Counts its live instances, so a test can tell whether the capture thread (their owner) runs.
class CountedSource final : public platform::ScreenshotSource {
public:
    explicit CountedSource(std::shared_ptr<std::atomic<int>> alive)
        : alive_(std::move(alive)), pixels_(std::size_t{64} * 48 * 4, 0x80) {
        ++*alive_;
    }
    ~CountedSource() override { --*alive_; }
    Result<BgraImage, platform::CaptureError> capture() override {
        return BgraImage{pixels_.data(), 64 * 4, 64, 48};
    }

private:
    std::shared_ptr<std::atomic<int>> alive_;
    std::vector<std::uint8_t> pixels_;
};

// Stopping the stream stops the sink before anything else ends, and nothing reaches it later:
// a message that arrives while the sink stops is dropped.
TEST(NativeStreamControl, StopEndsTheSinkFirstAndNothingIsDeliveredAfter) {
    testing::LogCapture log;
    auto alive = std::make_shared<std::atomic<int>>(0);
    auto sink = std::make_shared<RecordingSink>();
    auto started =
        NativeStream::start(std::make_unique<CountedSource>(alive), 64, 48, greeting, sink);
    ASSERT_TRUE(started.ok()) << started.error();
    NativeStream& stream = *started->stream;
    Technician technician;
    ASSERT_TRUE(stream.apply_answer(technician.answer(started->offer)).ok());
    ASSERT_TRUE(technician.wait_for([&] { return technician.channel_open_locked(); }, 20s));
    ASSERT_TRUE(technician.wait_for([&] { return !technician.texts_locked().empty(); }, 20s));
    EXPECT_EQ(technician.texts()[0], greeting);
    send_text(technician.channel(), "before");
    ASSERT_TRUE(sink->wait_for(1, 20s));

    // Whether the publisher has dropped the message "late", seen from its log.
    struct Dropped {
        std::mutex mutex;
        std::condition_variable seen;
        bool late = false;  // guarded by mutex
    };
    auto dropped = std::make_shared<Dropped>();
    log.observe([dropped](const testing::LogLine& line) {
        if (line.message.find("of 4 bytes, no input is taken") == std::string::npos) return;
        {
            std::lock_guard lock(dropped->mutex);
            dropped->late = true;
        }
        dropped->seen.notify_all();
    });
    bool capturing_at_stop = false;
    bool connected_at_stop = false;
    bool late_message_dropped = false;
    sink->on_stop = [&] {
        capturing_at_stop = alive->load() == 1;
        connected_at_stop = !stream.publisher()->closed();
        // The channel is still up: a message sent now arrives while the sink is stopping.
        send_text(technician.channel(), "late");
        std::unique_lock lock(dropped->mutex);
        late_message_dropped = dropped->seen.wait_for(lock, 20s, [&] { return dropped->late; });
    };
    stream.stop();

    EXPECT_EQ(sink->stops(), 1);
    EXPECT_TRUE(capturing_at_stop);
    EXPECT_TRUE(connected_at_stop);
    EXPECT_TRUE(late_message_dropped);
    EXPECT_EQ(alive->load(), 0);
    EXPECT_TRUE(stream.publisher()->closed());
    EXPECT_EQ(sink->messages(), std::vector<std::string>{"before"});
    EXPECT_EQ(sink->after_stop(), 0);
    stream.stop();
    EXPECT_EQ(sink->stops(), 1);
}

// ---- The technician's input through the stream ----

// A stream whose control goes to a RemoteInput over a fake event source, and its technician.
struct InputSession {
    std::shared_ptr<testing::FakeInputInjector> injector =
        std::make_shared<testing::FakeInputInjector>();
    std::shared_ptr<RemoteInput> input;
    std::unique_ptr<NativeStream> stream;
    std::unique_ptr<Technician> technician = std::make_unique<Technician>();

    // Starts the stream with `sink` wrapping the input (or the input itself) and connects.
    void connect(
        std::function<std::shared_ptr<ControlSink>(std::shared_ptr<RemoteInput>)> wrap = {}) {
        input = RemoteInput::start(injector, {0, 0, 1000, 1000});
        std::shared_ptr<ControlSink> sink = wrap ? wrap(input) : input;
        auto alive = std::make_shared<std::atomic<int>>(0);
        auto started =
            NativeStream::start(std::make_unique<CountedSource>(alive), 64, 48, greeting, sink);
        ASSERT_TRUE(started.ok()) << started.error();
        stream = std::move(started->stream);
        ASSERT_TRUE(stream->apply_answer(technician->answer(started->offer)).ok());
        ASSERT_TRUE(technician->wait_for([&] { return technician->channel_open_locked(); }, 20s))
            << "the control channel did not open";
    }

    // The technician holds Control and the left button; returns once both are applied.
    void hold_control_and_left_button() {
        send_text(technician->channel(), R"(["key","Control","down"])");
        send_text(technician->channel(), R"(["button","left","down"])");
        ASSERT_TRUE(injector->wait_for("button left down", 20s));
    }
};

// The technician closes the control channel while holding a key and a button: both are let go
// at once, while the stream goes on, and the input reports the technician gone.
TEST(StreamInput, WhatTheTechnicianHoldsIsReleasedWhenTheChannelCloses) {
    InputSession session;
    ASSERT_NO_FATAL_FAILURE(session.connect());
    ASSERT_NO_FATAL_FAILURE(session.hold_control_and_left_button());
    // Only now has the client's side surely seen the channel open: the technician's side sees
    // it first.
    EXPECT_EQ(session.input->state(), ControlState::active);
    gst_webrtc_data_channel_close(session.technician->channel());
    ASSERT_TRUE(session.injector->wait_for("release all", 20s))
        << "nothing was released while the stream goes on";
    EXPECT_EQ(session.injector->snapshot(),
              (std::vector<std::string>{"open unpaced", "key control down", "button left down",
                                        "release all"}));
    EXPECT_EQ(session.input->state(), ControlState::disconnected);
    EXPECT_FALSE(session.stream->publisher()->closed());  // the picture goes on
    session.stream->stop();
}

// Delivers to the input and counts the deliveries that have begun and ended, so that a test can
// tell when one waits for room.
class CountingSink final : public ControlSink {
public:
    explicit CountingSink(std::shared_ptr<RemoteInput> input) : input_(std::move(input)) {}
    void connected(ControlSend send) override { input_->connected(std::move(send)); }
    void disconnected() noexcept override { input_->disconnected(); }
    void deliver(std::string_view message) override {
        count(begun_);
        input_->deliver(message);
        count(ended_);
    }
    void stop() noexcept override { input_->stop(); }

    // Waits until `count` deliveries have ended.
    bool wait_until_delivered(std::size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_ >= count; });
    }

    // Waits until `begun` deliveries have begun and one of them waits.
    bool wait_until_waiting(std::size_t begun, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit,
                                 [&] { return begun_ == begun && ended_ + 1 == begun_; });
    }

private:
    void count(std::size_t& counter) {
        {
            std::lock_guard lock(mutex_);
            ++counter;
        }
        changed_.notify_all();
    }
    std::shared_ptr<RemoteInput> input_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t begun_ = 0;  // guarded by mutex_
    std::size_t ended_ = 0;  // guarded by mutex_
};

// A technician holds keys, sends a long text that the desktop takes slowly, and floods the
// channel until the stack's delivering thread waits for room: stopping the stream still returns
// at once, what was held is released, and nothing is applied after that.
TEST(StreamInput, StopReturnsWhileAFloodWaitsForRoom) {
    testing::LogCapture log;
    // The first character is held up until the stop has reached the input.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;  // guarded by mutex
        void let_go() {
            {
                std::lock_guard lock(mutex);
                open = true;
            }
            changed.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    log.observe([gate](const testing::LogLine& line) {
        if (line.message.find("remote input: stopping") != std::string::npos) gate->let_go();
    });
    InputSession session;
    session.injector->before_each = [gate](const std::string& entry) {
        if (entry.rfind("type ", 0) != 0) return;
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->open; });
    };
    std::shared_ptr<CountingSink> counting;
    ASSERT_NO_FATAL_FAILURE(session.connect([&](std::shared_ptr<RemoteInput> input) {
        counting = std::make_shared<CountingSink>(std::move(input));
        return counting;
    }));
    ASSERT_NO_FATAL_FAILURE(session.hold_control_and_left_button());

    // A long text off the keyboard layout, then more events than the queue holds.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "Ж";
    send_text(session.technician->channel(), R"({"type":"text","text":")" + text + "\"}");
    const std::size_t flood = RemoteInput::queue_capacity + 1;
    for (std::size_t i = 0; i < flood; ++i) {
        send_text(session.technician->channel(), R"(["key","a"])");
    }
    // Two held, the text, a full queue and one waiting for room.
    ASSERT_TRUE(counting->wait_until_waiting(2 + 1 + flood, 60s))
        << "the delivering thread never waited for room";

    auto stopped = std::async(std::launch::async, [&] { session.stream->stop(); });
    // Bounded only so that a stop held by the delivery fails instead of hanging.
    const bool returned = stopped.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "stop waited for the delivery";
    if (!returned) gate->let_go();
    stopped.get();

    const std::vector<std::string> applied = session.injector->snapshot();
    ASSERT_GE(applied.size(), 2u);
    EXPECT_EQ(applied.back(), "release all");
    EXPECT_EQ(std::vector<std::string>(applied.begin(), applied.begin() + 3),
              (std::vector<std::string>{"open unpaced", "key control down", "button left down"}));
    // At most the character in hand was typed; nothing of the flood.
    EXPECT_LE(applied.size(), 5u);
    EXPECT_EQ(std::count(applied.begin(), applied.end(), "key a"), 0);
    EXPECT_TRUE(session.stream->publisher()->closed());
}

// Paused, the technician's input is dropped and what they held is let go at once, while the
// picture goes on; the technician is told of the pause and of its end.
TEST(StreamInput, PauseDropsInputAndReleasesWhatIsHeld) {
    InputSession session;
    std::shared_ptr<CountingSink> counting;
    ASSERT_NO_FATAL_FAILURE(session.connect([&](std::shared_ptr<RemoteInput> input) {
        counting = std::make_shared<CountingSink>(std::move(input));
        return counting;
    }));
    Technician& technician = *session.technician;
    ASSERT_NO_FATAL_FAILURE(session.hold_control_and_left_button());

    session.input->set_paused(true);
    ASSERT_TRUE(session.injector->wait_for("release all", 20s));
    EXPECT_EQ(session.input->state(), ControlState::paused);
    send_text(technician.channel(), R"(["key","b"])");
    ASSERT_TRUE(counting->wait_until_delivered(3, 20s));
    session.input->set_paused(false);
    EXPECT_EQ(session.input->state(), ControlState::active);
    send_text(technician.channel(), R"(["key","c"])");
    ASSERT_TRUE(session.injector->wait_for("type U+0063", 20s));
    EXPECT_EQ(session.injector->snapshot(),
              (std::vector<std::string>{"open unpaced", "key control down", "button left down",
                                        "release all", "type U+0063"}));
    ASSERT_TRUE(technician.wait_for([&] { return technician.texts_locked().size() >= 3; }, 20s));
    EXPECT_EQ(technician.texts(),
              (std::vector<std::string>{greeting, R"({"type":"control_paused","active":true})",
                                        R"({"type":"control_paused","active":false})"}));
    EXPECT_FALSE(session.stream->publisher()->closed());
    session.stream->stop();
}

// A channel that opens while the customer has paused control hears so right after the greeting.
TEST(StreamInput, AChannelOpeningWhilePausedHearsSoAfterTheGreeting) {
    InputSession session;
    session.input = RemoteInput::start(session.injector, {0, 0, 1000, 1000}, true);
    auto alive = std::make_shared<std::atomic<int>>(0);
    auto started = NativeStream::start(std::make_unique<CountedSource>(alive), 64, 48, greeting,
                                       session.input);
    ASSERT_TRUE(started.ok()) << started.error();
    Technician& technician = *session.technician;
    ASSERT_TRUE(started->stream->apply_answer(technician.answer(started->offer)).ok());
    ASSERT_TRUE(technician.wait_for([&] { return technician.texts_locked().size() >= 2; }, 20s));
    EXPECT_EQ(technician.texts(),
              (std::vector<std::string>{greeting, R"({"type":"control_paused","active":true})"}));
    EXPECT_EQ(session.input->state(), ControlState::paused);
    send_text(technician.channel(), R"(["key","Control","down"])");
    started->stream->stop();
    EXPECT_EQ(session.injector->snapshot(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tellura

int main(int argc, char** argv) {
    // The log picks its output on its first line, which GLib allows only before any thread.
    tellura::log::debug("webrtc_publisher_test");
    gst_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    gst_deinit();  // lets GStreamer's leak tracer report, when enabled
    return failed;
}
