// The technician's side of a WebRTC session for tests: a webrtcbin of its own that answers the
// publisher's offer, records every RTP packet of the video track and every text on the
// publisher's data channel, and sends on that channel. Needs gst_init first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "common/thread_annotations.h"

namespace tellura::test {

// A received RTP packet, as the technician's side sees it.
struct Received {
    std::uint32_t timestamp;
    std::uint32_t ssrc;
    std::uint16_t sequence;
    bool marker;
    int payload_type;
    std::vector<std::uint8_t> payload;
    std::optional<std::vector<std::uint8_t>> playout_delay;  // header extension 6, when present
    bool extended = false;                                   // the packet has a header extension
    std::optional<std::vector<std::uint8_t>> send_time{};    // header extension 3, when present
};

// With `nack` the technician asks for retransmissions of lost packets, as Chromium does. Its
// getters may be called from any thread; the callbacks of its webrtcbin fill it.
class Technician {
public:
    explicit Technician(bool nack = false);
    ~Technician();
    Technician(const Technician&) = delete;
    Technician& operator=(const Technician&) = delete;

    // Opens a data channel of the technician's own, before the answer is made.
    void open_own_channel(const char* label);
    GstWebRTCDataChannel* own_channel() const { return own_channel_; }
    // GStreamer's stack takes the size it may send from the descriptions as it applies them: a
    // technician that writes 4 MiB into both sends more than the publisher's offer allows (it
    // names no size, which means 64 KiB).
    void ignore_the_message_size_limit() { ignore_size_limit_ = true; }

    // Applies the offer and returns the answer with every candidate gathered (at most 10 s).
    std::string answer(const std::string& offer_text);

    // Waits (bounded) until `ready()` holds; the state is re-checked on every callback, and
    // `ready` runs under the lock (use the *_locked getters in it).
    template <class F>
    bool wait_for(F ready, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ready(); });
    }
    bool connected() const;
    bool gathering_complete() const;
    std::vector<Received> packets();
    std::vector<std::string> texts();
    // The publisher's channel, once it has announced itself.
    GstWebRTCDataChannel* channel();
    const std::vector<std::string>& texts_locked() const { return texts_; }
    bool channel_open_locked() const { return channel_ && is_open(channel_); }
    const std::vector<Received>& packets_locked() const { return packets_; }
    static bool is_open(GstWebRTCDataChannel* channel);
    static bool is_closed(GstWebRTCDataChannel* channel);

    // Sends a picture-loss request to the sender (as a decoder that lost a picture does); false
    // before the track has arrived.
    bool request_key_frame();

    // Drops the first `count` H.264 packets to arrive with RTP timestamp `timestamp`, before the
    // receiver's RTP session sees them, as a lossy link would. Call once connected; false when
    // the receiver's RTP parts are not there yet.
    bool drop_first_arrivals(std::uint32_t timestamp, unsigned count);
    // The sequence numbers dropped so far, and the retransmission packets that arrived.
    std::set<std::uint16_t> dropped();
    std::size_t retransmissions();

private:
    static void raise_message_size_limit(GstSDPMessage* sdp);
    static void on_state(GObject*, GParamSpec*, Technician* self);
    static GstPadProbeReturn on_arrival(GstPad*, GstPadProbeInfo* info, gpointer user);
    static void on_channel(GstElement*, GstWebRTCDataChannel* channel, Technician* self);
    static void on_text(GstWebRTCDataChannel*, gchar* text, Technician* self);
    static void on_pad(GstElement*, GstPad* pad, Technician* self);
    static GstFlowReturn on_sample(GstAppSink* sink, Technician* self);

    // The runs of the callbacks that get this object as their data: handed over before each is
    // connected from the test's thread, taken back once the pipeline has stopped.
    CallbackRuns callback_runs_;
    gpointer callback_data() {
        callback_runs_.hand_over();
        return this;
    }

    GstElement* pipeline_ = nullptr;  // owned
    GstElement* webrtc_ = nullptr;    // owned by the pipeline
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> packets_;  // guarded by mutex_
    bool nack_;
    GstPad* src_pad_ = nullptr;                          // guarded by mutex_; owned
    std::map<std::uint32_t, unsigned> drop_timestamps_;  // guarded by mutex_
    std::set<std::uint16_t> dropped_;                    // guarded by mutex_
    std::size_t retransmissions_ = 0;                    // guarded by mutex_
    std::vector<std::string> texts_;                     // guarded by mutex_
    GstWebRTCDataChannel* channel_ = nullptr;            // guarded by mutex_; set once; owned
    GstWebRTCDataChannel* own_channel_ = nullptr;        // set before the answer; owned
    bool ignore_size_limit_ = false;                     // set before the answer
};

}  // namespace tellura::test
