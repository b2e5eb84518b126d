#include "platform/linux/portal/portal_sharing.h"

#include <utility>

#include "common/log.h"

namespace tellura::platform::portal {

PortalSharing::~PortalSharing() { end(); }

void PortalSharing::request() {
    auto opened = PortalSession::open();
    if (!opened) log::warning("portal: ", opened.error().detail);
    std::shared_ptr<PortalSession> replaced;
    {
        MutexLock lock(mutex_);
        replaced = std::exchange(pending_, opened ? std::move(*opened) : nullptr);
    }
    // Closed even while someone still waits for its answer, outside the lock (destroying it
    // joins its thread).
    if (replaced) replaced->close();
}

Result<PortalStream, CaptureError> PortalSharing::await(const std::stop_token& stop) {
    auto session = current();
    if (!session) {
        return fail(CaptureError{CaptureErrorKind::unavailable,
                                 "no sharing session was asked for the desktop"});
    }
    return session->await_ready(stop);
}

std::shared_ptr<PortalSession> PortalSharing::take() {
    MutexLock lock(mutex_);
    if (!pending_) return nullptr;
    taken_ = pending_;
    return std::exchange(pending_, nullptr);
}

std::shared_ptr<PortalSession> PortalSharing::current() {
    MutexLock lock(mutex_);
    if (pending_) return pending_;
    return taken_.lock();
}

void PortalSharing::end() {
    std::shared_ptr<PortalSession> ended;
    {
        MutexLock lock(mutex_);
        ended = std::exchange(pending_, nullptr);
    }
    // As in request: a question still open is withdrawn even while someone waits for it.
    if (ended) ended->close();
}

}  // namespace tellura::platform::portal
