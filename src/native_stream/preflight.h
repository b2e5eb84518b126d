// Proves with a short test capture that the screen can really be captured.
#pragma once

#include <chrono>
#include <string>

#include "common/result.h"
#include "native_stream/capture_failure.h"
#include "platform/capture.h"

namespace tellura {

// How long the test capture runs, from its start.
inline constexpr std::chrono::milliseconds preflight_capture_time{350};

// Runs a 640x360 test capture of the first display for `preflight_capture_time` and succeeds
// when at least one picture arrived. Blocks the caller for that time. Fails with permission (no
// display server), no_display (empty list), blocked (capture refused to start), no_frame (no
// picture), or the desktop's own refusal (see sharing_refusal).
Result<Ok, CaptureFailure> native_capture_preflight(platform::ScreenCapture& capture);

}  // namespace tellura
