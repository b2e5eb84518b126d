// An owned XCB connection and replies awaited against a deadline. XCB reports errors per
// request and never ends the process, so a display server that stops answering or goes away
// becomes a failed call instead of a hang or an exit.
#pragma once

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>

#include <xcb/xcb.h>

#include "common/c_deleter.h"
#include "common/result.h"
#include "platform/capture.h"

namespace tellura::platform::x11 {

using Deadline = std::chrono::steady_clock::time_point;

inline void free_malloced(void* p) noexcept { std::free(p); }
// A reply or error that XCB allocated with malloc.
template <class T>
using XcbPtr = std::unique_ptr<T, FreeWith<free_malloced>>;

class XcbLink {
public:
    // Connects to `display_name` (empty: $DISPLAY). Fails with `unavailable`.
    static Result<XcbLink, CaptureError> connect(const std::string& display_name);

    xcb_connection_t* get() const { return connection_.get(); }
    const xcb_screen_t& screen() const { return *screen_; }

    // Waits for the reply to request `sequence` until `deadline`. Fails on an X error, a lost
    // connection or the deadline; after the last two the link is of no further use.
    Result<XcbPtr<void>, CaptureError> await_reply(unsigned int sequence, Deadline deadline);

    // Queries `extensions` and waits for the answers, so that later requests of theirs never
    // block on the lookup. Whether each is present is then in xcb_get_extension_data.
    Result<Ok, CaptureError> load_extensions(std::initializer_list<xcb_extension_t*> extensions,
                                             Deadline deadline);

    // Waits until every request sent so far has been handled, then reports the error of the
    // checked void request `cookie`, if any.
    Result<Ok, CaptureError> await_checked(xcb_void_cookie_t cookie, Deadline deadline);

    template <class Reply, class Cookie>
    Result<XcbPtr<Reply>, CaptureError> await(Cookie cookie, Deadline deadline) {
        auto raw = await_reply(cookie.sequence, deadline);
        if (!raw) return fail(std::move(raw).error());
        return XcbPtr<Reply>(static_cast<Reply*>(raw->release()));
    }

private:
    using Disconnect = FreeWith<xcb_disconnect>;
    XcbLink(std::unique_ptr<xcb_connection_t, Disconnect> connection, const xcb_screen_t* screen)
        : connection_(std::move(connection)), screen_(screen) {}

    std::unique_ptr<xcb_connection_t, Disconnect> connection_;
    const xcb_screen_t* screen_;  // inside the connection's setup data
};

}  // namespace tellura::platform::x11
