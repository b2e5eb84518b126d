#include "native_stream/bounded_promise.h"

#include <gst/gst.h>

#include "common/glib_owners.h"
#include "common/thread_annotations.h"

namespace tellura {

// Set from GStreamer's thread when the promise is replied to or interrupted.
struct BoundedPromise::Change {
    Mutex mutex;
    CondVar changed_cv;
    bool changed TELLURA_GUARDED_BY(mutex) = false;
};

BoundedPromise::BoundedPromise() : change_(std::make_shared<Change>()) {
    // The callback's own reference keeps the state alive for as long as the promise lives,
    // which may be longer than this object when the element still holds it.
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer user) {
            const std::shared_ptr<Change> change = shared_state<Change>(user);
            {
                MutexLock lock(change->mutex);
                change->changed = true;
            }
            change->changed_cv.notify_all();
        },
        share_with_callback(change_), delete_boxed<std::shared_ptr<Change>>);
}

BoundedPromise::~BoundedPromise() { gst_promise_unref(promise_); }

Result<const GstStructure*, std::string> BoundedPromise::wait(std::chrono::milliseconds limit,
                                                              std::string_view what) {
    bool changed = false;
    {
        UniqueLock lock(change_->mutex);
        changed = change_->changed_cv.wait_for(
            lock, limit, [&]() TELLURA_REQUIRES(change_->mutex) { return change_->changed; });
    }
    // A reply that races the interruption wins: interrupting a replied promise changes nothing.
    if (!changed) gst_promise_interrupt(promise_);
    const GstPromiseResult result = gst_promise_wait(promise_);  // no longer pending
    if (result != GST_PROMISE_RESULT_REPLIED) {
        if (!changed) {
            return fail("the WebRTC stack did not " + std::string(what) + " within " +
                        std::to_string(limit.count()) + " ms");
        }
        return fail("the WebRTC stack did not complete: " + std::string(what));
    }
    const GstStructure* reply = gst_promise_get_reply(promise_);
    if (reply && gst_structure_has_field(reply, "error")) {
        GError* raw = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
        GErrorPtr error(raw);
        return fail(error ? std::string(error->message) : std::string(what));
    }
    return reply;
}

}  // namespace tellura
