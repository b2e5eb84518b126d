// Where the capture loop hands its encoded frames: the stream's publisher.
#pragma once

#include <cstdint>

#include "native_stream/encoded_access_unit.h"
#include "native_stream/key_frame_requests.h"

namespace tellura {

class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Called on the capture thread only; may block while the publisher's queue is full.
    virtual void send(EncodedAccessUnit unit) = 0;
    // Latched: closes the connection even when fired before anyone waits. Never blocks; any
    // thread.
    virtual void fire_shutdown() noexcept = 0;
    // The receiver's requests for key frames; null when it makes none. Lives as long as the
    // sink.
    virtual KeyFrameRequests* key_frame_requests() noexcept { return nullptr; }
    // The rate the path can carry now, in bits per second, as the receiver's feedback tells;
    // 0 while nothing is known (the encoder keeps its own rate then). Any thread.
    virtual std::uint32_t target_bitrate_bps() const noexcept { return 0; }
};

}  // namespace tellura
