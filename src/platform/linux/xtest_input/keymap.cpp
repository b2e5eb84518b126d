#include "platform/linux/xtest_input/keymap.h"

#include <algorithm>

namespace tellura::platform::xtest {

std::optional<KeyPosition> find_key(std::span<const LayoutKey> layout, Keysym keysym,
                                    bool shift_available) {
    if (keysym == 0) return std::nullopt;
    for (const LayoutKey& key : layout) {
        if (key.plain == keysym) return KeyPosition{key.keycode, false};
    }
    if (!shift_available) return std::nullopt;
    for (const LayoutKey& key : layout) {
        if (key.shifted == keysym) return KeyPosition{key.keycode, true};
    }
    return std::nullopt;
}

std::vector<int> borrowable_keycodes(std::span<const LayoutKey> layout,
                                     std::span<const int> borrowed, std::size_t count) {
    std::vector<int> found;
    for (auto key = layout.rbegin(); key != layout.rend() && found.size() < count; ++key) {
        const bool ours =
            std::find(borrowed.begin(), borrowed.end(), key->keycode) != borrowed.end();
        if (key->empty || ours) found.push_back(key->keycode);
    }
    return found;
}

bool row_holds_only(std::span<const Keysym> row, Keysym keysym, Keysym other) {
    if (keysym == 0) return false;
    bool seen = false;
    for (const Keysym k : row) {
        if (k == 0) continue;
        if (k != keysym && (other == 0 || k != other)) return false;
        seen = true;
    }
    return seen;
}

}  // namespace tellura::platform::xtest
