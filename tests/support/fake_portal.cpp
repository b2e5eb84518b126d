/*
 * Plays the remote-desktop portal over GDBus from a thread that runs its own main loop. Session
 * calls are granted at once with a reply and a Response signal, while input calls are recorded,
 * fed to a simulated keyboard and then answered or held. The test's threads and the bus thread
 * meet in one State, whose mutex guards the records, the held calls and the keyboard. Construction
 * waits until the name is owned or has failed, and destruction releases what is held before it
 * stops the loop and joins the thread.
 */
#include "support/fake_portal.h"

#include <deque>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

namespace tellura::testing {
namespace {

constexpr const char* bus_name = "org.freedesktop.portal.Desktop";
constexpr const char* object_path = "/org/freedesktop/portal/desktop";
// Start reports this as the id of its only stream.
constexpr guint32 node_id = 42;

// GDBus checks each incoming call against this description before a handler sees it, so the
// handlers read arguments by position without checking their types. Each Notify method starts with
// the session and the options, which is why input() records from the third argument on.
constexpr const char* introspection = R"(
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="NotifyPointerMotion">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="d" direction="in"/><arg type="d" direction="in"/>
    </method>
    <method name="NotifyPointerMotionAbsolute">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/>
    </method>
    <method name="NotifyPointerButton">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/>
    </method>
    <method name="NotifyPointerAxisDiscrete">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="in"/><arg type="i" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="SelectSources">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// The caller's part of a portal object path: its unique name without ':' and with '_' for '.'.
std::string sender_part(const char* sender) {
    // ":1.42" becomes "1_42".
    std::string part(sender[0] == ':' ? sender + 1 : sender);
    for (char& c : part) {
        if (c == '.') c = '_';
    }
    return part;
}

// The "&s" format lends a pointer into `options`, and the return copies it. A key that is missing
// or holds another type gives an empty string.
std::string option_string(GVariant* options, const char* key) {
    const char* value = nullptr;
    if (!g_variant_lookup(options, key, "&s", &value)) return {};
    return value;
}

// Turns a C release function into a deleter type, so that a unique_ptr needs no function pointer
// stored beside the object.
template <typename T, void (*unref)(T*)>
struct Unref {
    void operator()(T* p) const { unref(p); }
};

// The desktop's keyboard as GNOME drives it from keysyms: the first key (lowest keycode) whose
// level in the current layout carries the keysym, Shift pressed around a key of the second level,
// and the text that the focused client reads under the keyboard's modifiers, Caps Lock included.
// A keysym that no key carries is dropped.
class DesktopKeyboard {
public:
    DesktopKeyboard() {
        // Spelled out in full, so the keys that find() picks do not depend on the machine's own
        // layout.
        const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
        keymap_.reset(
            xkb_keymap_new_from_names(context_.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
        if (!keymap_) throw std::runtime_error("the fake portal has no US keymap (xkb-data)");
        // Made before the searches below, because find() asks the state which layout is in effect.
        state_.reset(xkb_state_new(keymap_.get()));
        // A key that is not found falls back to keycode 0, which the check below turns into an
        // exception.
        shift_ = find(XKB_KEY_Shift_L).value_or(Key{}).keycode;
        caps_lock_ = find(XKB_KEY_Caps_Lock).value_or(Key{}).keycode;
        if (shift_ == 0 || caps_lock_ == 0 || !state_) {
            throw std::runtime_error("the fake portal's keymap has no Shift or Caps Lock");
        }
    }

    // Handles one press or release. Keysym 97 ("a") sits on the first level, so it is typed
    // without Shift, and as "A" while Caps Lock is on. Keysym 65 ("A") sits on the second level,
    // so Shift goes down before the text is read and comes up after the key on release.
    void keysym(xkb_keysym_t keysym, bool pressed) {
        const std::optional<Key> key = find(keysym);
        if (!key) return;
        if (pressed) {
            if (key->level == 1) xkb_state_update_key(state_.get(), shift_, XKB_KEY_DOWN);
            char text[16] = {};
            // Read before the key itself goes down, so a key that changes modifiers does not alter
            // its own text. A key without text leaves the buffer empty and adds nothing.
            xkb_state_key_get_utf8(state_.get(), key->keycode, text, sizeof text);
            typed_ += text;
            xkb_state_update_key(state_.get(), key->keycode, XKB_KEY_DOWN);
        } else {
            xkb_state_update_key(state_.get(), key->keycode, XKB_KEY_UP);
            if (key->level == 1) xkb_state_update_key(state_.get(), shift_, XKB_KEY_UP);
        }
    }

    // The customer pressing Caps Lock on their own keyboard, when it is not as wanted.
    void lock_caps(bool on) {
        // The key toggles, so a tap when the lock is already as wanted would undo it.
        if (caps_locked() == on) return;
        // Both halves are needed: the press sets the lock, and the release clears it if it was
        // already set when the press came.
        xkb_state_update_key(state_.get(), caps_lock_, XKB_KEY_DOWN);
        xkb_state_update_key(state_.get(), caps_lock_, XKB_KEY_UP);
    }

    bool caps_locked() const {
        // Asks for the locked modifiers only, not those merely held down. The call returns a
        // negative number for an unknown modifier, which counts as not locked here.
        return xkb_state_mod_name_is_active(state_.get(), XKB_MOD_NAME_CAPS,
                                            XKB_STATE_MODS_LOCKED) > 0;
    }

    const std::string& typed() const { return typed_; }

private:
    // Where a keysym sits: level 0 is the plain key, level 1 the one reached with Shift.
    struct Key {
        xkb_keycode_t keycode = 0;
        xkb_level_index_t level = 0;
    };

    // Searches by rising keycode, then by rising level, so a keysym found on several keys resolves
    // to the same one for its press and its release.
    std::optional<Key> find(xkb_keysym_t keysym) const {
        const xkb_layout_index_t layout =
            xkb_state_serialize_layout(state_.get(), XKB_STATE_LAYOUT_EFFECTIVE);
        const xkb_keycode_t last = xkb_keymap_max_keycode(keymap_.get());
        for (xkb_keycode_t keycode = xkb_keymap_min_keycode(keymap_.get()); keycode <= last;
             ++keycode) {
            const xkb_level_index_t levels =
                xkb_keymap_num_levels_for_key(keymap_.get(), keycode, layout);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t* syms = nullptr;
                const int count =
                    xkb_keymap_key_get_syms_by_level(keymap_.get(), keycode, layout, level, &syms);
                for (int i = 0; i < count; ++i) {
                    if (syms[i] == keysym) return Key{keycode, level};
                }
            }
        }
        return std::nullopt;
    }

    // Initialised before the constructor's body, which builds the keymap from it. The flag keeps
    // the XKB_DEFAULT_* environment variables from changing the layout.
    std::unique_ptr<xkb_context, Unref<xkb_context, xkb_context_unref>> context_{
        xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES)};
    std::unique_ptr<xkb_keymap, Unref<xkb_keymap, xkb_keymap_unref>> keymap_;
    std::unique_ptr<xkb_state, Unref<xkb_state, xkb_state_unref>> state_;
    xkb_keycode_t shift_ = 0;
    xkb_keycode_t caps_lock_ = 0;
    // Only ever grows; releases and dropped keysyms leave it as it is.
    std::string typed_;
};

}  // namespace

// Everything the bus thread and the test's threads share. The path in caps_led has no guard
// because the FakePortal constructor sets it before the thread starts.
struct FakePortal::State {
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<std::string> calls;                // guarded by mutex
    // SIZE_MAX means no limit and is not counted down.
    std::size_t answer_budget = SIZE_MAX;          // guarded by mutex: answered before holding
    std::deque<GDBusMethodInvocation*> held;       // guarded by mutex; owned references
    std::vector<GDBusMethodInvocation*> pipewire;  // guarded by mutex; never answered
    bool answer_pipewire = true;                   // guarded by mutex
    DesktopKeyboard keyboard;                      // guarded by mutex
    std::filesystem::path caps_led;                // the LED's brightness file, if any
    bool caps_led_lit = false;                     // guarded by mutex: what caps_led shows

