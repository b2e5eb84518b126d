// Pure keyboard-map logic of the XTest backend: which key and shift level produce a keysym on
// the current layout, and which keycodes are free to borrow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/linux/keysyms/keysyms.h"

namespace tellura::platform::xtest {

using Keysym = keysyms::Keysym;

// One key of the layout in the keyboard's current group.
struct LayoutKey {
    int keycode = 0;
    Keysym plain = 0;    // level 1, no modifier
    Keysym shifted = 0;  // level 2 reached with Shift alone, or 0
    bool empty = true;   // the key has no keysym in any group (free to borrow)
};

struct KeyPosition {
    int keycode = 0;
    bool shift = false;
};

// The key that types `keysym`, preferring a key that needs no Shift; lowest keycode first.
// `shift_available` false: keys that need Shift do not count.
std::optional<KeyPosition> find_key(std::span<const LayoutKey> layout, Keysym keysym,
                                    bool shift_available);

// `layout` is in ascending keycode order.
// Up to `count` keycodes to borrow, highest first: empty keys and keys in `borrowed` (keycodes
// this process has mapped itself and not restored yet).
std::vector<int> borrowable_keycodes(std::span<const LayoutKey> layout,
                                     std::span<const int> borrowed, std::size_t count);

// Whether a core keyboard-map row shows `keysym` (or `other`, when not 0) and nothing else, as
// after borrowing a key.
bool row_holds_only(std::span<const Keysym> row, Keysym keysym, Keysym other = 0);

}  // namespace tellura::platform::xtest
