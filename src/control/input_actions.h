// How a technician's ControlEvent becomes local input: where a pointer position lands, which
// button or key a text names, and carrying one event out through an InputEventSource.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "control/control_event.h"
#include "platform/input.h"

namespace tellura {

struct PointerPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// Clamps the fractions to [0, 1], scales by the extent and truncates toward zero, ending at the
// last pixel (extent - 1). Never overflows: the products stay within 0..4294967295 and saturate
// at the int32 maximum.
PointerPoint pointer_point(const ControlEvent::Pointer& pointer);

// The same within `area`: its origin plus the scaled fractions of its extent, never beyond its
// last pixel, saturating at the int32 range.
PointerPoint pointer_point(const platform::ScreenRect& area, double x, double y);

// "right" and "middle" (compared exactly) name those buttons; every other text the left one.
platform::PointerButton pointer_button(std::string_view button);

// What a key text asks for: a named key, one character, or nothing (ignored).
struct NoKey {};
using KeyStroke = std::variant<NoKey, platform::NamedKey, char32_t>;
// Precondition: `key` is valid UTF-8 (every JSON string is).
KeyStroke key_stroke(std::string_view key);

// The most wheel notches one event turns on each axis; larger values are cut to it, so that one
// event cannot post an endless stream of clicks.
inline constexpr std::int32_t max_wheel_notches = 100;

// Which part of the input an event needed when it failed.
enum class InputKind { pointer, button, key };

struct ApplyError {
    InputKind kind = InputKind::pointer;
    platform::InputError cause;  // never holds the key or character
};

// Carries out `event` through `source`. A pointer position lands in `pointer_area` (the event's
// own width and height are the caller's to use). A text is typed character by character and
// ends early, without error, when `stop` is requested. Key texts that name nothing post nothing.
// Precondition: the strings of `event` are valid UTF-8.
Result<Ok, ApplyError> apply_control_event(const ControlEvent& event,
                                           platform::InputEventSource& source,
                                           const platform::ScreenRect& pointer_area,
                                           std::stop_token stop = {});

}  // namespace tellura
