// Owners for GLib's C handles, and data that a C callback owns (a heap box and its destroy
// notify), shared state among it.
#pragma once

#include <glib-object.h>

#include <memory>

#include "common/c_deleter.h"

namespace tellura {

using GErrorPtr = std::unique_ptr<GError, FreeWith<g_error_free>>;

// Holds one reference to a GObject (or an instance of any class derived from it).
template <class T>
using GObjectPtr = std::unique_ptr<T, FreeWith<g_object_unref>>;

// The destroy notify of callback data made with `new T`: the C side owns the box and deletes it
// with this when it drops the callback (`delete_boxed_closure` for a signal handler's data).
template <class T>
void delete_boxed(gpointer data) noexcept {
    delete static_cast<T*>(data);
}

template <class T>
void delete_boxed_closure(gpointer data, GClosure*) noexcept {
    delete_boxed<T>(data);
}

// A reference to `state` in a box, to pass as a callback's data with
// `delete_boxed<std::shared_ptr<State>>` as its destroy notify: the state lives as long as the
// callback can run.
template <class State>
gpointer share_with_callback(const std::shared_ptr<State>& state) {
    return new std::shared_ptr<State>(state);
}

// The state behind data made by `share_with_callback<State>`.
template <class State>
State& shared_state(gpointer data) {
    return **static_cast<std::shared_ptr<State>*>(data);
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
