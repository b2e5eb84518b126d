// Input injection contract: synthesised pointer moves, button clicks and key clicks, posted as if
// they came from the local devices. One event source per command; nothing is held between them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

namespace tellura::platform {

enum class PointerButton { left, middle, right };

// Keys that are pressed by name rather than by the character they type.
enum class NamedKey { space, tab, enter, escape, backspace };

enum class InputErrorKind {
    unavailable,  // no event source: no display server, no permission, no synthesis facility
    refused,      // the source exists but the event could not be created or was rejected
};

struct InputError {
    InputErrorKind kind = InputErrorKind::refused;
    std::string detail;  // for the developer only
};

// Posts events for one command. Each call returns once its events are posted (not necessarily
// delivered). Used by one thread; released at the end of the command.
class InputEventSource {
public:
    virtual ~InputEventSource() = default;

    // Moves the pointer to (x, y), in points from the top-left corner of the main display;
    // positions beyond the screen end at its edge.
    virtual Result<Ok, InputError> move_pointer(std::int32_t x, std::int32_t y) = 0;

    // Presses and releases `button` at the pointer's current position.
    virtual Result<Ok, InputError> click(PointerButton button) = 0;

    // Presses and releases a key, waiting 20 ms before the press and 20 ms before the release.
    virtual Result<Ok, InputError> click_key(NamedKey key) = 0;

    // Types one Unicode scalar value with the key (and shift level) that produces it on the
    // current layout, or by a temporary key when the layout has none. Same pacing as click_key.
    virtual Result<Ok, InputError> type_character(char32_t code_point) = 0;
};

// The synthesis facility. Thread-safe; outlives the sources it opens.
class InputInjector {
public:
    virtual ~InputInjector() = default;

    // A fresh event source; fails with `unavailable` when input cannot be synthesised.
    virtual Result<std::unique_ptr<InputEventSource>, InputError> open_event_source() = 0;
};

// The backend that this build was configured with, for the desktop session of this process.
std::unique_ptr<InputInjector> make_input_injector();

}  // namespace tellura::platform
