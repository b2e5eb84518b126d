// Input injection contract: synthesised pointer moves, button and wheel events and key events,
// posted as if they came from the local devices. An event source belongs to one user (a command,
// or a stream's input thread); whatever it holds pressed is released when it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "platform/local_input.h"

namespace tellura::platform {

// A rectangle of the screen in points: its top-left corner and its extent.
struct ScreenRect {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

enum class PointerButton { left, middle, right };

// Keys that are pressed by name rather than by the character they type.
enum class NamedKey {
    space,
    tab,
    enter,
    escape,
    backspace,
    shift,
    control,
    alt,
    meta,
    arrow_left,
    arrow_right,
    arrow_up,
    arrow_down,
    home,
    end,
    page_up,
    page_down,
    del,
    insert,
    f1,
    f2,
    f3,
    f4,
    f5,
    f6,
    f7,
    f8,
    f9,
    f10,
    f11,
    f12,
};

// One half of a click: the press or the release alone.
enum class Press { down, up };

// Whether key clicks wait 20 ms before the press and before the release. Paced suits input that
// comes one command at a time; a stream's input thread needs none.
enum class Pacing { paced, unpaced };

enum class InputErrorKind {
    unavailable,  // no event source: no display server, no permission, no synthesis facility
    refused,      // the source exists but the event could not be created or was rejected
};

struct InputError {
    InputErrorKind kind = InputErrorKind::refused;
    std::string detail;  // for the developer only; never the key or character itself
};

// Posts events. Each call returns once its events are posted (not necessarily delivered). Used
// by one thread. Destroying it releases whatever it still holds pressed.
class InputEventSource {
public:
    virtual ~InputEventSource() = default;

    // Moves the pointer to (x, y), in points from the top-left corner of the screen; positions
    // beyond the screen end at its edge.
    virtual Result<Ok, InputError> move_pointer(std::int32_t x, std::int32_t y) = 0;

    // Presses and releases `button` at the pointer's current position.
    virtual Result<Ok, InputError> click(PointerButton button) = 0;

    // Presses or releases `button` alone; a press is held until its release or release_all().
    virtual Result<Ok, InputError> button(PointerButton button, Press press) = 0;

    // Turns the wheel by whole notches: positive `dy` scrolls down, positive `dx` right.
    virtual Result<Ok, InputError> wheel(std::int32_t dx, std::int32_t dy) = 0;

    // Presses and releases a key (with the source's pacing).
    virtual Result<Ok, InputError> click_key(NamedKey key) = 0;

    // Presses or releases a key alone. Releasing a key that this source does not hold does
    // nothing.
    virtual Result<Ok, InputError> key(NamedKey key, Press press) = 0;

    // Types one Unicode scalar value with the key (and shift level) that produces it on the
    // current layout, or by a temporary key when the layout has none, whatever the state of
    // Caps Lock; modifiers held through key() stay in effect, but Shift only where the character
    // needs it. Control characters are refused.
    // Same pacing as click_key.
    virtual Result<Ok, InputError> type_character(char32_t code_point) = 0;

    // Presses or releases the key that types `code_point` alone (see type_character). The key
    // stays assigned to the character until its release.
    virtual Result<Ok, InputError> character_key(char32_t code_point, Press press) = 0;

    // Releases every button and key this source holds pressed. Tries each of them even when one
    // fails; the error names the first failure. Where events wait for the desktop to take them,
    // this source's waiting events are dropped and the releases go ahead of everything queued.
    virtual Result<Ok, InputError> release_all() = 0;
};

// The synthesis facility. Thread-safe; outlives the sources it opens.
class InputInjector {
public:
    virtual ~InputInjector() = default;

    // A fresh event source; fails with `unavailable` when input cannot be synthesised. Where
    // the desktop takes events slower than they come, a call of the source waits for room, and
    // that wait ends (the call fails) once `interrupt` is requested.
    virtual Result<std::unique_ptr<InputEventSource>, InputError> open_event_source(
        Pacing pacing, std::stop_token interrupt) = 0;

    // A watcher of the customer's own mouse and keyboard, which tells them apart from what this
    // injector's sources post; fails with `unavailable` where the desktop offers no such view.
    virtual Result<std::unique_ptr<LocalInputWatcher>, InputError> watch_local_input() {
        return fail(InputError{InputErrorKind::unavailable, "local input cannot be watched here"});
    }
};

}  // namespace tellura::platform
