// Picks the display to share and derives the stream size from it.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "platform/capture.h"

namespace tellura {

struct StreamSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const StreamSize&) const = default;
};

// The stream size for a display of w x h points: both even, width at most 1280, height in
// proportion. A NaN or a value below 2 counts as 2; huge values saturate.
StreamSize stream_size(double width_points, double height_points);

struct CaptureSelection {
    platform::CaptureDisplay display;  // the first display of the list
    StreamSize size;
};

namespace capture_texts {
inline constexpr const char* selection_permission =
    "Tellura cannot reach your screen. Open Tellura from your desktop session, then try again.";
inline constexpr const char* selection_no_display = "No shareable display is available.";
// Where the desktop asks the customer itself (Wayland, through the desktop portals).
inline constexpr const char* sharing_no_portal =
    "Your desktop offers Tellura no screen sharing: its desktop portal (xdg-desktop-portal) is "
    "missing. Install it, then try again.";
inline constexpr const char* sharing_dismissed =
    "You cancelled your desktop's screen-sharing question. Press Allow to be asked again, then "
    "choose Share.";
inline constexpr const char* sharing_no_remote_input =
    "Your desktop shared the screen without remote control. Press Allow, then switch on remote "
    "interaction in your desktop's question before you choose Share.";
}  // namespace capture_texts

// The customer text for a refusal of the desktop's own sharing question (no portal, cancelled,
// no pointer and keyboard granted); null for every other kind of capture error.
const char* sharing_refusal_text(platform::CaptureErrorKind kind);

// Asks `capture` for its displays afresh and selects the first. The error is a customer text.
Result<CaptureSelection, std::string> select_capture_display(platform::ScreenCapture& capture);

}  // namespace tellura
