#include "platform/linux/portal/portal_input.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <linux/input-event-codes.h>

#include "common/log.h"
#include "common/thread_annotations.h"
#include "platform/held_input.h"
#include "platform/linux/keysyms/keysyms.h"
#include "platform/linux/portal/portal_sharing.h"

namespace tellura::platform::portal {
namespace {

// The pacing of a key click: a wait before the press and another before the release.
constexpr std::chrono::milliseconds key_wait{20};

// How many distinct characters beyond ASCII are remembered for the log's once-per-character
// note; later ones go unnoted.
constexpr std::size_t max_noted_characters = 256;

std::int32_t evdev_button(PointerButton button) {
    switch (button) {
    case PointerButton::left: return BTN_LEFT;
    case PointerButton::middle: return BTN_MIDDLE;
    case PointerButton::right: return BTN_RIGHT;
    }
    return BTN_LEFT;
}

Failure<InputError> closed() {
    return fail(InputError{InputErrorKind::unavailable, "the portal session has ended"});
}

Result<Ok, InputError> outcome(InputPosted posted) {
    switch (posted) {
    case InputPosted::queued: return Ok{};
    case InputPosted::ended: return closed();
    case InputPosted::interrupted:
        return fail(InputError{InputErrorKind::refused, "stopped while the desktop was behind"});
    case InputPosted::no_room:
        return fail(InputError{InputErrorKind::refused,
                               "the desktop took no input while the backlog was full"});
    }
    return closed();
}

Failure<InputError> refused(std::string detail) {
    return fail(InputError{InputErrorKind::refused, std::move(detail)});
}

// The characters beyond ASCII that were typed through this injector, so that the log notes each
// one once. Shared by the injector's sources.
class NotedCharacters {
public:
    // True the first time `code_point` comes (while there is room to remember it).
    bool first_time(char32_t code_point) {
        MutexLock lock(mutex_);
        if (seen_.size() >= max_noted_characters) return false;
        return seen_.insert(code_point).second;
    }

private:
    Mutex mutex_;
    std::set<char32_t> seen_ TELLURA_GUARDED_BY(mutex_);
};

class PortalEventSource final : public InputEventSource {
public:
    PortalEventSource(std::shared_ptr<PortalSession> session, PortalStream stream, Pacing pacing,
                      std::stop_token interrupt, std::shared_ptr<NotedCharacters> noted,
                      KeyboardLeds leds)
        : session_(std::move(session)), owner_(session_->new_input_owner()), stream_(stream),
          pacing_(pacing), interrupt_(std::move(interrupt)), noted_(std::move(noted)),
          leds_(std::move(leds)) {}

    PortalEventSource(const PortalEventSource&) = delete;
    PortalEventSource& operator=(const PortalEventSource&) = delete;

    // The guard of every press: nothing this source pressed stays down after it. Unlike
    // release_all, what the source queued still goes out first (a command's click whose
    // release is still queued).
    ~PortalEventSource() override {
        for (const PointerButton button : held_.let_go_of_buttons()) {
            (void)post({InputCall::Kind::pointer_button, 0, 0, evdev_button(button), {}, false});
        }
        while (const auto key = held_.let_go_of_latest_key())
            (void)post_keysym(key->pressed, false);
    }

    // The stream shows the monitor at its position on the desktop: screen points become the
    // stream's pixels, and positions beyond it end at its edge, as on a screen.
    Result<Ok, InputError> move_pointer(std::int32_t x, std::int32_t y) override {
        const std::int64_t right = std::int64_t{stream_.width} - 1;
        const std::int64_t bottom = std::int64_t{stream_.height} - 1;
        const std::int64_t in_x = std::clamp<std::int64_t>(std::int64_t{x} - stream_.x, 0, right);
        const std::int64_t in_y = std::clamp<std::int64_t>(std::int64_t{y} - stream_.y, 0, bottom);
        return post({InputCall::Kind::pointer_position, static_cast<double>(in_x),
                     static_cast<double>(in_y)});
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
        // The desktop turns each step into one notch of its own. Vertical steps go down when
        // positive; GNOME (mutter 43, measured) scrolls left for positive horizontal steps, so
        // those go with the sign turned.
        if (dy != 0) {
            if (auto posted = post({InputCall::Kind::scroll, 0, 0, dy, ScrollAxis::vertical});
                !posted) {
                return posted;
            }
        }
        if (dx != 0) return post({InputCall::Kind::scroll, 0, 0, -dx, ScrollAxis::horizontal});
        return Ok{};
    }

    Result<Ok, InputError> click_key(NamedKey key) override {
        return click_keysym(HeldKeyId::named(key), keysyms::named_keysym(key));
    }

    Result<Ok, InputError> key(NamedKey key, Press press) override {
        if (press == Press::up) return release_key(HeldKeyId::named(key));
        return press_key(HeldKeyId::named(key), keysyms::named_keysym(key));
    }

    Result<Ok, InputError> type_character(char32_t code_point) override {
        const std::uint32_t keysym = character_keysym(code_point);
        if (keysym == 0) return refused("no keysym types this character");
        return click_keysym(HeldKeyId::character(code_point), under_caps_lock(keysym));
    }

    Result<Ok, InputError> character_key(char32_t code_point, Press press) override {
        if (press == Press::up) return release_key(HeldKeyId::character(code_point));
        const std::uint32_t keysym = character_keysym(code_point);
        if (keysym == 0) return refused("no keysym types this character");
        const HeldKeyId id = HeldKeyId::character(code_point);
        if (held_.holds(id)) return Ok{};  // a repeat: press_key posts nothing
        return press_key(id, under_caps_lock(keysym));
    }

