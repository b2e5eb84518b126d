#include "platform/linux/xtest_input/xtest_input.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/linux/xtest_input/keymap.h"
#include "platform/linux/xtest_input/spare_keycodes.h"
#include "platform/linux/xtest_input/x_connection.h"

namespace tellura::platform {
namespace xtest {
namespace {

// XTest's delay argument: the server handles each event as soon as it arrives.
constexpr unsigned long no_server_delay_ms = 0;
// The pacing of a key click: a wait before the press and another before the release.
constexpr std::chrono::milliseconds key_wait{20};
// Pointer coordinates travel as 16-bit signed values; larger ones would wrap around.
constexpr std::int32_t max_coordinate = 32767;

Failure<InputError> refused(std::string detail) {
    return fail(InputError{InputErrorKind::refused, std::move(detail)});
}

unsigned int button_number(PointerButton button) {
    switch (button) {
    case PointerButton::left: return 1;
    case PointerButton::middle: return 2;
    case PointerButton::right: return 3;
    }
    return 1;
}

Keysym named_keysym(NamedKey key) {
    switch (key) {
    case NamedKey::space: return XK_space;
    case NamedKey::tab: return XK_Tab;
    case NamedKey::enter: return XK_Return;
    case NamedKey::escape: return XK_Escape;
    case NamedKey::backspace: return XK_BackSpace;
    }
    return XK_space;
}

class XTestEventSource final : public InputEventSource {
public:
    XTestEventSource(std::unique_ptr<XConnection> connection, std::shared_ptr<SpareKeycodes> spares)
        : connection_(std::move(connection)), spares_(std::move(spares)) {}

    Result<Ok, InputError> move_pointer(std::int32_t x, std::int32_t y) override {
        Display* display = connection_->display();
        const int screen = DefaultScreen(display);
        if (!XTestFakeMotionEvent(display, screen, std::clamp(x, 0, max_coordinate),
                                  std::clamp(y, 0, max_coordinate), no_server_delay_ms)) {
            return refused("XTest did not take the motion event");
        }
        if (auto error = connection_->sync()) return refused("pointer move: " + *error);
        return Ok{};
    }

    Result<Ok, InputError> click(PointerButton button) override {
        Display* display = connection_->display();
        const unsigned int number = button_number(button);
        if (!XTestFakeButtonEvent(display, number, True, no_server_delay_ms) ||
            !XTestFakeButtonEvent(display, number, False, no_server_delay_ms)) {
            return refused("XTest did not take the button event");
        }
        if (auto error = connection_->sync()) return refused("button click: " + *error);
        return Ok{};
    }

    Result<Ok, InputError> click_key(NamedKey key) override {
        return type_keysym(named_keysym(key));
    }

    Result<Ok, InputError> type_character(char32_t code_point) override {
        return type_keysym(keysym_for_code_point(code_point));
    }

private:
    // Hands a borrowed keycode back however the key click ends.
    class Hold {
    public:
        Hold(SpareKeycodes& spares, std::string display_name, SpareKeycodes::Key key)
            : spares_(spares), display_name_(std::move(display_name)), key_(key) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() {
            if (key_.borrowed) spares_.release(display_name_, key_.keycode);
        }

    private:
        SpareKeycodes& spares_;
        std::string display_name_;
        SpareKeycodes::Key key_;
    };

    Result<Ok, InputError> type_keysym(Keysym keysym) {
        auto key = spares_->acquire(*connection_, keysym);
        // The keysym would tell which character was typed: the detail leaves it out.
        if (!key) return refused("no key for the character: " + key.error());
        const Hold hold(*spares_, connection_->name(), *key);

        std::this_thread::sleep_for(key_wait);
        if (!post_key(key->shift_keycode, true) || !post_key(key->keycode, true)) {
            return refused("XTest did not take the key press");
        }
        if (auto error = connection_->sync()) return refused("key press: " + *error);

        std::this_thread::sleep_for(key_wait);
        // Both releases are posted even when one is refused, so no key stays down.
        const bool key_up = post_key(key->keycode, false);
        const bool shift_up = post_key(key->shift_keycode, false);
        if (!key_up || !shift_up) return refused("XTest did not take the key release");
        if (auto error = connection_->sync()) return refused("key release: " + *error);
        return Ok{};
    }

    // Keycode 0 stands for "no key" and posts nothing.
    bool post_key(int keycode, bool press) {
        if (keycode == 0) return true;
        return XTestFakeKeyEvent(connection_->display(), static_cast<unsigned int>(keycode),
                                 press ? True : False, no_server_delay_ms) != 0;
    }

    std::unique_ptr<XConnection> connection_;
    std::shared_ptr<SpareKeycodes> spares_;
};

}  // namespace

XTestInputInjector::XTestInputInjector(XTestInputOptions options)
    : spares_(
          std::make_shared<SpareKeycodes>(options.spare_restore_delay, options.spare_pool_size)) {}

XTestInputInjector::~XTestInputInjector() = default;

Result<std::unique_ptr<InputEventSource>, InputError> XTestInputInjector::open_event_source() {
    auto connection = XConnection::open(nullptr);
    if (!connection) {
        return fail(InputError{InputErrorKind::unavailable, std::move(connection).error()});
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension((*connection)->display(), &event_base, &error_base, &major, &minor)) {
        return fail(InputError{InputErrorKind::unavailable, "the X server has no XTEST extension"});
    }
    return std::unique_ptr<InputEventSource>(
        std::make_unique<XTestEventSource>(std::move(connection).value(), spares_));
}

void XTestInputInjector::restore_spare_keycodes_now() { spares_->restore_now(); }

void XTestInputInjector::wait_until_spare_keycodes_restored() { spares_->wait_until_restored(); }

}  // namespace xtest
}  // namespace tellura::platform
