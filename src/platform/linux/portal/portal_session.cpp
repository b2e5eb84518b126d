#include "platform/linux/portal/portal_session.h"

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <gio/gio.h>
#include <libportal/portal.h>

#include "common/c_deleter.h"
#include "common/log.h"

namespace tellura::platform::portal {
namespace {

template <class T>
using GObjectPtr = std::unique_ptr<T, FreeWith<g_object_unref>>;
using ErrorPtr = std::unique_ptr<GError, FreeWith<g_error_free>>;
using VariantPtr = std::unique_ptr<GVariant, FreeWith<g_variant_unref>>;
using ContextPtr = std::unique_ptr<GMainContext, FreeWith<g_main_context_unref>>;
using MainLoopPtr = std::unique_ptr<GMainLoop, FreeWith<g_main_loop_unref>>;

constexpr const char* portal_bus_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_object = "/org/freedesktop/portal/desktop";
// How long the portal may take to answer a property read before it counts as missing.
constexpr int portal_probe_timeout_ms = 5000;
// The keysym that stands for no symbol at all (XKB_KEY_VoidSymbol).
constexpr int void_symbol = 0xffffff;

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
    ErrorPtr err(raw_error);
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
    PortalStream stream;

    // The portal's object path of the session, read off libportal's own SelectDevices call by a
    // filter on the bus (libportal does not tell it). Written on GDBus's worker thread while the
    // session is being created, read on the session's thread after that. The filter holds its
    // own reference: it may still be running when it is removed, and GDBus drops the reference
    // only once it cannot run any more.
    struct SeenHandle {
        std::mutex mutex;
        std::string handle;  // guarded by mutex
        std::string get() {
            std::lock_guard lock(mutex);
            return handle;
        }
    };
    std::shared_ptr<SeenHandle> seen = std::make_shared<SeenHandle>();
    guint filter = 0;
    // Only one session of the process is created at a time, so that the filter sees its own.
    std::unique_lock<std::mutex> creating;

