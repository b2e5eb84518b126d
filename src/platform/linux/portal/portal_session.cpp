#include "platform/linux/portal/portal_session.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <libportal/portal.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include "common/c_deleter.h"
#include "common/glib_owners.h"
#include "common/log.h"

namespace tellura::platform::portal {
namespace {

using VariantPtr = std::unique_ptr<GVariant, FreeWith<g_variant_unref>>;
using ContextPtr = std::unique_ptr<GMainContext, FreeWith<g_main_context_unref>>;
using MainLoopPtr = std::unique_ptr<GMainLoop, FreeWith<g_main_loop_unref>>;

constexpr const char* portal_bus_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_object = "/org/freedesktop/portal/desktop";
// How long the portal may take to answer a property read before it counts as missing.
constexpr int portal_probe_timeout_ms = 5000;
// The keysym that stands for no symbol at all.
constexpr int void_symbol = XKB_KEY_VoidSymbol;
// How long the desktop may take to answer one input call. A call that takes longer counts as
// failed, and the next one goes out: a stuck desktop still frees a backlog slot this often.
constexpr int input_call_timeout_ms = 4000;
// How long the portal may take to hand out a PipeWire remote (below pipewire_remote_wait, so
// that the caller hears the portal's own failure).
constexpr int pipewire_call_timeout_ms = 4000;

CaptureError error(CaptureErrorKind kind, std::string detail) {
    return CaptureError{kind, std::move(detail)};
}

// A property of the portal, or the D-Bus error that says it is not there.
Result<VariantPtr, std::string> portal_property(GDBusConnection* bus, const char* interface,
                                                const char* property) {
    GError* raw_error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus, portal_bus_name, portal_object, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, portal_probe_timeout_ms, nullptr, &raw_error));
    GErrorPtr err(raw_error);
    if (!reply) return fail(std::string(interface) + "." + property + ": " + err->message);
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    return VariantPtr(boxed);
}

std::uint32_t uint32_of(const VariantPtr& value) {
    return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)
               ? g_variant_get_uint32(value.get())
               : 0;
}

// What a failed libportal step means for the customer: the dialog's Cancel, or anything else.
CaptureError step_error(const GError* err, const char* step) {
    const std::string detail = std::string(step) + ": " + (err ? err->message : "no reason given");
    if (err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        return error(CaptureErrorKind::dismissed, detail);
    }
    if (err && err->domain == G_DBUS_ERROR &&
        (err->code == G_DBUS_ERROR_SERVICE_UNKNOWN || err->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
         err->code == G_DBUS_ERROR_UNKNOWN_INTERFACE ||
         err->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        return error(CaptureErrorKind::no_portal, detail);
    }
    return error(CaptureErrorKind::failed, detail);
}

}  // namespace

// The portal handles calls on a pool of threads, so two calls sent at once may reach the
// desktop in either order (a button's release before its press): each call is sent once the
// previous one was answered, and the calls waiting meanwhile are held here, at most
// input_backlog_capacity of them, so that a technician faster than the desktop is held up
// rather than piling up calls that replay minutes late.
struct PortalSession::Backlog {
    struct Entry {
        InputCall call;
        InputOwner owner = 0;
    };

    mutable Mutex mutex;
    CondVar room;
    std::deque<Entry> queued TELLURA_GUARDED_BY(mutex);
    // A send job is posted to the session's thread or a call is in flight; whoever queues a
    // call while it is false posts the job.
    bool busy TELLURA_GUARDED_BY(mutex) = false;
    // The session is over, nothing is queued any more.
    bool ended TELLURA_GUARDED_BY(mutex) = false;
    // Down on the desktop by the calls sent so far, in press order.
    std::vector<std::int32_t> buttons_down TELLURA_GUARDED_BY(mutex);
    std::vector<std::int32_t> keysyms_down TELLURA_GUARDED_BY(mutex);
    InputOwner next_owner TELLURA_GUARDED_BY(mutex) = 1;

