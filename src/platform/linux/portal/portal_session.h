// One remote-desktop session of the XDG desktop portal (libportal): a monitor shared through
// PipeWire with the pointer drawn in, and the pointer and keyboard driven through the same
// session. The desktop shows its own dialog when the session starts; the customer's answer
// decides the outcome.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/result.h"
#include "common/thread_annotations.h"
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

// One input call of the session. Positions are in the stream's pixels; buttons are evdev codes;
// keys are keysyms.
struct InputCall {
    enum class Kind { pointer_position, pointer_motion, pointer_button, scroll, keysym };
    Kind kind = Kind::pointer_position;
    double x = 0;            // pointer_position; pointer_motion: the relative move
    double y = 0;            // pointer_position; pointer_motion: the relative move
    std::int32_t value = 0;  // pointer_button: the button; scroll: steps; keysym: the keysym
    ScrollAxis axis = ScrollAxis::vertical;  // scroll
    bool pressed = false;                    // pointer_button, keysym
};

// What became of a posted input call.
enum class InputPosted {
    queued,       // it goes out after every call queued before it
    ended,        // the session is not ready, or closed, or its thread has ended
    interrupted,  // the backlog was full and the caller's interrupt came first
    no_room,      // the backlog stayed full for input_room_wait
};

// How many input calls may wait for the desktop to answer the one in flight.
inline constexpr std::size_t input_backlog_capacity = 64;
// How long a post waits for room in a full backlog: a few of the desktop's answers at their
// time bound.
inline constexpr std::chrono::milliseconds input_room_wait{10000};
// How long the caller of open_pipewire_remote waits for the portal's answer.
inline constexpr std::chrono::milliseconds pipewire_remote_wait{5000};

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
    // the session is ready and still open; waits at most pipewire_remote_wait for the portal,
    // and ends at once when the session closes meanwhile.
    Result<UniqueFd, CaptureError> open_pipewire_remote();

    // False once the desktop or the customer closed the session, or it never started.
    bool is_open() const;

    // Ends the session now, whoever still holds it: a dialog still open is withdrawn, a granted
    // session is closed, and a wait in await_ready ends (`failed`). The destructor joins the
    // thread.
    void close();

    // Input goes to the desktop one call at a time, each once the previous one was answered,
    // in the order of posting. Calls are posted by owners (one per event source).
    using InputOwner = std::uint64_t;
    InputOwner new_input_owner();

    // Queues `call` for `owner`. A pointer position replaces one of the same owner still
    // queued last. While input_backlog_capacity calls wait, the post waits for room, until
    // `interrupt`, the session's end or input_room_wait.
    InputPosted post_input(const InputCall& call, InputOwner owner,
                           const std::stop_token& interrupt);

    // Drops the calls `owner` queued that have not gone out, then sends a release, ahead of
    // every call still queued, for each button and key that this session's input holds down on
    // the desktop (by the calls sent so far). Never waits for room. False once the session
    // has ended.
    bool release_input(InputOwner owner);

    // Input calls queued and not yet sent.
    std::size_t input_backlog() const;

    struct Loop;     // the GLib side, touched only on the session's thread (portal_session.cpp)
    struct Backlog;  // input calls between the posting threads and the session's thread

private:
    PortalSession();

    // Runs `action` on the session's thread, after everything posted before it; false, running
    // nothing, once that thread's main loop has ended.
    bool post(std::function<void(Loop&)> action);
    void settle(Result<PortalStream, CaptureError> outcome);
    void mark_closed();
    void run() noexcept;

    mutable Mutex mutex_;
    CondVar answered_;
    // Set once, when the desktop answered or the session failed.
    std::optional<Result<PortalStream, CaptureError>> outcome_ TELLURA_GUARDED_BY(mutex_);
    bool closed_ TELLURA_GUARDED_BY(mutex_) = false;
    Mutex post_mutex_;
    bool loop_ended_ TELLURA_GUARDED_BY(post_mutex_) = false;  // no job runs any more
    std::unique_ptr<Backlog> backlog_;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;  // last: runs once everything above exists
};

}  // namespace tellura::platform::portal
