// The sending end of the WebRTC session that carries the screen: one peer connection with one
// H.264 video track, fed with our own RTP payloads, and the "control" data channel on which the
// technician's input comes back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ice_server.h"
#include "common/result.h"
#include "native_stream/control_sink.h"
#include "native_stream/frame_sink.h"
#include "native_stream/packetizer.h"
#include "native_stream/rtp_framing.h"
#include "native_stream/stream_runtime.h"

namespace tellura {

class WebRtc final : public FrameSink {
public:
    struct Created {
        std::shared_ptr<WebRtc> publisher;
        std::string offer;  // SDP text with every candidate gathered so far
    };

    // Builds the peer connection on `runtime` with the video track and the data channel
    // "control" (ordered, reliable, bundled with the video), creates the offer and waits at most
    // 4 s for candidate gathering (and at most 4 s for each step of the stack before it). Blocks
    // the calling thread, which must not belong to `runtime`. When the channel opens, `greeting`
    // is sent on it and then the sink is told (ControlSink::connected); the technician's text
    // messages of at most max_control_message_bytes go to `sink` (may be null: then they are
    // dropped) until stop_control(). When the channel closes, or the connection fails or closes
    // (the peer connection's state, or that of the DTLS transport under the channel), the sink
    // hears ControlSink::disconnected at once. On failure the sink has
    // been stopped and the error is the stack's own text, a timeout text, or "native WebRTC
    // offer unavailable". ICE gathers with `ice_servers` (see webrtcbin_ice_servers) besides the
    // host candidates; a server the stack refuses or cannot reach only costs its candidates.
    // "turns:" servers are reached over TLS through a relay task on `runtime` (TurnTlsRelay),
    // whose certificates verify against the system roots and `extra_ca_pem` (PEM, may be empty).
    static Result<Created, std::string> create(StreamRuntime& runtime, std::uint32_t width,
                                               std::uint32_t height, std::string greeting,
                                               std::shared_ptr<ControlSink> sink,
                                               std::vector<IceServer> ice_servers = {},
                                               std::string extra_ca_pem = {});

    // Applies the technician's SDP answer; the error is the parser's or the stack's text, a
    // refusal of an answer with more than 64 ICE candidates, or a timeout text. Blocks the
    // calling thread while the stack applies it, at most 4 s.
    Result<Ok, std::string> answer(std::string_view sdp);

    // Packetizes the frame, stamps it and queues it; waits while 8 frames are queued; drops it
    // silently once the queue has closed. Capture thread only. Frames without a capture time
    // are stamped one frame period apart (0, 4500, 9000, ... wrapping); a frame with one gets
    // the 90 kHz time since the first such frame, added to that frame's timestamp.
    void send(EncodedAccessUnit unit) override;

    // Sends one text message on the control channel; false, and nothing sent, while the channel
    // is not open (before the technician's side answers it, after it closed, once the control
    // has stopped). `text` must hold no NUL byte. Any thread.
    bool send_control(const std::string& text);

    // Ends the control: no message is delivered or sent from here on, then the sink is stopped.
    // Never waits for a delivery in progress (one under way reaches the stopping sink, which
    // drops it) nor for the network. Idempotent; any thread but the sink's own.
    void stop_control() noexcept;

    // Latched: stops the control (as stop_control), then closes the connection on the run
    // time's job thread, behind any job queued before; a later call does nothing. Never waits
    // for the closing; any thread but the sink's own.
    void fire_shutdown() noexcept override;

    // Picture-loss and full-intra requests from the technician, and one when the connection
    // comes up.
    KeyFrameRequests* key_frame_requests() noexcept override;

    // The technician's REMB estimate, lowered while its reports show heavy loss, within
    // [150 kbit/s, stream_bitrate_bps]; 0 until the first estimate. Any thread.
    std::uint32_t target_bitrate_bps() const noexcept override;

    // The timestamp the next frame will get, if it has no capture time.
    std::uint32_t next_timestamp() const noexcept;
    // Whether the connection has been closed.
    bool closed() const noexcept;

    ~WebRtc() override;

    struct Core;  // shared with the run time's tasks

private:
    WebRtc(std::shared_ptr<Core> core, StreamRuntime::Handle runtime);

    std::shared_ptr<Core> core_;
    StreamRuntime::Handle runtime_;
};

}  // namespace tellura