    // Input calls waiting for the one in flight to be answered: the portal handles calls on a
    // pool of threads, so two calls sent at once may reach the desktop in either order (a
    // button's release before its press). Each call is sent once the previous one returned.
    struct InputCall {
        const char* method;
        VariantPtr arguments;  // without the session handle and options
    };
    std::deque<InputCall> queued;
    bool in_flight = false;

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
        queued.clear();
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
std::mutex& creation_mutex() {
    static std::mutex mutex;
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
    auto& seen = **static_cast<std::shared_ptr<PortalSession::Loop::SeenHandle>*>(data);
    VariantPtr path(g_variant_get_child_value(body, 0));
    std::lock_guard lock(seen.mutex);
    seen.handle = g_variant_get_string(path.get(), nullptr);
    return message;
}

void send_next_input(PortalSession::Loop& loop);

void on_input_sent(GObject* source, GAsyncResult* result, gpointer data) {
    GError* raw_error = nullptr;
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    ErrorPtr err(raw_error);
    if (err && g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto& loop = *static_cast<PortalSession::Loop*>(data);
    if (err) log::debug("portal: an input call failed: ", err->message);
    loop.in_flight = false;
    send_next_input(loop);
}

void send_next_input(PortalSession::Loop& loop) {
    if (loop.in_flight || loop.queued.empty() || !loop.started) return;
    PortalSession::Loop::InputCall call = std::move(loop.queued.front());
    loop.queued.pop_front();
    const std::string handle = loop.seen->get();
    // Session handle, no options, then the call's own arguments.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
    g_variant_builder_add(&builder, "o", handle.c_str());
    g_variant_builder_add_value(&builder, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    const gsize count = g_variant_n_children(call.arguments.get());
    for (gsize i = 0; i < count; ++i) {
        g_variant_builder_add_value(&builder, g_variant_get_child_value(call.arguments.get(), i));
    }
    loop.in_flight = true;
    g_dbus_connection_call(loop.bus.get(), portal_bus_name, portal_object,
                           "org.freedesktop.portal.RemoteDesktop", call.method,
                           g_variant_builder_end(&builder), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           loop.cancellable.get(), on_input_sent, &loop);
}

// Queues one input call (its arguments after the session handle and the options).
void queue_input(PortalSession::Loop& loop, const char* method, GVariant* arguments) {
    loop.queued.push_back({method, VariantPtr(g_variant_ref_sink(arguments))});
    send_next_input(loop);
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
    queue_input(loop, "NotifyPointerMotion", g_variant_new("(dd)", 0.0, 0.0));
    queue_input(loop, "NotifyKeyboardKeysym", g_variant_new("(iu)", void_symbol, 1u));
    queue_input(loop, "NotifyKeyboardKeysym", g_variant_new("(iu)", void_symbol, 0u));
}

void on_started(GObject* source, GAsyncResult* result, gpointer data) {
    auto& loop = *static_cast<PortalSession::Loop*>(data);
    GError* raw_error = nullptr;
    const bool started = xdp_session_start_finish(XDP_SESSION(source), result, &raw_error);
    ErrorPtr err(raw_error);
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
    ErrorPtr err(raw_error);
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
    ErrorPtr err(raw_error);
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
        loop.bus.get(), watch_select_devices,
        new std::shared_ptr<PortalSession::Loop::SeenHandle>(loop.seen), [](gpointer seen) {
            delete static_cast<std::shared_ptr<PortalSession::Loop::SeenHandle>*>(seen);
        });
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

PortalSession::PortalSession() : loop_(std::make_unique<Loop>()) { loop_->owner = this; }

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
    g_cancellable_cancel(loop.cancellable.get());
    loop.stop_watching();
    loop.close_session();
    if (loop.bus) g_dbus_connection_flush_sync(loop.bus.get(), nullptr, nullptr);
    // Replies already here (a cancelled request's) are handled; nothing waits for more.
    for (int pending = 0; pending < 64 && g_main_context_pending(loop.context.get()); ++pending) {
        g_main_context_iteration(loop.context.get(), FALSE);
    }
    loop.portal.reset();
    loop.bus.reset();
    g_main_context_pop_thread_default(loop.context.get());
    settle(fail(error(CaptureErrorKind::failed, "the session was closed")));
}

void PortalSession::settle(Result<PortalStream, CaptureError> outcome) {
    {
        std::lock_guard lock(mutex_);
        if (outcome_) return;
        if (!outcome) log::debug("portal: ", outcome.error().detail);
        outcome_ = std::move(outcome);
    }
    answered_.notify_all();
}

void PortalSession::mark_closed() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool PortalSession::is_open() const {
    std::lock_guard lock(mutex_);
    return outcome_ && *outcome_ && !closed_;
}

Result<PortalStream, CaptureError> PortalSession::await_ready(const std::stop_token& stop) {
    // Registered before the lock is taken: the callback runs at once if a stop came already.
    std::stop_callback on_stop(stop, [this] {
        { std::lock_guard lock(mutex_); }
        answered_.notify_all();
    });
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return outcome_.has_value() || stop.stop_requested(); });
    if (!outcome_) return fail(error(CaptureErrorKind::failed, "stopped while the desktop asked"));
    return *outcome_;
}

bool PortalSession::post(std::function<void(Loop&)> action) {
    struct Job {
        Loop* loop;
        std::function<void(Loop&)> action;
    };
    auto* job = new Job{loop_.get(), std::move(action)};
    g_main_context_invoke_full(
        loop_->context.get(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            j->action(*j->loop);
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    return true;
}

Result<UniqueFd, CaptureError> PortalSession::open_pipewire_remote() {
    if (!is_open()) return fail(error(CaptureErrorKind::failed, "the portal session is not open"));
    auto opened = std::make_shared<std::promise<int>>();
    auto result = opened->get_future();
    post([opened](Loop& loop) {
        opened->set_value(loop.started ? xdp_session_open_pipewire_remote(loop.session.get()) : -1);
    });
    UniqueFd fd(result.get());
    if (!fd.valid()) {
        return fail(error(CaptureErrorKind::failed, "the portal opened no PipeWire remote"));
    }
    return fd;
}

bool PortalSession::pointer_position(double x, double y) {
    if (!is_open()) return false;
    return post([x, y](Loop& loop) {
        queue_input(loop, "NotifyPointerMotionAbsolute",
                    g_variant_new("(udd)", loop.stream.node, x, y));
    });
}

bool PortalSession::pointer_button(std::int32_t evdev_button, bool pressed) {
    if (!is_open()) return false;
    return post([evdev_button, pressed](Loop& loop) {
        queue_input(loop, "NotifyPointerButton",
                    g_variant_new("(iu)", evdev_button, pressed ? 1u : 0u));
    });
}

bool PortalSession::scroll_discrete(ScrollAxis axis, std::int32_t steps) {
    if (!is_open()) return false;
    // The portal numbers the axes 0 vertical, 1 horizontal.
    const guint32 portal_axis = axis == ScrollAxis::vertical ? 0 : 1;
    return post([portal_axis, steps](Loop& loop) {
        queue_input(loop, "NotifyPointerAxisDiscrete", g_variant_new("(ui)", portal_axis, steps));
    });
}

bool PortalSession::keysym(std::uint32_t keysym, bool pressed) {
    if (!is_open()) return false;
    return post([keysym, pressed](Loop& loop) {
        queue_input(loop, "NotifyKeyboardKeysym",
                    g_variant_new("(iu)", static_cast<gint32>(keysym), pressed ? 1u : 0u));
    });
}

}  // namespace tellura::platform::portal
