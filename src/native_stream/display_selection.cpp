#include "native_stream/display_selection.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/log.h"

namespace tellura {
namespace {

// The box a stream fits in, in the monitor's own orientation: 2 304 000 pixels at most.
constexpr std::uint64_t max_stream_long_side = 1920;
constexpr std::uint64_t max_stream_short_side = 1200;

// At least 2 (NaN included), truncated, saturating at the top of the range.
std::uint32_t whole_points(double points) {
    if (std::isnan(points) || points < 2.0) return 2;
    constexpr double top = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    if (points >= top) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(points);
}

}  // namespace

StreamSize stream_size(double width_points, double height_points) {
    constexpr std::uint32_t even = ~std::uint32_t{1};
    const std::uint64_t w = whole_points(width_points);
    const std::uint64_t h = whole_points(height_points);
    const bool landscape = w >= h;
    const std::uint64_t cap_w = landscape ? max_stream_long_side : max_stream_short_side;
    const std::uint64_t cap_h = landscape ? max_stream_short_side : max_stream_long_side;
    // A monitor that fits is only cropped to even sides: scaling by a pixel or two would blur
    // the whole picture.
    if (w <= cap_w && h <= cap_h) {
        return {static_cast<std::uint32_t>(w) & even, static_cast<std::uint32_t>(h) & even};
    }
    // The side that limits the scale gets its cap, the other one follows in proportion, at
    // least 2. In 64 bits: the products reach 2^43; the quotients never exceed their caps.
    const auto follow = [](std::uint64_t side, std::uint64_t cap, std::uint64_t limiting) {
        return std::max(static_cast<std::uint32_t>(side * cap / limiting) & even, 2u);
    };
    if (w * cap_h >= h * cap_w) return {static_cast<std::uint32_t>(cap_w), follow(h, cap_w, w)};
    return {follow(w, cap_h, h), static_cast<std::uint32_t>(cap_h)};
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
