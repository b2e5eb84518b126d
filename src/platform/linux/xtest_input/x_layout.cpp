#include "platform/linux/xtest_input/x_layout.h"

#include <memory>

#include <X11/XKBlib.h>
#include <X11/Xutil.h>

#include "common/c_deleter.h"

namespace tellura::platform::xtest {
namespace {

void free_xkb(XkbDescPtr desc) { XkbFreeKeyboard(desc, 0, True); }
void free_x(void* p) { XFree(p); }
void free_modifiers(XModifierKeymap* map) { XFreeModifiermap(map); }

using XkbDescOwner = std::unique_ptr<XkbDescRec, FreeWith<free_xkb>>;
using ModifiersOwner = std::unique_ptr<XModifierKeymap, FreeWith<free_modifiers>>;
using KeysymsOwner = std::unique_ptr<KeySym, FreeWith<free_x>>;

struct KeycodeRange {
    int min = 0;
    int max = 0;
};

KeycodeRange keycode_range(Display* display) {
    KeycodeRange range;
    XDisplayKeycodes(display, &range.min, &range.max);
    return range;
}

// The group a key uses when the keyboard is in `group`: out-of-range groups wrap unless the key
// asks for clamping (redirecting to a fixed group is treated like clamping to the first).
int effective_group(XkbDescPtr desc, int keycode, int group) {
    const int groups = XkbKeyNumGroups(desc, keycode);
    if (group < groups) return group;
    const unsigned info = XkbOutOfRangeGroupInfo(XkbKeyGroupInfo(desc, keycode));
    if (info == XkbClampIntoRange) return groups - 1;
    if (info == XkbRedirectIntoRange) return 0;
    return group % groups;
}

// Whether Shift alone selects level 2 of the key type.
bool shift_selects_level2(const XkbKeyTypeRec& type) {
    for (int i = 0; i < type.map_count; ++i) {
        const XkbKTMapEntryRec& entry = type.map[i];
        if (entry.active && entry.mods.mask == ShiftMask && entry.level == 1) return true;
    }
    return false;
}

struct XkbKeys {
    std::vector<LayoutKey> keys;
    bool caps_locked = false;
};

std::optional<XkbKeys> read_xkb_keys(XConnection& connection) {
    Display* display = connection.display();
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) return std::nullopt;
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return std::nullopt;
    const XkbDescOwner desc(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!desc || desc->map == nullptr) return std::nullopt;

    std::vector<LayoutKey> keys;
    for (int keycode = desc->min_key_code; keycode <= desc->max_key_code; ++keycode) {
        LayoutKey key{.keycode = keycode};
        if (XkbKeyNumGroups(desc.get(), keycode) > 0) {
            key.empty = false;
            const int group = effective_group(desc.get(), keycode, state.group);
            const int width = XkbKeyGroupWidth(desc.get(), keycode, group);
            key.plain = static_cast<Keysym>(XkbKeySymEntry(desc.get(), keycode, 0, group));
            if (width > 1 && shift_selects_level2(*XkbKeyKeyType(desc.get(), keycode, group))) {
                key.shifted = static_cast<Keysym>(XkbKeySymEntry(desc.get(), keycode, 1, group));
            }
        }
        keys.push_back(key);
    }
    return XkbKeys{std::move(keys), (state.locked_mods & LockMask) != 0};
}

Result<std::vector<LayoutKey>, std::string> read_core_keys(XConnection& connection) {
    Display* display = connection.display();
    const KeycodeRange range = keycode_range(display);
    int per_keycode = 0;
    const KeysymsOwner syms(XGetKeyboardMapping(display, static_cast<KeyCode>(range.min),
                                                range.max - range.min + 1, &per_keycode));
    if (!syms || per_keycode <= 0) return fail(std::string("cannot read the keyboard map"));
    std::vector<LayoutKey> keys;
    for (int keycode = range.min; keycode <= range.max; ++keycode) {
        const KeySym* row =
            syms.get() + static_cast<std::ptrdiff_t>(keycode - range.min) * per_keycode;
        LayoutKey key{.keycode = keycode, .plain = static_cast<Keysym>(row[0])};
        if (per_keycode > 1) key.shifted = static_cast<Keysym>(row[1]);
        for (int i = 0; i < per_keycode; ++i) key.empty = key.empty && row[i] == NoSymbol;
        keys.push_back(key);
    }
    return keys;
}

int find_shift_keycode(Display* display) {
    const ModifiersOwner map(XGetModifierMapping(display));
    if (!map) return 0;
    for (int i = 0; i < map->max_keypermod; ++i) {
        const KeyCode keycode = map->modifiermap[ShiftMapIndex * map->max_keypermod + i];
        if (keycode != 0) return keycode;
    }
    return 0;
}

}  // namespace

Result<XLayout, std::string> read_layout(XConnection& connection) {
    XLayout layout;
    if (auto xkb = read_xkb_keys(connection)) {
        layout.keys = std::move(xkb->keys);
        layout.caps_locked = xkb->caps_locked;
    } else {
        auto core = read_core_keys(connection);
        if (!core) return fail(std::move(core).error());
        layout.keys = std::move(core).value();
    }
    layout.shift_keycode = find_shift_keycode(connection.display());
    if (auto error = connection.sync()) return fail("reading the keyboard map: " + *error);
    return layout;
}

Result<std::vector<Keysym>, std::string> read_row(XConnection& connection, int keycode) {
    int per_keycode = 0;
    const KeysymsOwner syms(
        XGetKeyboardMapping(connection.display(), static_cast<KeyCode>(keycode), 1, &per_keycode));
    if (auto error = connection.sync())
        return fail("reading keycode " + std::to_string(keycode) + ": " + *error);
    if (!syms || per_keycode <= 0) {
        return fail("cannot read keycode " + std::to_string(keycode));
    }
    std::vector<Keysym> row;
    for (int i = 0; i < per_keycode; ++i) row.push_back(static_cast<Keysym>(syms.get()[i]));
    return row;
}

Result<Ok, std::string> write_row(XConnection& connection, int keycode,
                                  std::span<const Keysym> row) {
    std::vector<KeySym> syms(row.begin(), row.end());
    if (syms.empty()) syms.push_back(NoSymbol);
    XChangeKeyboardMapping(connection.display(), keycode, static_cast<int>(syms.size()),
                           syms.data(), 1);
    if (auto error = connection.sync()) {
        return fail("changing keycode " + std::to_string(keycode) + ": " + *error);
    }
    return Ok{};
}

}  // namespace tellura::platform::xtest
