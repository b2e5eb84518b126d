// The desktop's sharing session: asked for when the customer allows a request, taken by the
// stream that starts next, and reached by the input backend while that stream runs. One per
// Desktop, shared by its capture and its input. Thread-safe.
#pragma once

#include <memory>
#include <stop_token>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "platform/capture.h"
#include "platform/linux/portal/portal_session.h"

namespace tellura::platform::portal {

class PortalSharing {
public:
    PortalSharing() = default;
    // Closes the pending session (a dialog still open is withdrawn).
    ~PortalSharing();
    PortalSharing(const PortalSharing&) = delete;
    PortalSharing& operator=(const PortalSharing&) = delete;

    // Opens a new portal session (the desktop's dialog shows), replacing one not yet taken.
    void request();

    // Waits for the answer to the last request (see PortalSession::await_ready); the running
    // stream's session when nothing is pending; `unavailable` when nothing was asked.
    Result<PortalStream, CaptureError> await(const std::stop_token& stop);

    // Hands the pending session to a stream, which owns it from then on (its end closes the
    // session); null when nothing is pending.
    std::shared_ptr<PortalSession> take();

    // The pending session, else the running stream's session while that stream lives; or null.
    std::shared_ptr<PortalSession> current();

    // Closes the pending session.
    void end();

private:
    Mutex mutex_;
    std::shared_ptr<PortalSession> pending_ TELLURA_GUARDED_BY(mutex_);
    std::weak_ptr<PortalSession> taken_ TELLURA_GUARDED_BY(mutex_);  // owned by the stream
};

}  // namespace tellura::platform::portal
