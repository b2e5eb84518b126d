#include "native_stream/display_selection.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/log.h"

namespace tellura {
namespace {

constexpr std::uint32_t max_stream_width = 1280;

// At least 2 (NaN included), truncated, saturating at the top of the range.
std::uint32_t whole_points(double points) {
    if (std::isnan(points) || points < 2.0) return 2;
    constexpr double top = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    if (points >= top) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(points);
}

}  // namespace

StreamSize stream_size(double width_points, double height_points) {
    const std::uint32_t w = whole_points(width_points);
    const std::uint32_t h = whole_points(height_points);
    const std::uint32_t width = std::min(w, max_stream_width) & ~std::uint32_t{1};
    // In 64 bits: h * width overflows 32 bits for displays taller than about 3.3 million points,
    // and the quotient never exceeds h.
    const auto height =
        static_cast<std::uint32_t>(std::uint64_t{h} * width / w) & ~std::uint32_t{1};
    return {width, height};
}

std::optional<CaptureFailure> sharing_refusal(platform::CaptureErrorKind kind) {
    using platform::CaptureErrorKind;
    switch (kind) {
    case CaptureErrorKind::no_portal: return CaptureFailure::no_portal;
    case CaptureErrorKind::dismissed: return CaptureFailure::dismissed;
    case CaptureErrorKind::no_remote_input: return CaptureFailure::no_remote_input;
    case CaptureErrorKind::unavailable:
    case CaptureErrorKind::refused:
    case CaptureErrorKind::failed: return std::nullopt;
    }
    return std::nullopt;
}

Result<CaptureSelection, CaptureFailure> select_capture_display(platform::ScreenCapture& capture) {
    auto displays = capture.displays();
    if (!displays) {
        log::debug("display selection: listing the displays failed: ", displays.error().detail);
        return fail(sharing_refusal(displays.error().kind).value_or(CaptureFailure::permission));
    }
    if (displays->empty()) {
        log::debug("display selection: the capture service lists no display");
        return fail(CaptureFailure::no_display);
    }
    const platform::CaptureDisplay& first = displays->front();
    return CaptureSelection{first, stream_size(first.width_points, first.height_points)};
}

}  // namespace tellura
