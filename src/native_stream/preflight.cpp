/*
 * Runs a brief capture of the first listed display, counts its pictures and turns a failing step
 * into a `CaptureFailure`. Where listing or starting fails, a refusal that `sharing_refusal`
 * recognises takes precedence over that step's fallback code.
 */
#include "native_stream/preflight.h"

#include <atomic>
#include <memory>
#include <thread>

#include "common/log.h"
#include "native_stream/display_selection.h"

namespace tellura {

Result<Ok, CaptureFailure> native_capture_preflight(platform::ScreenCapture& capture) {
    auto displays = capture.displays();
    if (!displays) {
        log::debug("capture preflight: listing the displays failed: ", displays.error().detail);
        return fail(sharing_refusal(displays.error().kind).value_or(CaptureFailure::permission));
    }
    // Must come before `front()` below, which is undefined on an empty list.
    if (displays->empty()) {
        log::debug("capture preflight: the capture service lists no display");
        return fail(CaptureFailure::no_display);
    }

    auto frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto test = capture.start_test_capture(displays->front(), 640, 360, frames);
    if (!test) {
        log::debug("capture preflight: the test capture did not start: ", test.error().detail);
        return fail(sharing_refusal(test.error().kind).value_or(CaptureFailure::blocked));
    }
    // The test runs for a fixed time from its start, however early the first picture comes.
    std::this_thread::sleep_for(preflight_capture_time);
    (*test)->stop();
    // Relaxed order is enough: the count is only compared with zero, and no other data is read on
    // the strength of it.
    if (frames->load(std::memory_order_relaxed) == 0) {
        log::debug("capture preflight: the test capture delivered no picture");
        return fail(CaptureFailure::no_frame);
    }
    return Ok{};
}

}  // namespace tellura
