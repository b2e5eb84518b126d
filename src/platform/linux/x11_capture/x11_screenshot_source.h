// Screenshots of one rectangle of an X screen through MIT-SHM, with the pointer drawn in
// (XFixes) and scaled to the stream size (libyuv); changes of the rectangle are told by DAMAGE
// on the root window, the pointer's shape by XFixes and its position by a query every 50 ms
// while waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/linux/x11_capture/xcb_link.h"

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

    // Any failure drops the connection; the next call connects afresh.
    Result<BgraImage, CaptureError> capture() override;

    // `maybe_changed` at once before the first capture and after any failure.
    DisplayChange wait_for_change(Deadline deadline, const std::stop_token& interrupt) override;

private:
    struct Session;
    // Starts reporting changes of the root window and the pointer's shape on `s`; where the
    // server cannot, waits for a change end at once.
    static void start_change_tracking(Session& s, Deadline deadline);

    std::string display_name_;
    ScreenRect rect_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::unique_ptr<Session> session_;  // present while connected
    std::vector<std::uint8_t> scaled_;  // the picture handed out when scaling
};

}  // namespace tellura::platform::x11
