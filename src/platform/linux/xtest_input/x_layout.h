// Reading and changing the server's keyboard map for the XTest backend.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/linux/xtest_input/keymap.h"
#include "platform/linux/xtest_input/x_connection.h"

namespace tellura::platform::xtest {

struct XLayout {
    std::vector<LayoutKey> keys;  // every keycode of the server, ascending
    int shift_keycode = 0;        // a key bound to the Shift modifier, or 0
    bool caps_locked = false;     // the Lock modifier is locked (XKB only; false without it)
};

// The current map in the keyboard's active group (XKB), or group 1 of the core map when the
// server has no XKB. One round trip or a few; nothing is cached between calls.
Result<XLayout, std::string> read_layout(XConnection& connection);

// The core map row of one keycode (keysyms per keycode entries; 0 is NoSymbol).
Result<std::vector<Keysym>, std::string> read_row(XConnection& connection, int keycode);

// Replaces the core map row of one keycode and waits until the server has applied it.
Result<Ok, std::string> write_row(XConnection& connection, int keycode,
                                  std::span<const Keysym> row);

}  // namespace tellura::platform::xtest
