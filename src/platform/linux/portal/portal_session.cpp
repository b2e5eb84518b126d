#include "platform/linux/portal/portal_session.h"

#include <future>
#include <string>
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
        owner->mark_closed();
    }

    void fail_with(CaptureError err) {
        close_session();
        owner->settle(fail(std::move(err)));
    }

    void succeed(PortalStream granted) {
        started = true;
        stream = granted;
        owner->settle(granted);
    }
};

namespace {

void on_session_closed(XdpSession*, gpointer data) {
    auto& loop = *static_cast<PortalSession::Loop*>(data);
    log::debug("portal: the desktop closed the remote-desktop session");
    loop.close_session();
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
    loop.portal.reset(xdp_portal_new());
    xdp_portal_create_remote_desktop_session(loop.portal.get(), static_cast<XdpDeviceType>(both),
                                             XDP_OUTPUT_MONITOR, XDP_REMOTE_DESKTOP_FLAG_NONE,
                                             XDP_CURSOR_MODE_EMBEDDED, loop.cancellable.get(),
                                             on_created, &loop);
}

}  // namespace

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
    post([](Loop& loop) { g_main_loop_quit(loop.main_loop.get()); });
    thread_.join();
}

void PortalSession::run() noexcept {
    Loop& loop = *loop_;
    g_main_context_push_thread_default(loop.context.get());
    begin(loop);
    g_main_loop_run(loop.main_loop.get());
    // The session ends here: a dialog still open is withdrawn, a granted session is closed.
    g_cancellable_cancel(loop.cancellable.get());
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
        if (loop.started) xdp_session_pointer_position(loop.session.get(), loop.stream.node, x, y);
    });
}

bool PortalSession::pointer_button(std::int32_t evdev_button, bool pressed) {
    if (!is_open()) return false;
    return post([evdev_button, pressed](Loop& loop) {
        if (loop.started) {
            xdp_session_pointer_button(loop.session.get(), evdev_button,
                                       pressed ? XDP_BUTTON_PRESSED : XDP_BUTTON_RELEASED);
        }
    });
}

bool PortalSession::scroll_discrete(ScrollAxis axis, std::int32_t steps) {
    if (!is_open()) return false;
    return post([axis, steps](Loop& loop) {
        if (loop.started) {
            xdp_session_pointer_axis_discrete(loop.session.get(),
                                              axis == ScrollAxis::vertical
                                                  ? XDP_AXIS_VERTICAL_SCROLL
                                                  : XDP_AXIS_HORIZONTAL_SCROLL,
                                              steps);
        }
    });
}

bool PortalSession::keysym(std::uint32_t keysym, bool pressed) {
    if (!is_open()) return false;
    return post([keysym, pressed](Loop& loop) {
        if (loop.started) {
            xdp_session_keyboard_key(loop.session.get(), TRUE, static_cast<int>(keysym),
                                     pressed ? XDP_KEY_PRESSED : XDP_KEY_RELEASED);
        }
    });
}

}  // namespace tellura::platform::portal