    // A context of its own, so that the portal's calls are dispatched on its thread and not on a
    // main loop the test may run.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = nullptr;

    ~State() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Writes the keyboard's Caps Lock to its LED when it changed. Requires mutex.
    void show_caps_lock() {
        const bool lit = keyboard.caps_locked();
        if (caps_led.empty() || lit == caps_led_lit) return;
        // The temporary stream is closed at the end of the statement, so the new value is in the
        // file before the mutex is released.
        std::ofstream(caps_led, std::ios::trunc) << (lit ? "1\n" : "0\n");
        caps_led_lit = lit;
    }

    // Replies to a request-style call with its request path and sends its Response.
    void respond(GDBusMethodInvocation* invocation, GVariant* options, GVariant* results) {
        const char* sender = g_dbus_method_invocation_get_sender(invocation);
        // Callers can work out this path from their own bus name and token, and so listen for the
        // Response before they call. Sender ":1.42" with token "t1" gives a path ending in
        // "request/1_42/t1".
        const std::string path = "/org/freedesktop/portal/desktop/request/" + sender_part(sender) +
                                 "/" + option_string(options, "handle_token");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
        // Goes to the caller alone and not to the whole bus. Code 0 is the portal's success, and
        // the "@" hands `results` over as it is.
        g_dbus_connection_emit_signal(bus, sender, path.c_str(), "org.freedesktop.portal.Request",
                                      "Response", g_variant_new("(u@a{sv})", 0u, results), nullptr);
    }

