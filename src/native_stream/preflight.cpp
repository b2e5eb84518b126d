#include "native_stream/preflight.h"

#include <atomic>
#include <memory>
#include <thread>

#include "common/log.h"
#include "native_stream/display_selection.h"

namespace tellura {

Result<Ok, std::string> native_capture_preflight(platform::ScreenCapture& capture) {
    auto displays = capture.displays();
    if (!displays) {
        log::debug("capture preflight: listing the displays failed: ", displays.error().detail);
        if (const char* refusal = sharing_refusal_text(displays.error().kind)) {
            return fail(std::string(refusal));
        }
        return fail(std::string(capture_texts::preflight_permission));
    }
    if (displays->empty()) {
        log::debug("capture preflight: the capture service lists no display");
        return fail(std::string(capture_texts::preflight_no_display));
    }

    auto frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto test = capture.start_test_capture(displays->front(), 640, 360, frames);
    if (!test) {
        log::debug("capture preflight: the test capture did not start: ", test.error().detail);
        if (const char* refusal = sharing_refusal_text(test.error().kind)) {
            return fail(std::string(refusal));
        }
        return fail(std::string(capture_texts::preflight_blocked));
    }
    // The test runs for a fixed time from its start, however early the first picture comes.
    std::this_thread::sleep_for(preflight_capture_time);
    (*test)->stop();
    if (frames->load(std::memory_order_relaxed) == 0) {
        log::debug("capture preflight: the test capture delivered no picture");
        return fail(std::string(capture_texts::preflight_no_frame));
    }
    return Ok{};
}

}  // namespace tellura
