// Proves with a short test capture that the screen can really be captured.
#pragma once

#include <chrono>
#include <string>

#include "common/result.h"
#include "platform/capture.h"

namespace tellura {

namespace capture_texts {
inline constexpr const char* preflight_permission =
    "Tellura cannot reach your screen. Open Tellura from your desktop session, then try again.";
inline constexpr const char* preflight_no_display = "No shareable display is available.";
inline constexpr const char* preflight_blocked =
    "Your desktop refused screen sharing. Allow Tellura to share your screen, then try again.";
inline constexpr const char* preflight_no_frame =
    "Your desktop did not provide a picture of the screen. Try again.";
}  // namespace capture_texts

// How long the test capture runs, from its start.
inline constexpr std::chrono::milliseconds preflight_capture_time{350};

// Runs a 640x360 test capture of the first display for `preflight_capture_time` and succeeds
// when at least one picture arrived. Blocks the caller for that time; the error is a customer
// text (no display server: permission; empty list: no display; capture refused to start:
// blocked; no picture: no frame).
Result<Ok, std::string> native_capture_preflight(platform::ScreenCapture& capture);

}  // namespace tellura
