// Waiting on a GStreamer promise for a bounded time, so that a stuck step of the media stack
// cannot hold the caller forever.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

typedef struct _GstPromise GstPromise;
typedef struct _GstStructure GstStructure;

namespace tellura {

// Owns one GstPromise (handed to an element, which takes its own reference) and waits for its
// reply with a deadline. At the deadline the promise is interrupted: GStreamer drops a reply
// that comes later, and the change notification may still arrive after this object is gone.
class BoundedPromise {
public:
    BoundedPromise();
    BoundedPromise(const BoundedPromise&) = delete;
    BoundedPromise& operator=(const BoundedPromise&) = delete;
    ~BoundedPromise();

    GstPromise* get() const noexcept { return promise_; }

    // Waits at most `limit` on the calling thread, which must not be the one that replies. The
    // reply (may be null; owned by the promise), or the reply's error text, or "the WebRTC
    // stack did not <what> within <limit>" at the deadline.
    Result<const GstStructure*, std::string> wait(std::chrono::milliseconds limit,
                                                  std::string_view what);

private:
    struct Change;
    std::shared_ptr<Change> change_;
    GstPromise* promise_;
};

}  // namespace tellura
