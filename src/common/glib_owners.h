// Owners for GLib's C handles, and data that a C callback owns (a heap box and its destroy
// notify), shared state among it.
#pragma once

#include <glib-object.h>

#include <memory>

#include "common/c_deleter.h"
#include "common/thread_annotations.h"

namespace tellura {

using GErrorPtr = std::unique_ptr<GError, FreeWith<g_error_free>>;

// Holds one reference to a GObject (or an instance of any class derived from it).
template <class T>
using GObjectPtr = std::unique_ptr<T, FreeWith<g_object_unref>>;

// Callback data handed to a C library, which runs the callback and the destroy notify on threads
// of its own, ordered by its own locks: these helpers mark each such hand-off for ThreadSanitizer
// (see handed_over), so that only the hand-off edges are taken as given.

// Returns `data` (made with `new T`) marked as handed over, to pass as a callback's data: what
// this thread did to it is seen by callback_data<T> and by delete_boxed<T>.
template <class T>
gpointer hand_to_callback(T* data) noexcept {
    handed_over(data);
    return data;
}

// In the callback: the data that hand_to_callback handed over.
template <class T>
T& callback_data(gpointer data) noexcept {
    taken_over(data);
    return *static_cast<T*>(data);
}

// The destroy notify of callback data made with `new T`: the C side owns the box and deletes it
// with this when it drops the callback (`delete_boxed_closure` for a signal handler's data).
template <class T>
void delete_boxed(gpointer data) noexcept {
    taken_over(data);
    delete static_cast<T*>(data);
}

template <class T>
void delete_boxed_closure(gpointer data, GClosure*) noexcept {
    delete_boxed<T>(data);
}

// A reference to `state` in a box, handed over (hand_to_callback), to pass as a callback's data
// with `delete_boxed<std::shared_ptr<State>>` as its destroy notify: the state lives as long as
// the callback can run.
template <class State>
gpointer share_with_callback(const std::shared_ptr<State>& state) {
    return hand_to_callback(new std::shared_ptr<State>(state));
}

// In the callback: a reference of its own to the state behind data made by
// `share_with_callback<State>`, held while it runs, so that whichever release of the state comes
// last (this one or the destroy notify's) is ordered after the callback's use of the state.
template <class State>
std::shared_ptr<State> shared_state(gpointer data) {
    return callback_data<std::shared_ptr<State>>(data);
}

// Connects `handler` with `state` as its data: the handler holds its own reference, released
// when the handler is disconnected or the instance finalized, so a late emission finds it alive.
template <class State>
gulong connect_shared(gpointer instance, const char* signal, GCallback handler,
                      const std::shared_ptr<State>& state) {
    return g_signal_connect_data(instance, signal, handler, share_with_callback(state),
                                 delete_boxed_closure<std::shared_ptr<State>>, GConnectFlags{});
}

}  // namespace tellura
