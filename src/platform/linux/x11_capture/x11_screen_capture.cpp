// The X11 capture service: displays from RandR monitors, screenshots and the test capture.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <xcb/randr.h>

#include "platform/capture.h"
#include "platform/linux/x11_capture/x11_screen_capture.h"
#include "platform/linux/x11_capture/x11_screenshot_source.h"
#include "platform/linux/x11_capture/xcb_link.h"
#include "platform/paced_test_capture.h"

namespace tellura::platform {
namespace x11 {
namespace {

ScreenRect rect_of(const CaptureDisplay& display) {
    // The negated comparison also turns NaN into 0. A zero size is not reported here:
    // X11ScreenshotSource::prepare fails on it.
    auto whole = [](double points) -> std::uint32_t {
        // A display is at most 65535 pixels wide on X11; anything else is not a real display.
        if (!(points >= 0.0) || points > 65535.0) return 0;
        // Fractions are cut off: 1920.9 becomes 1920.
        return static_cast<std::uint32_t>(points);
    };
    return {display.x_points, display.y_points, whole(display.width_points),
            whole(display.height_points)};
}

// Holds nothing but the display name. Listing displays opens a connection for that one call, and
// each screenshot source connects for itself, so no connection is shared between them.
class X11ScreenCapture final : public ScreenCapture {
public:
    explicit X11ScreenCapture(std::string display_name) : display_name_(std::move(display_name)) {}

    Result<std::vector<CaptureDisplay>, CaptureError> displays() override {
        // One deadline covers the extension lookup and both RandR replies together, rather than
        // each getting the full limit.
        const Deadline deadline = std::chrono::steady_clock::now() + screenshot_time_limit;
        auto link = XcbLink::connect(display_name_);
        if (!link) return fail(std::move(link).error());
        const xcb_screen_t& screen = link->screen();
        auto monitors = randr_monitors(*link, deadline);
        if (!monitors) return fail(std::move(monitors).error());
        // Without usable monitors the whole X screen counts as one display at 0,0, so a successful
        // result is never empty.
        if (monitors->empty()) {
            monitors->push_back(CaptureDisplay{0, 0, 0, static_cast<double>(screen.width_in_pixels),
                                               static_cast<double>(screen.height_in_pixels)});
        }
        // Numbered after the primary has been moved to the front, so an id equals the position in
        // this list. It may mean another monitor once the layout changes.
        std::uint32_t id = 0;
        for (CaptureDisplay& display : *monitors) display.id = id++;
        return monitors;
    }

    std::unique_ptr<ScreenshotSource> screenshot_source(const CaptureDisplay& display,
                                                        std::uint32_t width,
                                                        std::uint32_t height) override {
        // Nothing is sent to the server yet: the source connects in prepare(), at the latest on
        // its first capture, and connection errors appear there.
        return std::make_unique<X11ScreenshotSource>(display_name_, rect_of(display), width,
                                                     height);
    }

    Result<std::unique_ptr<TestCapture>, CaptureError> start_test_capture(
        const CaptureDisplay& display, std::uint32_t width, std::uint32_t height,
        std::shared_ptr<std::atomic<std::uint64_t>> frames) override {
        auto source =
            std::make_unique<X11ScreenshotSource>(display_name_, rect_of(display), width, height);
        const Deadline deadline = std::chrono::steady_clock::now() + screenshot_time_limit;
        // Prepared here so that a bad size, a missing extension or an unreachable server is
        // returned to the caller instead of surfacing only in a later capture. The session is
        // kept, so the next prepare() returns at once.
        if (auto ready = source->prepare(deadline); !ready) return fail(std::move(ready).error());
        try {
            return std::unique_ptr<TestCapture>(
                std::make_unique<PacedTestCapture>(std::move(source), std::move(frames)));
        } catch (const std::system_error& e) {
            return fail(CaptureError{CaptureErrorKind::refused,
                                     std::string("cannot start the capture thread: ") + e.what()});
        }
    }

private:
    // The active RandR monitors, primary first, or none when RandR 1.5 is not offered.
    static Result<std::vector<CaptureDisplay>, CaptureError> randr_monitors(XcbLink& link,
                                                                            Deadline deadline) {
        // Returned empty, not as an error, when the server cannot list monitors; displays() then
        // falls back to the whole screen.
        std::vector<CaptureDisplay> displays;
        xcb_connection_t* c = link.get();
        // Loaded under the deadline first, because xcb_get_extension_data blocks without a time
        // limit when the answer is not yet cached.
        if (auto loaded = link.load_extensions({&xcb_randr_id}, deadline); !loaded) {
            return fail(std::move(loaded).error());
        }
        const auto* randr = xcb_get_extension_data(c, &xcb_randr_id);
        if (randr == nullptr || randr->present == 0) return displays;
        auto version =
            link.await<xcb_randr_query_version_reply_t>(xcb_randr_query_version(c, 1, 5), deadline);
        if (!version) return fail(std::move(version).error());
        // GetMonitors came with RandR 1.5: a server answering 1.4 yields the empty list, while
        // 1.5, 1.6 or 2.0 goes on.
        if ((*version)->major_version < 1 ||
            ((*version)->major_version == 1 && (*version)->minor_version < 5)) {
            return displays;
        }
        // The last argument asks for active monitors only.
        auto reply = link.await<xcb_randr_get_monitors_reply_t>(
            xcb_randr_get_monitors(c, link.screen().root, 1), deadline);
        if (!reply) return fail(std::move(reply).error());
        // Runs parallel to `displays`: both grow in the same iteration, after the size check, so
        // an index found here is valid there.
        std::vector<bool> primary;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply->get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
            const xcb_randr_monitor_info_t& m = *it.data;
            if (m.width == 0 || m.height == 0) continue;
            // The id 0 is a placeholder until displays() numbers the final order.
            displays.push_back(CaptureDisplay{0, m.x, m.y, static_cast<double>(m.width),
                                              static_cast<double>(m.height)});
            primary.push_back(m.primary != 0);
        }
        // The primary monitor leads; the rest keep the server's order.
        const auto lead = std::find(primary.begin(), primary.end(), true);
        // Rotating just the range up to the primary keeps the others in order: with C primary, A B
        // C D becomes C A B D. No primary leaves the list alone.
        if (lead != primary.end()) {
            const auto index = lead - primary.begin();
            std::rotate(displays.begin(), displays.begin() + index, displays.begin() + index + 1);
        }
        return displays;
    }

    std::string display_name_;
};

}  // namespace

// Does not connect, so a wrong display name shows only when displays are listed or a source is
// prepared.
std::unique_ptr<ScreenCapture> make_x11_screen_capture(std::string display_name) {
    return std::make_unique<X11ScreenCapture>(std::move(display_name));
}

}  // namespace x11
}  // namespace tellura::platform
