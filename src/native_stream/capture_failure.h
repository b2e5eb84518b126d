// Why the screen cannot be shared, as the preflight and the display selection report it.
#pragma once

namespace tellura {

enum class CaptureFailure {
    permission,       // no display server or capture service can be reached
    no_display,       // the capture service lists no display
    blocked,          // the capture refused to start
    no_frame,         // the test capture delivered no picture
    dismissed,        // the customer cancelled the desktop's own sharing question
    no_remote_input,  // the desktop shared the screen without pointer and keyboard
    no_portal,        // the desktop offers no screen sharing (no xdg-desktop-portal)
};

// The enumerator's name, for log lines and tools.
constexpr const char* failure_name(CaptureFailure failure) {
    switch (failure) {
    case CaptureFailure::permission: return "permission";
    case CaptureFailure::no_display: return "no_display";
    case CaptureFailure::blocked: return "blocked";
    case CaptureFailure::no_frame: return "no_frame";
    case CaptureFailure::dismissed: return "dismissed";
    case CaptureFailure::no_remote_input: return "no_remote_input";
    case CaptureFailure::no_portal: return "no_portal";
    }
    return "unknown";
}

}  // namespace tellura
