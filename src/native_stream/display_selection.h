// Picks the display to share and derives the stream size from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "native_stream/capture_failure.h"
#include "platform/capture.h"

namespace tellura {

struct StreamSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const StreamSize&) const = default;
};

// The stream size for a display of w x h points: the display itself, both sides made even,
// when it fits a 1920 x 1200 box in its own orientation; otherwise scaled down to fit it, aspect
// kept, both sides even and at least 2. A NaN or a value below 2 counts as 2; huge values saturate.
StreamSize stream_size(double width_points, double height_points);

struct CaptureSelection {
    platform::CaptureDisplay display;  // the first display of the list
    StreamSize size;
};

// The failure for a refusal of the desktop's own sharing question (no portal, cancelled, no
// pointer and keyboard granted); absent for every other kind of capture error.
std::optional<CaptureFailure> sharing_refusal(platform::CaptureErrorKind kind);

// Asks `capture` for its displays afresh and selects the first. Fails with permission (listing
// failed), no_display (empty list) or the desktop's own refusal.
Result<CaptureSelection, CaptureFailure> select_capture_display(platform::ScreenCapture& capture);

}  // namespace tellura
