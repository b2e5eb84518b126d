#include "platform/linux/xtest_input/xtest_input.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include "platform/held_input.h"
#include "platform/linux/keysyms/keysyms.h"
#include "platform/linux/xtest_input/injected_input.h"
#include "platform/linux/xtest_input/keymap.h"
#include "platform/linux/xtest_input/spare_keycodes.h"
#include "platform/linux/xtest_input/x_connection.h"
#include "platform/linux/xtest_input/xi2_local_input.h"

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

using keysyms::named_keysym;

class XTestEventSource final : public InputEventSource {
public:
    XTestEventSource(std::unique_ptr<XConnection> connection, std::shared_ptr<SpareKeycodes> spares,
                     std::shared_ptr<InjectedInput> injected, Pacing pacing)
        : connection_(std::move(connection)), spares_(std::move(spares)),
          injected_(std::move(injected)), pacing_(pacing) {}

    XTestEventSource(const XTestEventSource&) = delete;
    XTestEventSource& operator=(const XTestEventSource&) = delete;

    // The guard of every press: nothing this source pressed stays down after it.
    ~XTestEventSource() override { (void)release_all(); }

    Result<Ok, InputError> move_pointer(std::int32_t x, std::int32_t y) override {
        Display* display = connection_->display();
        const int screen = DefaultScreen(display);
        const std::int32_t to_x = std::clamp(x, 0, max_coordinate);
        const std::int32_t to_y = std::clamp(y, 0, max_coordinate);
        injected_->motion(to_x, to_y);
        if (!XTestFakeMotionEvent(display, screen, to_x, to_y, no_server_delay_ms)) {
            return refused("XTest did not take the motion event");
        }
        if (auto error = connection_->sync()) return refused("pointer move: " + *error);
        return Ok{};
    }

    Result<Ok, InputError> click(PointerButton button) override {
        if (auto pressed = post_button(button, Press::down); !pressed) {
            return pressed;
        }
        return post_button(button, Press::up);
    }

    Result<Ok, InputError> button(PointerButton button, Press press) override {
        return post_button(button, press);
    }

    Result<Ok, InputError> wheel(std::int32_t dx, std::int32_t dy) override {
        // Buttons 4 and 5 scroll up and down, 6 and 7 left and right; a notch is one click.
        const auto clicks = [this](unsigned int negative, unsigned int positive,
                                   std::int32_t notches) {
            const unsigned int number = notches < 0 ? negative : positive;
            const std::int64_t count = std::abs(static_cast<std::int64_t>(notches));
            for (std::int64_t i = 0; i < count; ++i) {
                if (!fake_button(number, true) || !fake_button(number, false)) {
                    return false;
                }
            }
            return true;
        };
        if (!clicks(4, 5, dy) || !clicks(6, 7, dx)) {
            return refused("XTest did not take the wheel event");
        }
        if (auto error = connection_->sync()) return refused("wheel: " + *error);
        return Ok{};
    }

    Result<Ok, InputError> click_key(NamedKey key) override {
        return click_keysym(HeldKeyId::named(key), {named_keysym(key), 0});
    }

    Result<Ok, InputError> key(NamedKey key, Press press) override {
        if (press == Press::up) return release_key(HeldKeyId::named(key));
        return press_key(HeldKeyId::named(key), {named_keysym(key), 0});
    }

    Result<Ok, InputError> type_character(char32_t code_point) override {
        const keysyms::CharacterKeysyms wanted = keysyms::character_keysyms(code_point);
        if (wanted.keysym == 0) return refused("no keysym types this character");
        return click_keysym(HeldKeyId::character(code_point), wanted);
    }

    Result<Ok, InputError> character_key(char32_t code_point, Press press) override {
        const keysyms::CharacterKeysyms wanted = keysyms::character_keysyms(code_point);
        if (wanted.keysym == 0) return refused("no keysym types this character");
        if (press == Press::up) return release_key(HeldKeyId::character(code_point));
        return press_key(HeldKeyId::character(code_point), wanted);
    }

    Result<Ok, InputError> release_all() override {
        bool posted = true;
        for (const PointerButton button : held_.let_go_of_buttons()) {
            posted = fake_button(button_number(button), false) && posted;
        }
        while (const auto key = held_.let_go_of_latest_key()) {
            const PressedKey& pressed = key->pressed;
            posted = post_key(pressed.keycode, false) && posted;
            posted = post_key(pressed.shift_keycode, false) && posted;
            if (pressed.borrowed) {
                spares_->release(connection_->name(), pressed.keycode, pressed.level);
            }
        }
        if (!posted) return refused("XTest did not take a release");
        if (auto error = connection_->sync()) return refused("releasing: " + *error);
        return Ok{};
    }

private:
    struct PressedKey {
        int keycode = 0;
        int shift_keycode = 0;  // a Shift key pressed for this key, or 0
        bool borrowed = false;  // the keycode is handed back to the spares at the release
        int level = 0;          // of a borrowed keycode
    };

    // The Shift key that this source holds down (by name, or for a character), or 0.
    int held_shift_keycode() const {
        for (const auto& [id, pressed] : held_.keys()) {
            if (pressed.shift_keycode != 0) return pressed.shift_keycode;
            if (id == HeldKeyId::named(NamedKey::shift)) return pressed.keycode;
        }
        return 0;
    }

