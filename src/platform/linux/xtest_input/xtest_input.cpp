#include "platform/linux/xtest_input/xtest_input.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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

Keysym named_keysym(NamedKey key) {
    switch (key) {
    case NamedKey::space: return XK_space;
    case NamedKey::tab: return XK_Tab;
    case NamedKey::enter: return XK_Return;
    case NamedKey::escape: return XK_Escape;
    case NamedKey::backspace: return XK_BackSpace;
    case NamedKey::shift: return XK_Shift_L;
    case NamedKey::control: return XK_Control_L;
    case NamedKey::alt: return XK_Alt_L;
    case NamedKey::meta: return XK_Super_L;
    case NamedKey::arrow_left: return XK_Left;
    case NamedKey::arrow_right: return XK_Right;
    case NamedKey::arrow_up: return XK_Up;
    case NamedKey::arrow_down: return XK_Down;
    case NamedKey::home: return XK_Home;
    case NamedKey::end: return XK_End;
    case NamedKey::page_up: return XK_Prior;
    case NamedKey::page_down: return XK_Next;
    case NamedKey::del: return XK_Delete;
    case NamedKey::insert: return XK_Insert;
    case NamedKey::f1: return XK_F1;
    case NamedKey::f2: return XK_F2;
    case NamedKey::f3: return XK_F3;
    case NamedKey::f4: return XK_F4;
    case NamedKey::f5: return XK_F5;
    case NamedKey::f6: return XK_F6;
    case NamedKey::f7: return XK_F7;
    case NamedKey::f8: return XK_F8;
    case NamedKey::f9: return XK_F9;
    case NamedKey::f10: return XK_F10;
    case NamedKey::f11: return XK_F11;
    case NamedKey::f12: return XK_F12;
    }
    return XK_space;
}

// What a held key stands for: a named key or the character it types.
struct KeyId {
    bool named = false;
    std::uint32_t value = 0;
    bool operator==(const KeyId&) const = default;
};

KeyId id_of(NamedKey key) { return {true, static_cast<std::uint32_t>(key)}; }
KeyId id_of(char32_t code_point) { return {false, static_cast<std::uint32_t>(code_point)}; }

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
        if (auto pressed = post_button(button_number(button), Press::down); !pressed) {
            return pressed;
        }
        return post_button(button_number(button), Press::up);
    }

    Result<Ok, InputError> button(PointerButton button, Press press) override {
        return post_button(button_number(button), press);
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
        return click_keysym(id_of(key), named_keysym(key), 0);
    }

    Result<Ok, InputError> key(NamedKey key, Press press) override {
        if (press == Press::up) return release_key(id_of(key));
        return press_key(id_of(key), named_keysym(key), 0);
    }

    Result<Ok, InputError> type_character(char32_t code_point) override {
        if (is_control_character(code_point)) return refused("a control character is no text");
        return click_keysym(id_of(code_point), keysym_for_code_point(code_point),
                            legacy_keysym(code_point));
    }

    Result<Ok, InputError> character_key(char32_t code_point, Press press) override {
        if (is_control_character(code_point)) return refused("a control character is no text");
        if (press == Press::up) return release_key(id_of(code_point));
        return press_key(id_of(code_point), keysym_for_code_point(code_point),
                         legacy_keysym(code_point));
    }

    Result<Ok, InputError> release_all() override {
        bool posted = true;
        for (const unsigned int number : held_buttons_) {
            posted = fake_button(number, false) && posted;
        }
        held_buttons_.clear();
        // Latest first, so that modifiers come up after the keys pressed under them.
        while (!held_keys_.empty()) {
            const HeldKey held = held_keys_.back();
            held_keys_.pop_back();
            posted = post_key(held.keycode, false) && posted;
            posted = post_key(held.shift_keycode, false) && posted;
            if (held.borrowed) spares_->release(connection_->name(), held.keycode, held.level);
        }
        if (!posted) return refused("XTest did not take a release");
        if (auto error = connection_->sync()) return refused("releasing: " + *error);
        return Ok{};
    }