    // Records an input call, then answers it or queues it, as the test has asked.
    void input(GDBusMethodInvocation* invocation, const char* method, GVariant* parameters) {
        std::string record = method;
        const gsize count = g_variant_n_children(parameters);
        // Skips the session and the options. Values are printed without type names, so button 272
        // with state 1 gives "NotifyPointerButton 272 1", and an absolute motion to (10, 20) on
        // stream 42 gives "NotifyPointerMotionAbsolute 42 10.0 20.0".
        for (gsize i = 2; i < count; ++i) {
            GVariant* child = g_variant_get_child_value(parameters, i);
            gchar* text = g_variant_print(child, FALSE);
            record += " ";
            record += text;
            g_free(text);
            g_variant_unref(child);
        }
        bool answer = false;
        {
            std::lock_guard lock(mutex);
            if (std::string_view(method) == "NotifyKeyboardKeysym") {
                gint32 keysym = 0;
                guint32 state = 0;
                g_variant_get_child(parameters, 2, "i", &keysym);
                g_variant_get_child(parameters, 3, "u", &state);
                // Typed in the same locked section that records the call, so a test woken by
                // wait_for_calls() finds the text and the LED already up to date.
                keyboard.keysym(static_cast<xkb_keysym_t>(keysym), state != 0);
                show_caps_lock();
            }
            calls.push_back(std::move(record));
            // A call is also held when older ones still are, whatever the budget, so that it
            // cannot overtake them. After answer_then_hold(2), two calls are answered, the third
            // finds a budget of 0 and is held, and later ones queue behind it.
            if (answer_budget > 0 && held.empty()) {
                if (answer_budget != SIZE_MAX) --answer_budget;
                answer = true;
            } else {
                held.push_back(invocation);
            }
        }
        arrived.notify_all();
        // Answered outside the mutex; the null value stands for an empty reply, as these methods
        // return nothing.
        if (answer) g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void open_pipewire_remote(GDBusMethodInvocation* invocation) {
        {
            std::lock_guard lock(mutex);
            if (!answer_pipewire) {
                // Kept without a reply, so the caller's request stays pending until the destructor
                // fails it.
                pipewire.push_back(invocation);
                return;
            }
        }
        int ends[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            g_dbus_method_invocation_return_error(invocation, G_IO_ERROR, G_IO_ERROR_FAILED,
                                                  "socketpair failed");
            return;
        }
        // The 0 in the "(h)" reply below is an index into this list, not a descriptor number.
        GUnixFDList* list = g_unix_fd_list_new_from_array(&ends[0], 1);  // takes ends[0]
        // With the peer closed, the caller gets a valid socket that is already at its end: no
        // PipeWire server speaks on it.
        close(ends[1]);
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                                list);
        // The reply keeps its own reference to the list, so this one is dropped.
        g_object_unref(list);
    }

