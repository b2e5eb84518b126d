#include "platform/linux/portal/portal_input.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "common/log.h"
#include "platform/linux/portal/portal_sharing.h"

namespace tellura::platform::portal {
namespace {

// The pacing of a key click: a wait before the press and another before the release.
constexpr std::chrono::milliseconds key_wait{20};

// evdev button codes (linux/input-event-codes.h).
constexpr std::int32_t btn_left = 0x110;
constexpr std::int32_t btn_right = 0x111;
constexpr std::int32_t btn_middle = 0x112;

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
    }
    return 0;
}

Failure<InputError> closed() {
    return fail(InputError{InputErrorKind::unavailable, "the portal session has ended"});
}

class PortalEventSource final : public InputEventSource {
public:
    explicit PortalEventSource(std::shared_ptr<PortalSession> session, PortalStream stream)
        : session_(std::move(session)), stream_(stream) {}

    Result<Ok, InputError> move_pointer(std::int32_t x, std::int32_t y) override {
        // Positions beyond the stream end at its edge, as on a screen.
        const auto right = static_cast<std::int32_t>(stream_.width) - 1;
        const auto bottom = static_cast<std::int32_t>(stream_.height) - 1;
        if (!session_->pointer_position(std::clamp(x, 0, right), std::clamp(y, 0, bottom))) {
            return closed();
        }
        return Ok{};
    }

    Result<Ok, InputError> click(PointerButton button) override {
        const std::int32_t code = evdev_button(button);
        if (!session_->pointer_button(code, true) || !session_->pointer_button(code, false)) {
            return closed();
        }
        return Ok{};
    }

    Result<Ok, InputError> click_key(NamedKey key) override { return press(named_keysym(key)); }

    Result<Ok, InputError> type_character(char32_t code_point) override {
        const std::uint32_t keysym = keysym_for(code_point);
        if (keysym == 0) {
            return fail(InputError{InputErrorKind::refused, "no keysym types this character"});
        }
        if (code_point > 0x7e) {
            // The desktop types it only if its current layout has the key; nothing says whether.
            log::debug("remote input: a character beyond ASCII goes to the desktop by keysym; a "
                       "layout without its key drops it");
        }
        return press(keysym);
    }

private:
    Result<Ok, InputError> press(std::uint32_t keysym) {
        std::this_thread::sleep_for(key_wait);
        if (!session_->keysym(keysym, true)) return closed();
        std::this_thread::sleep_for(key_wait);
        if (!session_->keysym(keysym, false)) return closed();
        return Ok{};
    }

    std::shared_ptr<PortalSession> session_;
    PortalStream stream_;
};

class PortalInputInjector final : public InputInjector {
public:
    Result<std::unique_ptr<InputEventSource>, InputError> open_event_source() override {
        auto session = PortalSharing::instance().current();
        if (!session || !session->is_open()) {
            return fail(
                InputError{InputErrorKind::unavailable, "no portal session shares the screen"});
        }
        // Granted already: a running stream's session has its answer.
        auto stream = session->await_ready(std::stop_token{});
        if (!stream) return fail(InputError{InputErrorKind::unavailable, stream.error().detail});
        return std::unique_ptr<InputEventSource>(
            std::make_unique<PortalEventSource>(std::move(session), *stream));
    }
};

}  // namespace

std::uint32_t keysym_for(char32_t code_point) {
    if (code_point < 0x20 || (code_point >= 0x7f && code_point < 0xa0)) return 0;
    if (code_point >= 0xd800 && code_point <= 0xdfff) return 0;
    if (code_point > 0x10ffff) return 0;
    if (code_point <= 0xff) return static_cast<std::uint32_t>(code_point);
    return 0x01000000u | static_cast<std::uint32_t>(code_point);
}

std::unique_ptr<InputInjector> make_portal_input_injector() {
    return std::make_unique<PortalInputInjector>();
}

}  // namespace tellura::platform::portal
