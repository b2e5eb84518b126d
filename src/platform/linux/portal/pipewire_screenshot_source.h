// Pictures of the portal session's monitor: GStreamer's pipewiresrc on the session's PipeWire
// remote, converted to BGRA and scaled to the stream size. PipeWire sends a picture only when the
// screen or the pointer changes; between changes the last picture is handed out again, and a
// wait for a change ends when the next picture arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "common/result.h"
#include "common/unique_fd.h"
#include "platform/capture.h"
#include "platform/linux/portal/portal_session.h"

namespace tellura::platform::portal {

// How long the first picture may take after the pipeline starts (connecting to PipeWire and
// agreeing on a format take about a second on a loaded machine).
inline constexpr std::chrono::milliseconds first_picture_time_limit{3000};

class PipeWireScreenshotSource final : public ScreenshotSource {
public:
    // Shares ownership of `session` (null: every capture fails). Connects lazily.
    PipeWireScreenshotSource(std::shared_ptr<PortalSession> session, std::uint32_t width,
                             std::uint32_t height);
    ~PipeWireScreenshotSource() override;

    // Starts the pipeline if not done yet and waits for its first picture. `failed` when the
    // session is gone or no picture came in time.
    Result<Ok, CaptureError> prepare();

    // The newest picture; the previous one while the screen is unchanged. Any failure stops the
    // pipeline; the next call starts it afresh.
    Result<BgraImage, CaptureError> capture() override;

    // `maybe_changed` once a picture newer than the last capture arrived, or the pipeline
    // reported an error or its end; at once before the first capture.
    DisplayChange wait_for_change(std::chrono::steady_clock::time_point deadline,
                                  const std::stop_token& interrupt) override;

private:
    struct Pipeline;

    std::shared_ptr<PortalSession> session_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::unique_ptr<Pipeline> pipeline_;  // present while running
};

}  // namespace tellura::platform::portal
