// Screenshots of one rectangle of an X screen through MIT-SHM, with the pointer drawn in
// (XFixes) and scaled to the stream size (libyuv); changes of the rectangle are told by DAMAGE
// on the root window, the pointer's shape by XFixes and its position by a query every 50 ms
// while waiting. After the first picture of a connection only the damaged area (an XFixes
// region) and the pointer's old and new place are grabbed, scaled and reported as changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/linux/x11_capture/xcb_link.h"

struct xcb_xfixes_fetch_region_reply_t;

namespace tellura::platform::x11 {

// How long one screenshot, connection set-up included, may take before it counts as failed.
inline constexpr std::chrono::milliseconds screenshot_time_limit{1000};

struct ScreenRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class X11ScreenshotSource final : public ScreenshotSource {
public:
    X11ScreenshotSource(std::string display_name, ScreenRect rect, std::uint32_t width,
                        std::uint32_t height);
    ~X11ScreenshotSource() override;

    // Connects and attaches the shared memory if not done yet. `unavailable` when the server
    // cannot be reached, `refused` when it cannot share memory or has an unusable pixel format.
    Result<Ok, CaptureError> prepare(Deadline deadline);

    // Any failure drops the connection; the next call connects afresh. A monitor one pixel
    // wider or taller than the stream size (an odd monitor) is cropped, not scaled.
    Result<BgraImage, CaptureError> capture() override;

    // `maybe_changed` at once before the first capture and after any failure. A change that
    // comes during the wait is reported once the drawing it belongs to has stopped (2 ms without
    // a further change, at most 8 ms), so that a capture does not catch an update half drawn.
    DisplayChange wait_for_change(Deadline deadline, const std::stop_token& interrupt) override;

private:
    struct Session;
    // Starts reporting changes of the root window and the pointer's shape on `s`; where the
    // server cannot, waits for a change end at once.
    static void start_change_tracking(Session& s, Deadline deadline);
    // Returns once no change has come on `s` for `burst_quiet`, at most `burst_limit` from now,
    // or at once when `interrupt` is requested (which writes to `wake_fd`) or the link fails.
    void await_end_of_burst(Session& s, int wake_fd, const std::stop_token& interrupt);

    // The size grabbed from the screen: the stream size when that crops the rectangle by at most
    // a pixel each way, otherwise the rectangle (then scaled).
    std::uint32_t grab_width() const { return crops() ? width_ : rect_.width; }
    std::uint32_t grab_height() const { return crops() ? height_ : rect_.height; }
    bool crops() const {
        return width_ <= rect_.width && rect_.width - width_ <= 1 && height_ <= rect_.height &&
               rect_.height - height_ <= 1;
    }

    // Sets boxes_ to `region`'s rectangles inside the grabbed area (its coordinates), grown to
    // even coordinates and merged; false when they hold more than `max_pixels`.
    bool damaged_boxes(const xcb_xfixes_fetch_region_reply_t& region, std::uint64_t max_pixels);

    std::string display_name_;
    ScreenRect rect_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::unique_ptr<Session> session_;  // present while connected
    std::vector<std::uint8_t> scaled_;  // the picture handed out when scaling
    std::vector<PixelRect> boxes_;      // what changed in the last picture handed out
};

}  // namespace tellura::platform::x11
