/*
 * Turns one control event into calls on an InputEventSource. apply_control_event finds which
 * alternative the event holds, converts its values (fractions to pixels, names to buttons or keys,
 * texts to code points), makes the source call and labels a failure with the kind of input. Key
 * events and texts share one UTF-8 decoder: a key must be exactly one sequence, while a text is
 * consumed one sequence after another. No state is kept between events, so a press and its release
 * are simply two events.
 */
#include "control/input_actions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace tellura {
namespace {

using platform::NamedKey;

// A fraction of 1 gives the extent itself, one past the last pixel, so pointer_point has to cut
// the result. Halves are dropped, not rounded: 0.5 of 1919 is 959.5 and becomes 959.
std::int64_t scale(double fraction, std::uint32_t extent) {
    // NaN cannot come from JSON, but it must not reach the conversion below either.
    const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    // A double holds every 32-bit extent exactly, and the clamped product fits easily in 64 bits,
    // so this conversion is always defined.
    return static_cast<std::int64_t>(std::trunc(clamped * static_cast<double>(extent)));
}

// Takes 64 bits so that the caller can add origin and offset before the range is cut: 3000000000
// becomes 2147483647 instead of wrapping to a negative position.
std::int32_t saturate(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;  // 0: not a valid sequence
};

// Decodes the UTF-8 sequence that starts `text`.
Decoded decode_first(std::string_view text) {
    // text[0] below needs at least one byte.
    if (text.empty()) return {};
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t value = 0;
    // The high bits of the lead byte give the length, and its remaining low bits start the value.
    // 0xC3 matches the two-byte pattern, so the length is 2 and the value starts as 3.
    if (lead < 0x80) {
        length = 1;
        value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
        return {};
    }
    // Checked before the loop, which would otherwise read past the end of a sequence that was cut
    // short.
    if (text.size() < length) return {};
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return {};
        // Each continuation byte adds six bits. For C3 A9 the value 3 becomes 192, and the 41 from
        // A9 makes it 233, which is U+00E9.
        value = (value << 6) | (next & 0x3F);
    }
    return {value, length};
}

// Decodes `text` if it is exactly one UTF-8 encoded scalar value.
std::optional<char32_t> single_code_point(std::string_view text) {
    const Decoded first = decode_first(text);
    // Comparing with the whole size refuses trailing bytes: "ab" decodes its first letter with
    // length 1, but its size is 2.
    if (first.length == 0 || first.length != text.size()) return std::nullopt;
    return first.code_point;
}

struct KeyName {
    std::string_view text;
    NamedKey key;
};

// KeyboardEvent.key texts of the keys that are pressed by name.
constexpr KeyName key_names[] = {
    {" ", NamedKey::space},
    {"Tab", NamedKey::tab},
    {"Enter", NamedKey::enter},
    {"Escape", NamedKey::escape},
    {"Backspace", NamedKey::backspace},
    {"Shift", NamedKey::shift},
    {"Control", NamedKey::control},
    {"Alt", NamedKey::alt},
    {"Meta", NamedKey::meta},
    {"ArrowLeft", NamedKey::arrow_left},
    {"ArrowRight", NamedKey::arrow_right},
    {"ArrowUp", NamedKey::arrow_up},
    {"ArrowDown", NamedKey::arrow_down},
    {"Home", NamedKey::home},
    {"End", NamedKey::end},
    {"PageUp", NamedKey::page_up},
    {"PageDown", NamedKey::page_down},
    {"Delete", NamedKey::del},
    {"Insert", NamedKey::insert},
    {"F1", NamedKey::f1},
    {"F2", NamedKey::f2},
    {"F3", NamedKey::f3},
    {"F4", NamedKey::f4},
    {"F5", NamedKey::f5},
    {"F6", NamedKey::f6},
    {"F7", NamedKey::f7},
    {"F8", NamedKey::f8},
    {"F9", NamedKey::f9},
    {"F10", NamedKey::f10},
    {"F11", NamedKey::f11},
    {"F12", NamedKey::f12},
};

platform::Press press_of(ControlEvent::Action action) {
    return action == ControlEvent::Action::down ? platform::Press::down : platform::Press::up;
}

platform::PointerButton button_of(ControlEvent::ButtonName name) {
    switch (name) {
    case ControlEvent::ButtonName::left: return platform::PointerButton::left;
    case ControlEvent::ButtonName::middle: return platform::PointerButton::middle;
    case ControlEvent::ButtonName::right: return platform::PointerButton::right;
    }
    // Reached only when the value is none of the three enumerators above.
    return platform::PointerButton::left;
}

// The source's error does not carry the kind of input, so each caller supplies it here. The cause
// is moved out of the result, which is not used afterwards.
Result<Ok, ApplyError> as_apply(InputKind kind, Result<Ok, platform::InputError> done) {
    if (done) return Ok{};
    return fail(ApplyError{kind, std::move(done).error()});
}

