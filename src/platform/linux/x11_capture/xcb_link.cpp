#include "platform/linux/x11_capture/xcb_link.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <xcb/xcbext.h>

namespace tellura::platform::x11 {
namespace {

CaptureError failed(std::string detail) { return {CaptureErrorKind::failed, std::move(detail)}; }

// XCB writes with writev, so a server that has gone away would raise SIGPIPE and end the
// process. While this lives, the calling thread takes the signal as a plain EPIPE instead.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeBlock() {
        if (!was_pending_) {
            // Consume the SIGPIPE our write raised, so it is not delivered on unblocking.
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec now{};
                while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_;
    sigset_t previous_;
    bool was_pending_ = false;
};

}  // namespace

Result<XcbLink, CaptureError> XcbLink::connect(const std::string& display_name) {
    int screen_number = 0;
    // xcb_connect always returns an object, an error one included, that must be disconnected.
    std::unique_ptr<xcb_connection_t, Disconnect> connection(
        xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number));
    if (const int error = xcb_connection_has_error(connection.get()); error != 0) {
        return fail(CaptureError{CaptureErrorKind::unavailable, "cannot connect to X display '" +
                                                                    display_name + "' (XCB error " +
                                                                    std::to_string(error) + ")"});
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
        return fail(CaptureError{CaptureErrorKind::unavailable,
                                 "X display has no screen " + std::to_string(screen_number)});
    }
    return XcbLink(std::move(connection), it.data);
}

Result<XcbPtr<void>, CaptureError> XcbLink::await_reply(unsigned int sequence, Deadline deadline) {
    xcb_connection_t* c = connection_.get();
    {
        const SigpipeBlock no_sigpipe;
        if (xcb_flush(c) <= 0) return fail(failed("X connection lost while sending"));
    }
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        // Reads whatever has arrived without blocking.
        if (xcb_poll_for_reply(c, sequence, &reply, &error) != 0) {
            XcbPtr<void> owned_reply(reply);
            XcbPtr<xcb_generic_error_t> owned_error(error);
            if (owned_error) {
                return fail(failed("X error " + std::to_string(owned_error->error_code) +
                                   " for request " + std::to_string(owned_error->major_code) + "." +
                                   std::to_string(owned_error->minor_code)));
            }
            if (!owned_reply) return fail(failed("X connection lost while waiting"));
            return owned_reply;
        }
        if (xcb_connection_has_error(c) != 0) return fail(failed("X connection lost"));
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(failed("X server did not answer in time"));
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return fail(failed(std::string("poll on the X connection: ") + std::strerror(errno)));
        }
    }
}

Result<Ok, CaptureError> XcbLink::load_extensions(
    std::initializer_list<xcb_extension_t*> extensions, Deadline deadline) {
    for (xcb_extension_t* extension : extensions) xcb_prefetch_extension_data(get(), extension);
    // Once a later reply is in, the lookups' replies are buffered and reading them cannot block.
    auto sync = await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(get()), deadline);
    if (!sync) return fail(std::move(sync).error());
    return Ok{};
}

Result<Ok, CaptureError> XcbLink::await_checked(xcb_void_cookie_t cookie, Deadline deadline) {
    // A reply to a later request proves the earlier one was handled, so the check below finds
    // its error (if any) without a blocking round trip of its own.
    auto sync = await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(get()), deadline);
    if (!sync) return fail(std::move(sync).error());
    XcbPtr<xcb_generic_error_t> error(xcb_request_check(get(), cookie));
    if (error) {
        return fail(failed("X error " + std::to_string(error->error_code) + " for request " +
                           std::to_string(error->major_code) + "." +
                           std::to_string(error->minor_code)));
    }
    return Ok{};
}

}  // namespace tellura::platform::x11