private:
    struct HeldKey {
        KeyId id;
        int keycode = 0;
        int shift_keycode = 0;  // a Shift key pressed for this key, or 0
        bool borrowed = false;  // the keycode is handed back to the spares at the release
        int level = 0;          // of a borrowed keycode
    };

    HeldKey* held(KeyId id) {
        const auto it = std::find_if(held_keys_.begin(), held_keys_.end(),
                                     [id](const HeldKey& k) { return k.id == id; });
        return it == held_keys_.end() ? nullptr : &*it;
    }

    // The Shift key that this source holds down (by name, or for a character), or 0.
    int held_shift_keycode() const {
        for (const HeldKey& k : held_keys_) {
            if (k.shift_keycode != 0) return k.shift_keycode;
            if (k.id == id_of(NamedKey::shift)) return k.keycode;
        }
        return 0;
    }

    Result<Ok, InputError> post_button(unsigned int number, Press press) {
        const auto it = std::find(held_buttons_.begin(), held_buttons_.end(), number);
        // A release of a button that is not held would reach clients as a stray event.
        if (press == Press::up && it == held_buttons_.end()) return Ok{};
        if (press == Press::down && it == held_buttons_.end()) held_buttons_.push_back(number);
        if (!fake_button(number, press == Press::down)) {
            // A refused press may still have gone out: the button stays listed for the guard.
            return refused("XTest did not take the button event");
        }
        if (auto error = connection_->sync()) return refused("button: " + *error);
        if (press == Press::up) std::erase(held_buttons_, number);
        return Ok{};
    }

    Result<Ok, InputError> click_keysym(KeyId id, Keysym keysym, Keysym alternative) {
        if (pacing_ == Pacing::paced) std::this_thread::sleep_for(key_wait);
        if (auto pressed = press_key(id, keysym, alternative); !pressed) return pressed;
        if (pacing_ == Pacing::paced) std::this_thread::sleep_for(key_wait);
        return release_key(id);
    }

    Result<Ok, InputError> press_key(KeyId id, Keysym keysym, Keysym alternative) {
        // A repeated press of a held key (the technician's auto-repeat) posts nothing: the server
        // repeats held keys itself, and a second press of a down key reaches no client.
        if (held(id) != nullptr) return Ok{};
        auto key = spares_->acquire(*connection_, keysym, alternative);
        // The keysym would tell which character was typed: the detail leaves it out.
        if (!key) return refused("no key for the character: " + key.error());
        const int held_shift = held_shift_keycode();
        HeldKey entry{id, key->keycode, held_shift != 0 ? 0 : key->shift_keycode, key->borrowed,
                      key->level};
        // Listed before posting, so that the guard releases whatever may have gone out.
        held_keys_.push_back(entry);

        // A character comes out as itself whatever the modifier state (the server takes the
        // event's modifiers at the press): Caps Lock is unlocked around the press and locked
        // again, and a Shift that the technician holds is lifted around a character of the plain
        // level (their browser sends the shifted character itself when Shift changes it).
        // Other modifiers stay: Control down and "c" is Ctrl+C.
        Display* display = connection_->display();
        const bool unlock = key->caps_locked && !id.named;
        const int lift = !id.named && key->shift_keycode == 0 ? held_shift : 0;
        if (unlock) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
        const bool posted = post_key(lift, false) && post_key(entry.shift_keycode, true) &&
                            post_key(entry.keycode, true) && post_key(lift, true);
        if (unlock) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
        if (!posted) return refused("XTest did not take the key press");
        if (auto error = connection_->sync()) return refused("key press: " + *error);
        return Ok{};
    }

    Result<Ok, InputError> release_key(KeyId id) {
        HeldKey* found = held(id);
        if (found == nullptr) return Ok{};
        const HeldKey entry = *found;
        // Both releases are posted even when one is refused; a refused one leaves the key listed
        // for release_all() and the destructor to post again.
        const bool key_up = post_key(entry.keycode, false);
        const bool shift_up = post_key(entry.shift_keycode, false);
        if (!key_up || !shift_up) return refused("XTest did not take the key release");
        std::erase_if(held_keys_, [id](const HeldKey& k) { return k.id == id; });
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
    std::vector<unsigned int> held_buttons_;  // pressed and not released, in press order
    std::vector<HeldKey> held_keys_;          // pressed and not released, in press order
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