    // What this source queued and the desktop has not taken yet is dropped, and the releases
    // go out ahead of anything still queued: input ends now, not after a backlog.
    Result<Ok, InputError> release_all() override {
        held_.forget();
        if (!session_->release_input(owner_)) return closed();
        return Ok{};
    }

private:
    // The keysym for a character, noting in the log (once per character, never the character
    // itself) that the desktop may drop it: GNOME types a keysym only when a key of its current
    // layout has it, and the portal reports nothing back.
    std::uint32_t character_keysym(char32_t code_point) {
        const std::uint32_t keysym = keysyms::character_keysyms(code_point).keysym;
        if (keysym != 0 && code_point > 0x7e && noted_->first_time(code_point)) {
            log::debug("remote input: a character beyond ASCII goes to the desktop by keysym; "
                       "a layout without a key for it drops it without a word");
        }
        return keysym;
    }

    // The keysym that types `keysym`'s character on the desktop as its Caps Lock stands. GNOME
    // puts a keysym on its key's level (Shift for the second) and Lock then turns a letter's
    // case, so with the lock on the other case goes instead: Shift with Lock types the first
    // level. Only a character alone: under a modifier the technician holds, the other case
    // would add a Shift that the shortcut does not have (Ctrl+Shift+C for Ctrl+C), and a held
    // Shift with Lock gives the first level for either case.
    std::uint32_t under_caps_lock(std::uint32_t keysym) const {
        for (const NamedKey modifier :
             {NamedKey::shift, NamedKey::control, NamedKey::alt, NamedKey::meta}) {
            if (held_.holds(HeldKeyId::named(modifier))) return keysym;
        }
        const std::uint32_t other = keysyms::other_case(keysym);
        if (other == 0) return keysym;
        // Read at each character: the customer may switch the lock between two of them.
        return leds_.caps_lock() == LockState::on ? other : keysym;
    }

    Result<Ok, InputError> post(const InputCall& call) {
        return outcome(session_->post_input(call, owner_, interrupt_));
    }

    Result<Ok, InputError> post_button(PointerButton button, Press press) {
        // A release of a button that is not held would reach clients as a stray event, and a
        // second press of a held one reaches none.
        if ((press == Press::up) != held_.holds(button)) return Ok{};
        if (auto posted = post({InputCall::Kind::pointer_button,
                                0,
                                0,
                                evdev_button(button),
                                {},
                                press == Press::down});
            !posted) {
            return posted;
        }
        if (press == Press::down) {
            held_.hold(button);
        } else {
            held_.let_go(button);
        }
        return Ok{};
    }

    Result<Ok, InputError> click_keysym(HeldKeyId id, std::uint32_t keysym) {
        if (pacing_ == Pacing::paced) std::this_thread::sleep_for(key_wait);
        if (auto pressed = press_key(id, keysym); !pressed) return pressed;
        if (pacing_ == Pacing::paced) std::this_thread::sleep_for(key_wait);
        return release_key(id);
    }

    Result<Ok, InputError> press_key(HeldKeyId id, std::uint32_t keysym) {
        // A repeated press of a held key (the technician's auto-repeat) posts nothing: the
        // desktop repeats held keys itself.
        if (held_.holds(id)) return Ok{};
        if (auto posted = post_keysym(keysym, true); !posted) return posted;
        held_.hold(id, keysym);
        return Ok{};
    }

    Result<Ok, InputError> release_key(HeldKeyId id) {
        const auto keysym = held_.let_go(id);
        if (!keysym) return Ok{};
        return post_keysym(*keysym, false);
    }

    Result<Ok, InputError> post_keysym(std::uint32_t keysym, bool pressed) {
        return post(
            {InputCall::Kind::keysym, 0, 0, static_cast<std::int32_t>(keysym), {}, pressed});
    }

    std::shared_ptr<PortalSession> session_;
    const PortalSession::InputOwner owner_;
    const PortalStream stream_;
    const Pacing pacing_;
    const std::stop_token interrupt_;
    std::shared_ptr<NotedCharacters> noted_;
    const KeyboardLeds leds_;
    // Pressed and not released; a key with the keysym it was pressed as, so that the release
    // names the same key.
    HeldInput<std::uint32_t> held_;
};

class PortalInputInjector final : public InputInjector {
public:
    PortalInputInjector(std::shared_ptr<PortalSharing> sharing, KeyboardLeds leds)
        : sharing_(std::move(sharing)), leds_(std::move(leds)) {}

    Result<std::unique_ptr<InputEventSource>, InputError> open_event_source(
        Pacing pacing, std::stop_token interrupt) override {
        auto session = sharing_->current();
        if (!session || !session->is_open()) {
            return fail(
                InputError{InputErrorKind::unavailable, "no portal session shares the screen"});
        }
        // Granted already: a running stream's session has its answer.
        auto stream = session->await_ready(std::stop_token{});
        if (!stream) return fail(InputError{InputErrorKind::unavailable, stream.error().detail});
        return std::unique_ptr<InputEventSource>(std::make_unique<PortalEventSource>(
            std::move(session), *stream, pacing, std::move(interrupt), noted_, leds_));
    }

private:
    const std::shared_ptr<PortalSharing> sharing_;
    const KeyboardLeds leds_;
    std::shared_ptr<NotedCharacters> noted_ = std::make_shared<NotedCharacters>();
};

}  // namespace

std::unique_ptr<InputInjector> make_portal_input_injector(std::shared_ptr<PortalSharing> sharing,
                                                          KeyboardLeds leds) {
    return std::make_unique<PortalInputInjector>(std::move(sharing), std::move(leds));
}

}  // namespace tellura::platform::portal
