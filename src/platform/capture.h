// Screen capture contract: the list of displays, one-shot screenshots of one display at a chosen
// size with the pointer drawn in, and a short test capture for the preflight.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/bgra_image.h"

namespace tellura::platform {

enum class CaptureErrorKind {
    unavailable,  // the capture service cannot be reached (no display server, no permission)
    refused,      // the service is reachable but will not capture (extension missing, refused)
    failed,       // one capture did not complete: an error, a lost connection or the time bound
    // Where the desktop itself asks the customer before sharing (Wayland, through the portals):
    no_portal,        // the desktop offers no screen-sharing portal
    dismissed,        // the customer cancelled the desktop's sharing dialog
    no_remote_input,  // the desktop shares the screen but grants no pointer and keyboard
};

struct CaptureError {
    CaptureErrorKind kind = CaptureErrorKind::failed;
    std::string detail;  // for the developer only
};

// One display as the capture service lists it. Points are pixels on X11.
struct CaptureDisplay {
    std::uint32_t id = 0;  // the service's index of the display at listing time
    std::int32_t x_points = 0;
    std::int32_t y_points = 0;
    double width_points = 0;
    double height_points = 0;
};

// What a wait for a change of the display ended with.
enum class DisplayChange {
    maybe_changed,  // something changed, or the source cannot tell, or it failed: capture again
    unchanged,      // the deadline passed, or the wait was interrupted, with nothing changed
};

// Takes one picture per request. Used by one thread at a time; it may be created on one thread
// and then used and destroyed on another.
class ScreenshotSource {
public:
    virtual ~ScreenshotSource() = default;
    // The display's current picture at the source's size, BGRA with opaque alpha, pointer drawn
    // in. Blocks at most about one second. The view stays valid until the next call or the
    // source's destruction.
    virtual Result<BgraImage, CaptureError> capture() = 0;

    // Blocks until what the display shows (pointer included) may have changed since the last
    // capture, until `deadline`, or until `interrupt` is requested, whichever comes first; says
    // which. A source that cannot tell answers `maybe_changed` at once.
    virtual DisplayChange wait_for_change(std::chrono::steady_clock::time_point /*deadline*/,
                                          const std::stop_token& /*interrupt*/) {
        return DisplayChange::maybe_changed;
    }
};

// A running test capture that adds 1 to its counter for every picture it delivers.
class TestCapture {
public:
    virtual ~TestCapture() = default;
    // Ends the capture; no picture is counted once it returns. Idempotent.
    virtual void stop() noexcept = 0;
};

// The capture service. Every call asks the display server afresh; nothing is cached, except the
// desktop's sharing session where the desktop asks the customer (one per Desktop, shared with
// that desktop's input).
class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // Where the desktop asks the customer itself before sharing: starts asking now (its dialog
    // shows) and returns at once, replacing a request that no stream uses yet. Elsewhere nothing.
    virtual void request_sharing() {}

    // Waits until the desktop answered the last request_sharing, or `stop` is requested (then
    // `failed`). `no_portal`, `dismissed`, `no_remote_input` or `unavailable` (nothing was asked)
    // when sharing cannot start. Succeeds at once where the desktop asks nothing.
    virtual Result<Ok, CaptureError> await_sharing(std::stop_token /*stop*/) { return Ok{}; }

    // Ends a granted or pending sharing session that no stream uses yet. A stream's session ends
    // with the stream.
    virtual void end_sharing() {}

    // The displays in a stable order, the primary one first; possibly empty.
    virtual Result<std::vector<CaptureDisplay>, CaptureError> displays() = 0;

    // A source for `display` at width x height pixels. Connects lazily on the first capture, so
    // creating it cannot fail; every problem shows up as a failed capture.
    virtual std::unique_ptr<ScreenshotSource> screenshot_source(const CaptureDisplay& display,
                                                                std::uint32_t width,
                                                                std::uint32_t height) = 0;

    // Starts delivering pictures of `display` at width x height on a thread of its own, adding
    // 1 to `*frames` (relaxed, then notify_all) for each. Fails when the capture cannot start.
    virtual Result<std::unique_ptr<TestCapture>, CaptureError> start_test_capture(
        const CaptureDisplay& display, std::uint32_t width, std::uint32_t height,
        std::shared_ptr<std::atomic<std::uint64_t>> frames) = 0;
};

}  // namespace tellura::platform
