// A running native screen stream: the WebRTC publisher and the capture loop that feeds it, as
// one object with start, answer and stop. It knows nothing of commands, the application's state
// or the support server; whoever starts it carries the offer to the technician and back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ice_server.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "native_stream/capture_loop.h"
#include "native_stream/stream_runtime.h"
#include "native_stream/webrtc_publisher.h"
#include "platform/capture.h"

namespace tellura {

class NativeStream {
public:
    struct Started {
        std::unique_ptr<NativeStream> stream;
        std::string offer;  // SDP text with every candidate gathered so far
    };

    // Creates the stream's run time and publisher, waits for the offer (at most about 4 s of
    // candidate gathering) and starts capturing from `source` at width x height. The control
    // channel sends `greeting` when it opens and hands the technician's messages to `sink` (may
    // be null) until the stream stops. The error is the WebRTC stack's own text, or
    // "native screen capture: " and the system's text; the sink has been stopped then. ICE uses
    // `ice_servers` and `extra_ca_pem` (for turns: servers) as WebRtc::create does.
    static Result<Started, std::string> start(std::unique_ptr<platform::ScreenshotSource> source,
                                              std::uint32_t width, std::uint32_t height,
                                              std::string greeting,
                                              std::shared_ptr<ControlSink> sink,
                                              std::vector<IceServer> ice_servers = {},
                                              std::string extra_ca_pem = {});

    NativeStream(const NativeStream&) = delete;
    NativeStream& operator=(const NativeStream&) = delete;
    // Stops the stream.
    ~NativeStream();

    // Applies the technician's SDP answer; the error is the parser's or the stack's text. Blocks
    // while the stack applies it. Any thread, one at a time.
    Result<Ok, std::string> apply_answer(std::string_view sdp);

    // Stops the control sink first (held input is let go at once), then stops capturing,
    // closes the connection and ends the run time; returns once every thread of the stream has
    // been joined. Idempotent, also from two threads at once (the second returns once the first
    // is done); not from a thread of the stream or of the sink.
    void stop() noexcept;

    // The stream's publisher, for observers (its state, its timestamps).
    const std::shared_ptr<WebRtc>& publisher() const { return publisher_; }

private:
    NativeStream(std::unique_ptr<StreamRuntime> runtime, std::shared_ptr<WebRtc> publisher,
                 CaptureLoop capture);

    // Declared in the order they are made; stop(), like the destructor, ends them the other way
    // round. The two optional parts are empty once stopped.
    Mutex stop_mutex_;  // one stop() ends them; the others wait for it
    std::unique_ptr<StreamRuntime> runtime_ TELLURA_GUARDED_BY(stop_mutex_);
    std::shared_ptr<WebRtc> publisher_;  // kept, closed, after stop()
    std::optional<CaptureLoop> capture_ TELLURA_GUARDED_BY(stop_mutex_);
};

}  // namespace tellura