    // Sorts a call by its method name. The position of the options differs between methods: first
    // for CreateSession, second for the Select calls and third for Start, after the session and a
    // string.
    void call(GDBusMethodInvocation* invocation, const char* method, GVariant* parameters) {
        const std::string_view name(method);
        if (name == "CreateSession") {
            GVariant* options = g_variant_get_child_value(parameters, 0);
            // Built like the request path, but under "session" and from the session's own token.
            const std::string session =
                "/org/freedesktop/portal/desktop/session/" +
                sender_part(g_dbus_method_invocation_get_sender(invocation)) + "/" +
                option_string(options, "session_handle_token");
            GVariantBuilder results;
            g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&results, "{sv}", "session_handle",
                                  g_variant_new_string(session.c_str()));
            respond(invocation, options, g_variant_builder_end(&results));
            g_variant_unref(options);
        } else if (name == "SelectDevices" || name == "SelectSources") {
            GVariant* options = g_variant_get_child_value(parameters, 1);
            // Grants whatever was asked for, without looking at it, and returns no results.
            respond(invocation, options, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
            g_variant_unref(options);
        } else if (name == "Start") {
            GVariant* options = g_variant_get_child_value(parameters, 2);
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&properties, "{sv}", "position", g_variant_new("(ii)", 0, 0));
            g_variant_builder_add(&properties, "{sv}", "size", g_variant_new("(ii)", 1280, 720));
            g_variant_builder_add(&properties, "{sv}", "source_type", g_variant_new_uint32(1));
            GVariantBuilder streams;
            g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
            // Adding a builder by pointer also ends it, so `properties` needs no separate end or
            // clean-up.
            g_variant_builder_add(&streams, "(ua{sv})", node_id, &properties);
            GVariantBuilder results;
            g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(3));
            g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
            respond(invocation, options, g_variant_builder_end(&results));
            g_variant_unref(options);
        } else if (name == "OpenPipeWireRemote") {
            open_pipewire_remote(invocation);
        } else {
            // GDBus passes on only methods that the description declares, so what is left here are
            // the Notify calls.
            input(invocation, method, parameters);
        }
    }

    // The thread's whole life: connect, register both interfaces, claim the name, report through
    // `ready`, then serve until told to quit. The first step that fails leaves its reason in
    // `error` or `trouble`, and the later steps are skipped.
    void run(std::promise<std::string>& ready) {
        // Must come before the objects are registered, as GDBus delivers calls to the context that
        // is the thread's default at that moment.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusNodeInfo* node = nullptr;
        std::string trouble;
        const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        if (address == nullptr) {
            trouble = "no session bus (run inside dbus-run-session)";
        } else {
            // A private connection and not GLib's shared one, so it can be closed below without
            // cutting off other users in the process.
            bus = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        }
        if (bus != nullptr) {
            node = g_dbus_node_info_new_for_xml(introspection, &error);
            // One table serves both interfaces. Every property declared above is an unsigned
            // number, so the getter answers 3 for each without looking at its name.
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const char*, const char*, const char*, const char* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                    static_cast<State*>(data)->call(invocation, method, parameters);
                },
                [](GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
                   gpointer) -> GVariant* { return g_variant_new_uint32(3); },
                nullptr,
                {}};
            for (int i = 0; node != nullptr && node->interfaces[i] != nullptr; ++i) {
                if (g_dbus_connection_register_object(bus, object_path, node->interfaces[i],
                                                      &vtable, this, nullptr, &error) == 0) {
                    break;
                }
            }
        }
        if (bus != nullptr && error == nullptr) {
            // Claimed only after the objects are registered, so a client that sees the name finds
            // them there. Calls that arrive before the loop runs wait in the context.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", bus_name, 4u /* DO_NOT_QUEUE */),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            guint32 result = 0;
            if (reply != nullptr) {
                g_variant_get(reply, "(u)", &result);
                g_variant_unref(reply);
            }
            // Result 1 means this connection now owns the name. Because queueing is refused, a
            // name that is already owned gives another result at once.
            if (error == nullptr && result != 1) trouble = "the portal's name is taken";
        }
        if (error != nullptr) trouble = error->message;
        g_clear_error(&error);
        // An empty string reports success. `ready` lives in the constructor's frame, which may be
        // gone once the value is set, so it must not be touched after this.
        ready.set_value(trouble);
        if (trouble.empty()) g_main_loop_run(loop);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (bus != nullptr) {
            // Leaving the bus also gives up the name, so a later portal can claim it.
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
    }
};