    Result<Ok, InputError> post_button(PointerButton button, Press press) {
        // A release of a button that is not held would reach clients as a stray event, and a
        // second press of a held one reaches none.
        if ((press == Press::up) != held_.holds(button)) return Ok{};
        // Listed before posting: a refused press may still have gone out, and the guard
        // releases it.
        if (press == Press::down) held_.hold(button);
        if (!fake_button(button_number(button), press == Press::down)) {
            return refused("XTest did not take the button event");
        }
        if (auto error = connection_->sync()) return refused("button: " + *error);
        if (press == Press::up) held_.let_go(button);
        return Ok{};
    }

    Result<Ok, InputError> click_keysym(HeldKeyId id, keysyms::CharacterKeysyms wanted) {
        if (pacing_ == Pacing::paced) std::this_thread::sleep_for(key_wait);
        if (auto pressed = press_key(id, wanted); !pressed) return pressed;
        if (pacing_ == Pacing::paced) std::this_thread::sleep_for(key_wait);
        return release_key(id);
    }

    Result<Ok, InputError> press_key(HeldKeyId id, keysyms::CharacterKeysyms wanted) {
        // A repeated press of a held key (the technician's auto-repeat) posts nothing: the server
        // repeats held keys itself, and a second press of a down key reaches no client.
        if (held_.holds(id)) return Ok{};
        auto key = spares_->acquire(*connection_, wanted.keysym, wanted.alternative);
        // The keysym would tell which character was typed: the detail leaves it out.
        if (!key) return refused("no key for the character: " + key.error());
        const int held_shift = held_shift_keycode();
        const PressedKey entry{key->keycode, held_shift != 0 ? 0 : key->shift_keycode,
                               key->borrowed, key->level};
        // Listed before posting, so that the guard releases whatever may have gone out.
        held_.hold(id, entry);

        // A character comes out as itself whatever the modifier state (the server takes the
        // event's modifiers at the press): Caps Lock is unlocked around the press and locked
        // again, and a Shift that the technician holds is lifted around a character of the plain
        // level (their browser sends the shifted character itself when Shift changes it).
        // Other modifiers stay: Control down and "c" is Ctrl+C.
        Display* display = connection_->display();
        const bool unlock = key->caps_locked && !id.is_named();
        const int lift = !id.is_named() && key->shift_keycode == 0 ? held_shift : 0;
        if (unlock) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
        const bool posted = post_key(lift, false) && post_key(entry.shift_keycode, true) &&
                            post_key(entry.keycode, true) && post_key(lift, true);
        if (unlock) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
        if (!posted) return refused("XTest did not take the key press");
        if (auto error = connection_->sync()) return refused("key press: " + *error);
        return Ok{};
    }

    Result<Ok, InputError> release_key(HeldKeyId id) {
        const PressedKey* found = held_.find(id);
        if (found == nullptr) return Ok{};
        const PressedKey entry = *found;
        // Both releases are posted even when one is refused; a refused one leaves the key listed
        // for release_all() and the destructor to post again.
        const bool key_up = post_key(entry.keycode, false);
        const bool shift_up = post_key(entry.shift_keycode, false);
        if (!key_up || !shift_up) return refused("XTest did not take the key release");
        held_.let_go(id);
        const auto error = connection_->sync();
        if (entry.borrowed) spares_->release(connection_->name(), entry.keycode, entry.level);
        if (error) return refused("key release: " + *error);
        return Ok{};
    }

    // Every button event goes out here, recorded for the watchers first.
    bool fake_button(unsigned int number, bool press) {
        injected_->button(number);
        return XTestFakeButtonEvent(connection_->display(), number, press ? True : False,
                                    no_server_delay_ms) != 0;
    }

    // Keycode 0 stands for "no key" and posts nothing.
    bool post_key(int keycode, bool press) {
        if (keycode == 0) return true;
        injected_->key(static_cast<unsigned int>(keycode));
        return XTestFakeKeyEvent(connection_->display(), static_cast<unsigned int>(keycode),
                                 press ? True : False, no_server_delay_ms) != 0;
    }

    std::unique_ptr<XConnection> connection_;  // declared first: outlives the guard's releases
    std::shared_ptr<SpareKeycodes> spares_;
    std::shared_ptr<InjectedInput> injected_;
    const Pacing pacing_;
    HeldInput<PressedKey> held_;  // pressed and not released
};

}  // namespace

XTestInputInjector::XTestInputInjector(XTestInputOptions options)
    : spares_(std::make_shared<SpareKeycodes>(options.spare_restore_delay,
                                              options.spare_reuse_delay, options.spare_pool_size)),
      injected_(std::make_shared<InjectedInput>()) {}

XTestInputInjector::~XTestInputInjector() = default;

// Each event waits for the X server's answer and nothing else, so there is no backlog to wait on
// and nothing for an interrupt to end.
Result<std::unique_ptr<InputEventSource>, InputError> XTestInputInjector::open_event_source(
    Pacing pacing, std::stop_token) {
    auto connection = XConnection::open(nullptr);
    if (!connection) {
        return fail(InputError{InputErrorKind::unavailable, std::move(connection).error()});
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension((*connection)->display(), &event_base, &error_base, &major, &minor)) {
        return fail(InputError{InputErrorKind::unavailable, "the X server has no XTEST extension"});
    }
    return std::unique_ptr<InputEventSource>(std::make_unique<XTestEventSource>(
        std::move(connection).value(), spares_, injected_, pacing));
}

Result<std::unique_ptr<LocalInputWatcher>, InputError> XTestInputInjector::watch_local_input() {
    return open_xi2_local_input_watcher(*injected_);
}

void XTestInputInjector::restore_spare_keycodes_now() { spares_->restore_now(); }

void XTestInputInjector::wait_until_spare_keycodes_restored() { spares_->wait_until_restored(); }

}  // namespace xtest
}  // namespace tellura::platform
