#include "native_stream/preflight.h"

#include <atomic>
#include <memory>
#include <thread>

namespace tellura {

Result<Ok, std::string> native_capture_preflight(platform::ScreenCapture& capture) {
    auto displays = capture.displays();
    if (!displays) return fail(std::string(capture_texts::preflight_permission));
    if (displays->empty()) return fail(std::string(capture_texts::preflight_no_display));

    auto frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto test = capture.start_test_capture(displays->front(), 640, 360, frames);
    if (!test) return fail(std::string(capture_texts::preflight_blocked));
    // The test runs for a fixed time from its start, however early the first picture comes.
    std::this_thread::sleep_for(preflight_capture_time);
    (*test)->stop();
    if (frames->load(std::memory_order_relaxed) == 0) {
        return fail(std::string(capture_texts::preflight_no_frame));
    }
    return Ok{};
}

}  // namespace tellura