    // Takes the next call to send and notes what it holds down; none when nothing is queued
    // (then the session's thread is idle until the next post).
    std::optional<InputCall> take() {
        std::optional<InputCall> next;
        {
            MutexLock lock(mutex);
            if (ended || queued.empty()) {
                busy = false;
                return std::nullopt;
            }
            next = queued.front().call;
            queued.pop_front();
            note_sent(*next);
        }
        room.notify_all();
        return next;
    }

    // Puts `calls` ahead of every queued call, whatever the capacity; true when the caller
    // must send (nothing was in flight or posted to send).
    bool queue_first(std::span<const InputCall> calls, InputOwner owner = 0) {
        MutexLock lock(mutex);
        if (ended || calls.empty()) return false;
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) queued.push_front({*it, owner});
        return !std::exchange(busy, true);
    }

    // A release for each button and key held down on the desktop: buttons, then keys latest
    // first, so that modifiers come up after the keys pressed under them.
    std::vector<InputCall> releases_of_held() const TELLURA_REQUIRES(mutex) {
        std::vector<InputCall> releases;
        for (const std::int32_t button : buttons_down) {
            releases.push_back({InputCall::Kind::pointer_button, 0, 0, button, {}, false});
        }
        for (auto it = keysyms_down.rbegin(); it != keysyms_down.rend(); ++it) {
            releases.push_back({InputCall::Kind::keysym, 0, 0, *it, {}, false});
        }
        return releases;
    }

    // Ends input for good: queued calls are dropped and every waiting post returns.
    void end() {
        {
            MutexLock lock(mutex);
            ended = true;
            queued.clear();
        }
        room.notify_all();
    }

private:
    static void mark(std::vector<std::int32_t>& down, std::int32_t value, bool pressed) {
        std::erase(down, value);
        if (pressed) down.push_back(value);
    }

    void note_sent(const InputCall& call) TELLURA_REQUIRES(mutex) {
        if (call.kind == InputCall::Kind::pointer_button) {
            mark(buttons_down, call.value, call.pressed);
        } else if (call.kind == InputCall::Kind::keysym) {
            mark(keysyms_down, call.value, call.pressed);
        }
    }
};

struct PortalSession::Loop {
    PortalSession* owner = nullptr;
    ContextPtr context{g_main_context_new()};
    MainLoopPtr main_loop{g_main_loop_new(context.get(), FALSE)};
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    GObjectPtr<GDBusConnection> bus;
    GObjectPtr<XdpPortal> portal;
    GObjectPtr<XdpSession> session;
    gulong closed_handler = 0;
    bool started = false;  // the desktop granted the session
    // Our own D-Bus calls whose callback has not run yet: the loop's end waits for them (each
    // ends at once when cancelled), so that none outlives what it points to.
    int outstanding = 0;
    PortalStream stream;

    // The portal's object path of the session, read off libportal's own SelectDevices call by a
    // filter on the bus (libportal does not tell it). Written on GDBus's worker thread while the
    // session is being created, read on the session's thread after that. The filter holds its
    // own reference: it may still be running when it is removed, and GDBus drops the reference
    // only once it cannot run any more.
    struct SeenHandle {
        Mutex mutex;
        std::string handle TELLURA_GUARDED_BY(mutex);
        std::string get() {
            MutexLock lock(mutex);
            return handle;
        }
    };
    std::shared_ptr<SeenHandle> seen = std::make_shared<SeenHandle>();
    guint filter = 0;
    // Only one session of the process is created at a time, so that the filter sees its own.
    std::unique_lock<Mutex> creating;

    Backlog& backlog() { return *owner->backlog_; }

    void stop_watching() {
        if (filter != 0) g_dbus_connection_remove_filter(bus.get(), filter);
        filter = 0;
        if (creating.owns_lock()) creating.unlock();
    }

    // Closes the portal session, if one exists; the desktop stops sharing.
    void close_session() {
        if (!session) return;
        if (closed_handler != 0) g_signal_handler_disconnect(session.get(), closed_handler);
        closed_handler = 0;
        if (xdp_session_get_session_state(session.get()) != XDP_SESSION_CLOSED) {
            xdp_session_close(session.get());
        }
        session.reset();
        started = false;
        backlog().end();
        owner->mark_closed();
    }

