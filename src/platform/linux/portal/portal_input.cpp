#include "platform/linux/portal/portal_input.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/thread_annotations.h"
#include "platform/linux/portal/portal_sharing.h"

namespace tellura::platform::portal {
namespace {

// The pacing of a key click: a wait before the press and another before the release.
constexpr std::chrono::milliseconds key_wait{20};

// evdev button codes (linux/input-event-codes.h).
constexpr std::int32_t btn_left = 0x110;
constexpr std::int32_t btn_right = 0x111;
constexpr std::int32_t btn_middle = 0x112;

// How many distinct characters beyond ASCII are remembered for the log's once-per-character
// note; later ones go unnoted.
constexpr std::size_t max_noted_characters = 256;

std::int32_t evdev_button(PointerButton button) {
    switch (button) {
    case PointerButton::left: return btn_left;
    case PointerButton::middle: return btn_middle;
    case PointerButton::right: return btn_right;
    }
    return btn_left;
}

std::uint32_t named_keysym(NamedKey key) {
    switch (key) {
    case NamedKey::space: return 0x0020;
    case NamedKey::tab: return 0xff09;
    case NamedKey::enter: return 0xff0d;
    case NamedKey::escape: return 0xff1b;
    case NamedKey::backspace: return 0xff08;
    case NamedKey::shift: return 0xffe1;    // Shift_L
    case NamedKey::control: return 0xffe3;  // Control_L
    case NamedKey::alt: return 0xffe9;      // Alt_L
    case NamedKey::meta: return 0xffeb;     // Super_L
    case NamedKey::arrow_left: return 0xff51;
    case NamedKey::arrow_right: return 0xff53;
    case NamedKey::arrow_up: return 0xff52;
    case NamedKey::arrow_down: return 0xff54;
    case NamedKey::home: return 0xff50;
    case NamedKey::end: return 0xff57;
    case NamedKey::page_up: return 0xff55;
    case NamedKey::page_down: return 0xff56;
    case NamedKey::del: return 0xffff;
    case NamedKey::insert: return 0xff63;
    case NamedKey::f1: return 0xffbe;
    case NamedKey::f2: return 0xffbf;
    case NamedKey::f3: return 0xffc0;
    case NamedKey::f4: return 0xffc1;
    case NamedKey::f5: return 0xffc2;
    case NamedKey::f6: return 0xffc3;
    case NamedKey::f7: return 0xffc4;
    case NamedKey::f8: return 0xffc5;
    case NamedKey::f9: return 0xffc6;
    case NamedKey::f10: return 0xffc7;
    case NamedKey::f11: return 0xffc8;
    case NamedKey::f12: return 0xffc9;
    }
    return 0x0020;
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

// What a held key stands for: a named key or the character it types.
struct KeyId {
    bool named = false;
    std::uint32_t value = 0;
    bool operator==(const KeyId&) const = default;
};

KeyId id_of(NamedKey key) { return {true, static_cast<std::uint32_t>(key)}; }
KeyId id_of(char32_t code_point) { return {false, static_cast<std::uint32_t>(code_point)}; }

class PortalEventSource final : public InputEventSource {
public:
    PortalEventSource(std::shared_ptr<PortalSession> session, PortalStream stream, Pacing pacing,
                      std::stop_token interrupt, std::shared_ptr<NotedCharacters> noted)
        : session_(std::move(session)), owner_(session_->new_input_owner()), stream_(stream),
          pacing_(pacing), interrupt_(std::move(interrupt)), noted_(std::move(noted)) {}

    PortalEventSource(const PortalEventSource&) = delete;
    PortalEventSource& operator=(const PortalEventSource&) = delete;

    // The guard of every press: nothing this source pressed stays down after it. Unlike
    // release_all, what the source queued still goes out first (a command's click whose
    // release is still queued).
    ~PortalEventSource() override {
        for (const std::int32_t code : held_buttons_) {
            (void)post({InputCall::Kind::pointer_button, 0, 0, code, {}, false});
        }
        for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it) {
            (void)post(
                {InputCall::Kind::keysym, 0, 0, static_cast<std::int32_t>(it->keysym), {}, false});
        }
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
        if (auto pressed = post_button(evdev_button(button), Press::down); !pressed) {
            return pressed;
        }
        return post_button(evdev_button(button), Press::up);
    }

    Result<Ok, InputError> button(PointerButton button, Press press) override {
        return post_button(evdev_button(button), press);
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
        return click_keysym(id_of(key), named_keysym(key));
    }

    Result<Ok, InputError> key(NamedKey key, Press press) override {
        if (press == Press::up) return release_key(id_of(key));
        return press_key(id_of(key), named_keysym(key));
    }

    Result<Ok, InputError> type_character(char32_t code_point) override {
        const std::uint32_t keysym = character_keysym(code_point);
        if (keysym == 0) return refused("no keysym types this character");
        return click_keysym(id_of(code_point), keysym);
    }

    Result<Ok, InputError> character_key(char32_t code_point, Press press) override {
        if (press == Press::up) return release_key(id_of(code_point));
        const std::uint32_t keysym = character_keysym(code_point);
        if (keysym == 0) return refused("no keysym types this character");
        return press_key(id_of(code_point), keysym);
    }

    // What this source queued and the desktop has not taken yet is dropped, and the releases
    // go out ahead of anything still queued: input ends now, not after a backlog.
    Result<Ok, InputError> release_all() override {
        held_buttons_.clear();
        held_keys_.clear();
        if (!session_->release_input(owner_)) return closed();
        return Ok{};
    }

private:
    struct HeldKey {
        KeyId id;
        std::uint32_t keysym = 0;  // as pressed, so that the release names the same key
    };

    // The keysym for a character, noting in the log (once per character, never the character
    // itself) that the desktop may drop it: GNOME types a keysym only when a key of its current
    // layout has it, and the portal reports nothing back.
    std::uint32_t character_keysym(char32_t code_point) {
        const std::uint32_t keysym = keysym_for(code_point);
        if (keysym != 0 && code_point > 0x7e && noted_->first_time(code_point)) {
            log::debug("remote input: a character beyond ASCII goes to the desktop by keysym; "
                       "a layout without a key for it drops it without a word");
        }
        return keysym;
    }

    Result<Ok, InputError> post(const InputCall& call) {
        return outcome(session_->post_input(call, owner_, interrupt_));
    }

    Result<Ok, InputError> post_button(std::int32_t code, Press press) {
        const auto it = std::find(held_buttons_.begin(), held_buttons_.end(), code);
        // A release of a button that is not held would reach clients as a stray event.
        if (press == Press::up && it == held_buttons_.end()) return Ok{};
        if (press == Press::down && it != held_buttons_.end()) return Ok{};
        if (auto posted =
                post({InputCall::Kind::pointer_button, 0, 0, code, {}, press == Press::down});
            !posted) {
            return posted;
        }
        if (press == Press::down) {
            held_buttons_.push_back(code);
        } else {
            held_buttons_.erase(it);
        }
        return Ok{};
    }

    Result<Ok, InputError> click_keysym(KeyId id, std::uint32_t keysym) {
        if (pacing_ == Pacing::paced) std::this_thread::sleep_for(key_wait);
        if (auto pressed = press_key(id, keysym); !pressed) return pressed;
        if (pacing_ == Pacing::paced) std::this_thread::sleep_for(key_wait);
        return release_key(id);
    }

    Result<Ok, InputError> press_key(KeyId id, std::uint32_t keysym) {
        // A repeated press of a held key (the technician's auto-repeat) posts nothing: the
        // desktop repeats held keys itself.
        if (held(id) != nullptr) return Ok{};
        if (auto posted = post_keysym(keysym, true); !posted) return posted;
        held_keys_.push_back({id, keysym});
        return Ok{};
    }

    Result<Ok, InputError> release_key(KeyId id) {
        const HeldKey* found = held(id);
        if (found == nullptr) return Ok{};
        const std::uint32_t keysym = found->keysym;
        std::erase_if(held_keys_, [id](const HeldKey& k) { return k.id == id; });
        return post_keysym(keysym, false);
    }

    Result<Ok, InputError> post_keysym(std::uint32_t keysym, bool pressed) {
        return post(
            {InputCall::Kind::keysym, 0, 0, static_cast<std::int32_t>(keysym), {}, pressed});
    }

    const HeldKey* held(KeyId id) const {
        const auto it = std::find_if(held_keys_.begin(), held_keys_.end(),
                                     [id](const HeldKey& k) { return k.id == id; });
        return it == held_keys_.end() ? nullptr : &*it;
    }

    std::shared_ptr<PortalSession> session_;
    const PortalSession::InputOwner owner_;
    const PortalStream stream_;
    const Pacing pacing_;
    const std::stop_token interrupt_;
    std::shared_ptr<NotedCharacters> noted_;
    std::vector<std::int32_t> held_buttons_;  // pressed and not released, in press order
    std::vector<HeldKey> held_keys_;          // pressed and not released, in press order
};

class PortalInputInjector final : public InputInjector {
public:
    explicit PortalInputInjector(std::shared_ptr<PortalSharing> sharing)
        : sharing_(std::move(sharing)) {}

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
            std::move(session), *stream, pacing, std::move(interrupt), noted_));
    }

private:
    const std::shared_ptr<PortalSharing> sharing_;
    std::shared_ptr<NotedCharacters> noted_ = std::make_shared<NotedCharacters>();
};

}  // namespace

std::uint32_t keysym_for(char32_t code_point) {
    if (code_point < 0x20 || (code_point >= 0x7f && code_point < 0xa0)) return 0;
    if (code_point >= 0xd800 && code_point <= 0xdfff) return 0;
    if (code_point > 0x10ffff) return 0;
    if (code_point <= 0xff) return static_cast<std::uint32_t>(code_point);
    return 0x01000000u | static_cast<std::uint32_t>(code_point);
}

std::unique_ptr<InputInjector> make_portal_input_injector(std::shared_ptr<PortalSharing> sharing) {
    return std::make_unique<PortalInputInjector>(std::move(sharing));
}

}  // namespace tellura::platform::portal
