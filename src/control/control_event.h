// A technician's input event, as the page hands it to `inject_input` and as the stream's control
// channel carries it, and its strict JSON reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/result.h"
#include "json/strict_json.h"

namespace tellura {

struct ControlEvent {
    // The press or the release alone.
    enum class Action { down, up };

    // An absolute pointer position as fractions of an extent given in screen points.
    struct Pointer {
        double x = 0;
        double y = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    // A press and a release of a button named by any text (see pointer_button()).
    struct Click {
        std::string button;
    };
    // A key text as KeyboardEvent.key gives it; without an action, a press and a release.
    struct Key {
        std::string key;
        std::optional<Action> action;
    };
    enum class ButtonName { left, middle, right };
    struct Button {
        ButtonName button = ButtonName::left;
        Action action = Action::down;
    };
    // Whole wheel notches: positive `dy` scrolls down, positive `dx` right.
    struct Wheel {
        std::int32_t dx = 0;
        std::int32_t dy = 0;
    };
    // Characters to type, in order.
    struct Text {
        std::string text;
    };

    std::variant<Pointer, Click, Key, Button, Wheel, Text> action;
};

// Reads the tagged object form ({"type":"pointer",...}) or the positional array form
// (["pointer", x, y, width, height]). The error names the expected shape and what was wrong;
// it never repeats a `key`, `button` or `text` text.
Result<ControlEvent, std::string> read_control_event(const json::Value& value);

}  // namespace tellura
