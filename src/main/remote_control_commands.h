// `inject_input`: replays one technician ControlEvent as local input.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "main/control_event.h"
#include "main/dispatcher.h"
#include "platform/input.h"

namespace tellura {

namespace remote_control_messages {
inline constexpr const char* no_access =
    "Your desktop does not allow Tellura to control the pointer and keyboard.";
inline constexpr const char* pointer_blocked =
    "Remote pointer movement was blocked by the operating system.";
inline constexpr const char* click_blocked =
    "Remote mouse click was blocked by the operating system.";
inline constexpr const char* key_blocked = "Remote key press was blocked by the operating system.";
}  // namespace remote_control_messages

struct PointerPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// Clamps the fractions to [0, 1], scales by the extent and truncates toward zero. Never
// overflows: the products stay within 0..4294967295 and saturate at the int32 maximum.
PointerPoint pointer_point(const ControlEvent::Pointer& pointer);

// "right" and "middle" (compared exactly) name those buttons; every other text the left one.
platform::PointerButton pointer_button(std::string_view button);

// What a key text asks for: a named key, one character, or nothing (ignored).
struct NoKey {};
using KeyStroke = std::variant<NoKey, platform::NamedKey, char32_t>;
// Precondition: `key` is valid UTF-8 (every JSON string is).
KeyStroke key_stroke(std::string_view key);

// Carries out `event` through a source opened for this call. Returns JSON null, or one of the
// customer sentences above.
CommandResult inject_input(const ControlEvent& event, platform::InputInjector& injector);

// The `inject_input` command over `injector`, which the command keeps alive.
Command inject_input_command(std::shared_ptr<platform::InputInjector> injector);

}  // namespace tellura
