// A technician's input event as the page hands it to `inject_input`, and its strict JSON reader.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/result.h"
#include "json/strict_json.h"

namespace tellura {

struct ControlEvent {
    // An absolute pointer position as fractions of an extent given in screen points.
    struct Pointer {
        double x = 0;
        double y = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    struct Click {
        std::string button;
    };
    struct Key {
        std::string key;
    };

    std::variant<Pointer, Click, Key> action;
};

// Reads the tagged object form ({"type":"pointer",...}) or the positional array form
// (["pointer", x, y, width, height]). The error names the expected shape and what was wrong;
// it never repeats a `key` or `button` text.
Result<ControlEvent, std::string> read_control_event(const json::Value& value);

}  // namespace tellura