    void fail_with(CaptureError err) {
        stop_watching();
        close_session();
        owner->settle(fail(std::move(err)));
    }

    void succeed(PortalStream granted);
};

namespace {

// Process-wide: one session is created at a time (see Loop::creating).
Mutex& creation_mutex() {
    static Mutex mutex;
    return mutex;
}

GDBusMessage* watch_select_devices(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                   gpointer data) {
    if (incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        return message;
    }
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    GVariant* body = g_dbus_message_get_body(message);
    if (interface == nullptr || member == nullptr || body == nullptr ||
        std::string_view(interface) != "org.freedesktop.portal.RemoteDesktop" ||
        std::string_view(member) != "SelectDevices" ||
        !g_variant_is_of_type(body, G_VARIANT_TYPE("(oa{sv})"))) {
        return message;
    }
    // Added by the session's thread, run on GDBus's worker thread, removed (and `data` freed)
    // after the last run: each edge is ordered by GDBus's own lock (see shared_state).
    const auto seen = shared_state<PortalSession::Loop::SeenHandle>(data);
    VariantPtr path(g_variant_get_child_value(body, 0));
    MutexLock lock(seen->mutex);
    seen->handle = g_variant_get_string(path.get(), nullptr);
    return message;
}

void send_next_input(PortalSession::Loop& loop);

void on_input_sent(GObject* source, GAsyncResult* result, gpointer data) {
    auto& loop = *static_cast<PortalSession::Loop*>(data);
    --loop.outstanding;
    GError* raw_error = nullptr;
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    GErrorPtr err(raw_error);
    if (err && g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    if (err) log::debug("portal: an input call failed: ", err->message);
    send_next_input(loop);
}

// The method and arguments (after the session handle and the options) of one input call.
std::pair<const char*, GVariant*> portal_call(const InputCall& call, std::uint32_t node) {
    switch (call.kind) {
    case InputCall::Kind::pointer_position:
        return {"NotifyPointerMotionAbsolute", g_variant_new("(udd)", node, call.x, call.y)};
    case InputCall::Kind::pointer_motion:
        return {"NotifyPointerMotion", g_variant_new("(dd)", call.x, call.y)};
    case InputCall::Kind::pointer_button:
        return {"NotifyPointerButton", g_variant_new("(iu)", call.value, call.pressed ? 1u : 0u)};
    case InputCall::Kind::scroll:
        // The portal numbers the axes 0 vertical, 1 horizontal.
        return {"NotifyPointerAxisDiscrete",
                g_variant_new("(ui)", call.axis == ScrollAxis::vertical ? 0u : 1u, call.value)};
    case InputCall::Kind::keysym:
        return {"NotifyKeyboardKeysym", g_variant_new("(iu)", call.value, call.pressed ? 1u : 0u)};
    }
    return {"NotifyPointerMotion", g_variant_new("(dd)", 0.0, 0.0)};
}

// Sends the next queued call, once the previous one was answered (the caller's duty).
void send_next_input(PortalSession::Loop& loop) {
    if (!loop.started) return;
    auto call = loop.backlog().take();
    if (!call) return;
    const std::string handle = loop.seen->get();
    auto [method, arguments] = portal_call(*call, loop.stream.node);
    VariantPtr own(g_variant_ref_sink(arguments));
    // Session handle, no options, then the call's own arguments.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
    g_variant_builder_add(&builder, "o", handle.c_str());
    g_variant_builder_add_value(&builder, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    const gsize count = g_variant_n_children(own.get());
    for (gsize i = 0; i < count; ++i) {
        g_variant_builder_add_value(&builder, g_variant_get_child_value(own.get(), i));
    }
    g_dbus_connection_call(loop.bus.get(), portal_bus_name, portal_object,
                           "org.freedesktop.portal.RemoteDesktop", method,
                           g_variant_builder_end(&builder), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           input_call_timeout_ms, loop.cancellable.get(), on_input_sent, &loop);
    ++loop.outstanding;
}

void on_session_closed(XdpSession*, gpointer data) {
    auto& loop = *static_cast<PortalSession::Loop*>(data);
    log::debug("portal: the desktop closed the remote-desktop session");
    loop.close_session();
}

// mutter (43) drops the first key event of a granted session, and the first absolute pointer
// position only brings the pointer in where it was, unless it comes some 30 ms after another
// pointer event. So each device gets an event that changes nothing as soon as the desktop grants
// it: a relative move by nothing, and VoidSymbol, which no layout types. The technician's first
// event comes far later (the stream is yet to be built and answered) and arrives whole.
void wake_input_devices(PortalSession::Loop& loop) {
    using Kind = InputCall::Kind;
    const InputCall calls[] = {{Kind::pointer_motion, 0.0, 0.0},
                               {Kind::keysym, 0, 0, void_symbol, {}, true},
                               {Kind::keysym, 0, 0, void_symbol, {}, false}};
    if (loop.backlog().queue_first(calls)) send_next_input(loop);
}

void on_started(GObject* source, GAsyncResult* result, gpointer data) {
    auto& loop = *static_cast<PortalSession::Loop*>(data);
    GError* raw_error = nullptr;
    const bool started = xdp_session_start_finish(XDP_SESSION(source), result, &raw_error);
    GErrorPtr err(raw_error);
    if (!started) return loop.fail_with(step_error(err.get(), "starting the session"));

    const XdpDeviceType devices = xdp_session_get_devices(loop.session.get());
    const auto both = static_cast<XdpDeviceType>(XDP_DEVICE_KEYBOARD | XDP_DEVICE_POINTER);
    if ((devices & both) != both) {
        return loop.fail_with(
            error(CaptureErrorKind::no_remote_input,
                  "the desktop granted devices " + std::to_string(static_cast<unsigned>(devices))));
    }
    GVariant* streams = xdp_session_get_streams(loop.session.get());  // owned by the session
    if (streams == nullptr || g_variant_n_children(streams) == 0) {
        return loop.fail_with(error(CaptureErrorKind::failed, "the desktop shared no stream"));
    }
    guint32 node = 0;
    GVariant* raw_props = nullptr;
    g_variant_get_child(streams, 0, "(u@a{sv})", &node, &raw_props);
    VariantPtr props(raw_props);
    gint32 x = 0;
    gint32 y = 0;
    gint32 width = 0;
    gint32 height = 0;
    g_variant_lookup(props.get(), "position", "(ii)", &x, &y);
    if (!g_variant_lookup(props.get(), "size", "(ii)", &width, &height) || width <= 0 ||
        height <= 0) {
        return loop.fail_with(error(CaptureErrorKind::failed, "the shared stream has no size"));
    }
    log::debug("portal: sharing granted, PipeWire node ", node, ", ", width, "x", height);
    loop.succeed(PortalStream{node, x, y, static_cast<std::uint32_t>(width),
                              static_cast<std::uint32_t>(height)});
}

void on_created(GObject* source, GAsyncResult* result, gpointer data) {
    auto& loop = *static_cast<PortalSession::Loop*>(data);
    GError* raw_error = nullptr;
    XdpSession* session =
        xdp_portal_create_remote_desktop_session_finish(XDP_PORTAL(source), result, &raw_error);
    GErrorPtr err(raw_error);
    if (session == nullptr) return loop.fail_with(step_error(err.get(), "creating the session"));
    loop.session.reset(session);
    loop.stop_watching();
    loop.closed_handler = g_signal_connect(session, "closed", G_CALLBACK(on_session_closed), &loop);
    // The desktop shows its dialog now; the answer comes as on_started.
    xdp_session_start(session, nullptr, loop.cancellable.get(), on_started, &loop);
}

// Checks that the portal offers what the session needs, then asks for the session.
void begin(PortalSession::Loop& loop) {
    GError* raw_error = nullptr;
    loop.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    GErrorPtr err(raw_error);
    if (!loop.bus) {
        return loop.fail_with(
            error(CaptureErrorKind::unavailable, std::string("no session bus: ") + err->message));
    }
    auto devices = portal_property(loop.bus.get(), "org.freedesktop.portal.RemoteDesktop",
                                   "AvailableDeviceTypes");
    if (!devices) return loop.fail_with(error(CaptureErrorKind::no_portal, devices.error()));
    auto sources = portal_property(loop.bus.get(), "org.freedesktop.portal.ScreenCast",
                                   "AvailableSourceTypes");
    if (!sources) return loop.fail_with(error(CaptureErrorKind::no_portal, sources.error()));
    if ((uint32_of(*sources) & XDP_OUTPUT_MONITOR) == 0) {
        return loop.fail_with(error(CaptureErrorKind::no_portal, "the portal shares no monitor"));
    }
    const auto both = static_cast<std::uint32_t>(XDP_DEVICE_KEYBOARD | XDP_DEVICE_POINTER);
    if ((uint32_of(*devices) & both) != both) {
        return loop.fail_with(
            error(CaptureErrorKind::no_remote_input,
                  "the portal offers devices " + std::to_string(uint32_of(*devices))));
    }
    // libportal takes the same (shared) session bus that was just reached.
    loop.creating = std::unique_lock(creation_mutex());
    loop.filter = g_dbus_connection_add_filter(
        loop.bus.get(), watch_select_devices, share_with_callback(loop.seen),
        delete_boxed<std::shared_ptr<PortalSession::Loop::SeenHandle>>);
    loop.portal.reset(xdp_portal_new());
    xdp_portal_create_remote_desktop_session(loop.portal.get(), static_cast<XdpDeviceType>(both),
                                             XDP_OUTPUT_MONITOR, XDP_REMOTE_DESKTOP_FLAG_NONE,
                                             XDP_CURSOR_MODE_EMBEDDED, loop.cancellable.get(),
                                             on_created, &loop);
}

}  // namespace

void PortalSession::Loop::succeed(PortalStream granted) {
    if (seen->get().empty()) {
        return fail_with(
            error(CaptureErrorKind::failed, "the portal's handle of the session went unseen"));
    }
    started = true;
    stream = granted;
    wake_input_devices(*this);
    owner->settle(granted);
}

PortalSession::PortalSession()
    : backlog_(std::make_unique<Backlog>()), loop_(std::make_unique<Loop>()) {
    loop_->owner = this;
}

Result<std::shared_ptr<PortalSession>, CaptureError> PortalSession::open() {
    std::shared_ptr<PortalSession> session(new PortalSession());
    try {
        session->thread_ = std::thread([raw = session.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return fail(error(CaptureErrorKind::failed,
                          std::string("cannot start the portal thread: ") + e.what()));
    }
    return session;
}

PortalSession::~PortalSession() {
    if (!thread_.joinable()) return;
    close();
    thread_.join();
}

void PortalSession::close() {
    post([](Loop& loop) { g_main_loop_quit(loop.main_loop.get()); });
}

void PortalSession::run() noexcept {
    Loop& loop = *loop_;
    g_main_context_push_thread_default(loop.context.get());
    begin(loop);
    g_main_loop_run(loop.main_loop.get());
    // The session ends here: a dialog still open is withdrawn, a granted session is closed.
    // Nothing posted from now on would run: a post fails instead.
    {
        MutexLock lock(post_mutex_);
        loop_ended_ = true;
    }
    backlog_->end();
    g_cancellable_cancel(loop.cancellable.get());
    loop.stop_watching();
    loop.close_session();
    if (loop.bus) g_dbus_connection_flush_sync(loop.bus.get(), nullptr, nullptr);
    // Replies already here (a cancelled request's) are handled, and our own calls end (they
    // were cancelled above, and each has a time bound besides).
    for (int pending = 0; pending < 64 && g_main_context_pending(loop.context.get()); ++pending) {
        g_main_context_iteration(loop.context.get(), FALSE);
    }
    while (loop.outstanding > 0) g_main_context_iteration(loop.context.get(), TRUE);
    loop.portal.reset();
    loop.bus.reset();
    g_main_context_pop_thread_default(loop.context.get());
    settle(fail(error(CaptureErrorKind::failed, "the session was closed")));
}

void PortalSession::settle(Result<PortalStream, CaptureError> outcome) {
    {
        MutexLock lock(mutex_);
        if (outcome_) return;
        if (!outcome) log::debug("portal: ", outcome.error().detail);
        outcome_ = std::move(outcome);
    }
    answered_.notify_all();
}

void PortalSession::mark_closed() {
    MutexLock lock(mutex_);
    closed_ = true;
}

bool PortalSession::is_open() const {
    MutexLock lock(mutex_);
    return outcome_ && *outcome_ && !closed_;
}

Result<PortalStream, CaptureError> PortalSession::await_ready(const std::stop_token& stop) {
    // Registered before the lock is taken: the callback runs at once if a stop came already.
    std::stop_callback on_stop(stop, [this] {
        { MutexLock lock(mutex_); }
        answered_.notify_all();
    });
    UniqueLock lock(mutex_);
    answered_.wait(lock, [&]() TELLURA_REQUIRES(mutex_) {
        return outcome_.has_value() || stop.stop_requested();
    });
    if (!outcome_) return fail(error(CaptureErrorKind::failed, "stopped while the desktop asked"));
    return *outcome_;
}

bool PortalSession::post(std::function<void(Loop&)> action) {
    struct Job {
        Loop* loop;
        std::function<void(Loop&)> action;
    };
    // Attached as a source of its own rather than through g_main_context_invoke, which would
    // run the job at once on a thread that owns the context.
    MutexLock lock(post_mutex_);
    if (loop_ended_) return false;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            Job& job = callback_data<Job>(data);
            job.action(*job.loop);
            return G_SOURCE_REMOVE;
        },
        hand_to_callback(new Job{loop_.get(), std::move(action)}), delete_boxed<Job>);
    g_source_attach(source, loop_->context.get());
    g_source_unref(source);
    return true;
}

namespace {

// The answer to one OpenPipeWireRemote, handed from the session's thread to the caller, who may
// have stopped waiting by then (the descriptor is closed with the handoff).
struct FdHandoff {
    Mutex mutex;
    CondVar done;
    std::optional<Result<UniqueFd, CaptureError>> result TELLURA_GUARDED_BY(mutex);

    void give(Result<UniqueFd, CaptureError> answer) {
        {
            MutexLock lock(mutex);
            if (result) return;
            result.emplace(std::move(answer));
        }
        done.notify_all();
    }
};

using FdHandoffRef = std::shared_ptr<FdHandoff>;

struct PipeWireRequest {
    PortalSession::Loop* loop;
    FdHandoffRef handoff;
};

void on_pipewire_remote(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PipeWireRequest> request(static_cast<PipeWireRequest*>(data));
    --request->loop->outstanding;
    const FdHandoffRef& handoff = request->handoff;
    GUnixFDList* raw_list = nullptr;
    GError* raw_error = nullptr;
    VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_finish(
        G_DBUS_CONNECTION(source), &raw_list, result, &raw_error));
    GObjectPtr<GUnixFDList> list(raw_list);
    GErrorPtr err(raw_error);
    if (!reply) {
        handoff->give(fail(error(CaptureErrorKind::failed, std::string("OpenPipeWireRemote: ") +
                                                               (err ? err->message : "no reply"))));
        return;
    }
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    GError* raw_fd_error = nullptr;
    const int fd = list ? g_unix_fd_list_get(list.get(), index, &raw_fd_error) : -1;
    GErrorPtr fd_error(raw_fd_error);
    if (fd < 0) {
        handoff->give(fail(error(CaptureErrorKind::failed,
                                 std::string("OpenPipeWireRemote gave no descriptor") +
                                     (fd_error ? std::string(": ") + fd_error->message : ""))));
        return;
    }
    handoff->give(UniqueFd(fd));
}

// Asks the portal for the remote without blocking the session's thread: libportal's own call
// waits on the bus without a bound, and nothing else (a close) would run meanwhile.
void request_pipewire_remote(PortalSession::Loop& loop, const FdHandoffRef& handoff) {
    if (!loop.started) {
        handoff->give(fail(error(CaptureErrorKind::failed, "the portal session is not open")));
        return;
    }
    const std::string handle = loop.seen->get();
    g_dbus_connection_call_with_unix_fd_list(
        loop.bus.get(), portal_bus_name, portal_object, "org.freedesktop.portal.ScreenCast",
        "OpenPipeWireRemote", g_variant_new("(oa{sv})", handle.c_str(), nullptr),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, pipewire_call_timeout_ms, nullptr,
        loop.cancellable.get(), on_pipewire_remote, new PipeWireRequest{&loop, handoff});
    ++loop.outstanding;
}

}  // namespace

Result<UniqueFd, CaptureError> PortalSession::open_pipewire_remote() {
    if (!is_open()) return fail(error(CaptureErrorKind::failed, "the portal session is not open"));
    auto handoff = std::make_shared<FdHandoff>();
    if (!post([handoff](Loop& loop) { request_pipewire_remote(loop, handoff); })) {
        return fail(error(CaptureErrorKind::failed, "the portal session has ended"));
    }
    UniqueLock lock(handoff->mutex);
    if (!handoff->done.wait_for(lock, pipewire_remote_wait, [&]() TELLURA_REQUIRES(handoff->mutex) {
            return handoff->result.has_value();
        })) {
        return fail(error(CaptureErrorKind::failed,
                          "the portal did not hand out a PipeWire remote in time"));
    }
    return std::move(*handoff->result);
}

PortalSession::InputOwner PortalSession::new_input_owner() {
    MutexLock lock(backlog_->mutex);
    return backlog_->next_owner++;
}

InputPosted PortalSession::post_input(const InputCall& call, InputOwner owner,
                                      const std::stop_token& interrupt) {
    if (!is_open()) return InputPosted::ended;
    Backlog& backlog = *backlog_;
    bool send = false;
    {
        UniqueLock lock(backlog.mutex);
        // Only the latest position matters: a move still waiting last takes the new one, and
        // moves never wait for room.
        const auto merged = [&]() TELLURA_REQUIRES(backlog.mutex) {
            if (call.kind != InputCall::Kind::pointer_position || backlog.queued.empty()) {
                return false;
            }
            Backlog::Entry& last = backlog.queued.back();
            if (last.owner != owner || last.call.kind != InputCall::Kind::pointer_position) {
                return false;
            }
            last.call = call;
            return true;
        };
        if (backlog.ended) return InputPosted::ended;
        if (merged()) return InputPosted::queued;
        const bool room = backlog.room.wait_for(
            lock, interrupt, input_room_wait, [&]() TELLURA_REQUIRES(backlog.mutex) {
                return backlog.ended || backlog.queued.size() < input_backlog_capacity;
            });
        if (backlog.ended) return InputPosted::ended;
        if (!room) {
            return interrupt.stop_requested() ? InputPosted::interrupted : InputPosted::no_room;
        }
        if (merged()) return InputPosted::queued;
        backlog.queued.push_back({call, owner});
        send = !std::exchange(backlog.busy, true);
    }
    if (send && !post([](Loop& loop) { send_next_input(loop); })) return InputPosted::ended;
    return InputPosted::queued;
}

bool PortalSession::release_input(InputOwner owner) {
    Backlog& backlog = *backlog_;
    std::vector<InputCall> releases;
    {
        MutexLock lock(backlog.mutex);
        if (backlog.ended) return false;
        std::erase_if(backlog.queued,
                      [owner](const Backlog::Entry& entry) { return entry.owner == owner; });
        releases = backlog.releases_of_held();
    }
    backlog.room.notify_all();
    if (backlog.queue_first(releases, owner) && !post([](Loop& loop) { send_next_input(loop); })) {
        return false;
    }
    return true;
}

std::size_t PortalSession::input_backlog() const {
    MutexLock lock(backlog_->mutex);
    return backlog_->queued.size();
}

}  // namespace tellura::platform::portal