FakePortal::FakePortal(const std::filesystem::path& leds) : state_(std::make_shared<State>()) {
    if (!leds.empty()) {
        const std::filesystem::path led = leds / "input3::capslock";
        std::filesystem::create_directories(led);
        state_->caps_led = led / "brightness";
        // Starts at "0" to match caps_led_lit, since show_caps_lock() writes only on a change.
        std::ofstream(state_->caps_led, std::ios::trunc) << "0\n";
    }
    std::promise<std::string> ready;
    auto trouble = ready.get_future();
    // The thread holds its own share of the state but only a reference to the promise, which is
    // valid because get() below waits for the value.
    thread_ = std::thread([state = state_, &ready] { state->run(ready); });
    const std::string why = trouble.get();
    if (!why.empty()) {
        // The destructor does not run when a constructor throws, and destroying a std::thread that
        // was not joined ends the process. run() skips its loop on failure, so this join returns.
        thread_.join();
        throw std::runtime_error("the fake portal cannot start: " + why);
    }
}

FakePortal::~FakePortal() {
    // Also lifts the limit, so input calls that arrive during shutdown are answered and not held.
    answer_all();
    {
        std::lock_guard lock(state_->mutex);
        for (GDBusMethodInvocation* invocation : state_->pipewire) {
            // Failing these calls frees their callers from waiting for a reply that will not come.
            g_dbus_method_invocation_return_error(invocation, G_IO_ERROR, G_IO_ERROR_CANCELLED,
                                                  "the fake portal is going");
        }
        state_->pipewire.clear();
    }
    // The quit is queued on the loop's own context and not called directly. The constructor
    // returns once `ready` is set, which can be before the loop runs, and a quit made then would
    // be lost and the join would hang.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop, nullptr);
    g_source_attach(quit, state_->context);
    // The context holds its own reference after the attach.
    g_source_unref(quit);
    thread_.join();
}

std::vector<std::string> FakePortal::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

bool FakePortal::wait_for_calls(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    // Counts all calls since the start, not just new ones, so it returns at once when enough have
    // already come.
    return state_->arrived.wait_for(lock, bound, [&] { return state_->calls.size() >= count; });
}

void FakePortal::answer_then_hold(std::size_t count) {
    std::lock_guard lock(state_->mutex);
    // A count of 0 holds from the very next call. Calls that are already held stay so until
    // answer_all().
    state_->answer_budget = count;
}

void FakePortal::answer_all() {
    std::deque<GDBusMethodInvocation*> held;
    {
        std::lock_guard lock(state_->mutex);
        state_->answer_budget = SIZE_MAX;
        // Taken out under the lock and answered after it, so the bus thread can go on recording
        // calls while the replies are sent.
        held.swap(state_->held);
    }
    for (GDBusMethodInvocation* invocation : held) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

void FakePortal::lock_caps(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->keyboard.lock_caps(on);
    // Updates the LED under the same lock, so the file already shows the new state when this
    // returns.
    state_->show_caps_lock();
}

bool FakePortal::caps_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->keyboard.caps_locked();
}

std::string FakePortal::typed() const {
    std::lock_guard lock(state_->mutex);
    return state_->keyboard.typed();
}

void FakePortal::answer_pipewire(bool answer) {
    std::lock_guard lock(state_->mutex);
    // Affects later requests only; one already set aside stays unanswered even when this turns
    // true again.
    state_->answer_pipewire = answer;
}

}  // namespace tellura::testing