Result<Ok, platform::InputError> apply_key(const ControlEvent::Key& key,
                                           platform::InputEventSource& source) {
    // An event with an action becomes one half of a press, down or up; without one it goes to the
    // call that does the whole stroke.
    const KeyStroke stroke = key_stroke(key.key);
    if (const auto* named = std::get_if<NamedKey>(&stroke)) {
        if (key.action) return source.key(*named, press_of(*key.action));
        return source.click_key(*named);
    }
    if (const auto* code_point = std::get_if<char32_t>(&stroke)) {
        if (key.action) return source.character_key(*code_point, press_of(*key.action));
        return source.type_character(*code_point);
    }
    // Any other text asks for nothing.
    return Ok{};
}

// Line breaks and tabs in a text are the keys that make them; "\r\n" is one line break.
Result<Ok, platform::InputError> type_text(std::string_view text,
                                           platform::InputEventSource& source,
                                           const std::stop_token& stop) {
    // The stop is looked at once per character, before decoding, so a character under way is
    // finished and those already typed stay.
    while (!text.empty() && !stop.stop_requested()) {
        const Decoded next = decode_first(text);
        // Nothing is checked in advance, so the characters before the bad byte have been typed by
        // now. Returning also keeps the loop finite, since a length of 0 would never shorten the
        // text.
        if (next.length == 0) {
            return fail(platform::InputError{platform::InputErrorKind::refused,
                                             "the text is not valid UTF-8"});
        }
        // Removed before the character is acted on, so that text.front() below is the one after
        // it.
        text.remove_prefix(next.length);
        Result<Ok, platform::InputError> done = Ok{};
        if (next.code_point == U'\r' || next.code_point == U'\n') {
            // "\r\n" presses Enter once, while "\n\r" presses it twice because only a "\n" after a
            // "\r" is swallowed.
            if (next.code_point == U'\r' && !text.empty() && text.front() == '\n') {
                text.remove_prefix(1);
            }
            done = source.click_key(NamedKey::enter);
        } else if (next.code_point == U'\t') {
            done = source.click_key(NamedKey::tab);
        } else {
            done = source.type_character(next.code_point);
        }
        // The first failure ends the text, and the rest is not typed.
        if (!done) return done;
    }
    return Ok{};
}

}  // namespace

PointerPoint pointer_point(const ControlEvent::Pointer& pointer) {
    // With the origin at 0, 0 the result is relative to the event's own picture, not to a monitor
    // on the screen.
    return pointer_point({0, 0, pointer.width, pointer.height}, pointer.x, pointer.y);
}

PointerPoint pointer_point(const platform::ScreenRect& area, double x, double y) {
    // A fraction of 1 is the far edge of the picture, whose pixel is the area's last one: one
    // more would be the first pixel of the monitor beside it.
    const auto last = [](std::uint32_t extent) {
        // Without the zero case an empty area would give -1 and put the pointer before the origin.
        return extent == 0 ? 0 : std::int64_t{extent} - 1;
    };
    // The cut comes before the origin is added. For an area at x 1920 that is 1920 wide, a
    // fraction of 1 scales to 1920, is cut to 1919 and lands on 3839.
    return {saturate(area.x + std::min(scale(x, area.width), last(area.width))),
            saturate(area.y + std::min(scale(y, area.height), last(area.height)))};
}

platform::PointerButton pointer_button(std::string_view button) {
    if (button == "right") return platform::PointerButton::right;
    if (button == "middle") return platform::PointerButton::middle;
    return platform::PointerButton::left;
}

KeyStroke key_stroke(std::string_view key) {
    // The table comes before the decoder, so a single space is the named space key and not the
    // character U+0020.
    for (const KeyName& name : key_names) {
        if (key == name.text) return name.key;
    }
    if (auto code_point = single_code_point(key)) return *code_point;
    return NoKey{};
}

// Only the text branch uses `stop`; each other branch makes at most one source call, which is not
// interrupted here.
Result<Ok, ApplyError> apply_control_event(const ControlEvent& event,
                                           platform::InputEventSource& source,
                                           const platform::ScreenRect& pointer_area,
                                           std::stop_token stop) {
    if (const auto* pointer = std::get_if<ControlEvent::Pointer>(&event.action)) {
        const PointerPoint point = pointer_point(pointer_area, pointer->x, pointer->y);
        return as_apply(InputKind::pointer, source.move_pointer(point.x, point.y));
    }
    if (const auto* click = std::get_if<ControlEvent::Click>(&event.action)) {
        return as_apply(InputKind::button, source.click(pointer_button(click->button)));
    }
    if (const auto* button = std::get_if<ControlEvent::Button>(&event.action)) {
        return as_apply(InputKind::button,
                        source.button(button_of(button->button), press_of(button->action)));
    }
    if (const auto* wheel = std::get_if<ControlEvent::Wheel>(&event.action)) {
        const auto bound = [](std::int32_t n) {
            // Both directions are cut: -500 becomes -100.
            return std::clamp(n, -max_wheel_notches, max_wheel_notches);
        };
        return as_apply(InputKind::button, source.wheel(bound(wheel->dx), bound(wheel->dy)));
    }
    if (const auto* key = std::get_if<ControlEvent::Key>(&event.action)) {
        return as_apply(InputKind::key, apply_key(*key, source));
    }
    // What is left must be a text. std::get throws std::bad_variant_access for anything else, so a
    // new alternative of the event needs its own branch above.
    return as_apply(InputKind::key,
                    type_text(std::get<ControlEvent::Text>(event.action).text, source, stop));
}

}  // namespace tellura
