// One remote-desktop session of the XDG desktop portal (libportal): a monitor shared through
// PipeWire with the pointer drawn in, and the pointer and keyboard driven through the same
// session. The desktop shows its own dialog when the session starts; the customer's answer
// decides the outcome.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/result.h"
#include "common/unique_fd.h"
#include "platform/capture.h"

namespace tellura::platform::portal {

// The monitor the customer picked, as the portal reports it.
struct PortalStream {
    std::uint32_t node = 0;  // PipeWire node id
    std::int32_t x = 0;      // position and size in the desktop's logical pixels
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Axes of NotifyPointerAxisDiscrete.
enum class ScrollAxis { vertical, horizontal };

// All libportal and GLib work happens on the session's own thread (a GLib main context of its
// own); every public member may be called from any thread.
class PortalSession {
public:
    // Starts the session on a new thread and returns at once; the desktop's dialog follows.
    // Fails only when the thread cannot start.
    static Result<std::shared_ptr<PortalSession>, CaptureError> open();

    // Closes the portal session (the desktop's "being shared" indicator goes) and joins the
    // thread.
    ~PortalSession();
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    // Blocks until the customer answered the desktop's dialog, or `stop` is requested (then
    // `failed`). The stream on success; otherwise `no_portal`, `dismissed`, `no_remote_input`,
    // `unavailable` (no session bus) or `failed`.
    Result<PortalStream, CaptureError> await_ready(const std::stop_token& stop);

    // A new connection to the PipeWire remote that carries the session's stream. Fails unless
    // the session is ready and still open.
    Result<UniqueFd, CaptureError> open_pipewire_remote();

    // False once the desktop or the customer closed the session, or it never started.
    bool is_open() const;

    // Ends the session now, whoever still holds it: a dialog still open is withdrawn, a granted
    // session is closed, and a wait in await_ready ends (`failed`). The destructor joins the
    // thread.
    void close();

    // Input, posted in order on the session's thread; false when the session is not ready or
    // closed. Positions are in the stream's pixels; buttons are evdev codes; keys are keysyms.
    bool pointer_position(double x, double y);
    bool pointer_button(std::int32_t evdev_button, bool pressed);
    bool scroll_discrete(ScrollAxis axis, std::int32_t steps);
    bool keysym(std::uint32_t keysym, bool pressed);

    struct Loop;  // the GLib side, touched only on the session's thread (portal_session.cpp)

private:
    PortalSession();

    // Runs `action` on the session's thread, after everything posted before it.
    bool post(std::function<void(Loop&)> action);
    void settle(Result<PortalStream, CaptureError> outcome);
    void mark_closed();
    void run() noexcept;

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    // Set once, when the desktop answered or the session failed; guarded by mutex_.
    std::optional<Result<PortalStream, CaptureError>> outcome_;
    bool closed_ = false;  // guarded by mutex_
    std::unique_ptr<Loop> loop_;
    std::thread thread_;  // last: runs once everything above exists
};

}  // namespace tellura::platform::portal
