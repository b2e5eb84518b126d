// Characters and the keysym that every input backend asks the desktop for, shared by the tests
// of the keysym table and of each backend. Keysym 0: the character is refused as text.
#pragma once

#include <cstdint>

#include <xkbcommon/xkbcommon-keysyms.h>

namespace tellura::testing {

// The keysym that stands for a code point directly.
constexpr std::uint32_t unicode_keysym(char32_t code_point) {
    return 0x01000000u | static_cast<std::uint32_t>(code_point);
}

struct KeysymCase {
    char32_t code_point;
    std::uint32_t keysym;       // what a backend sends, or 0: refused
    std::uint32_t alternative;  // the other spelling a layout may use, or 0
};

inline constexpr KeysymCase keysym_cases[] = {
    {U' ', XKB_KEY_space, 0},
    {U'a', XKB_KEY_a, 0},
    {U'~', XKB_KEY_asciitilde, 0},
    {U'\u00A0', XKB_KEY_nobreakspace, 0},
    {U'\u00E9', XKB_KEY_eacute, 0},
    {U'\u00FF', XKB_KEY_ydiaeresis, 0},
    // Named beyond Latin-1: the XTest backend used to offer these under both spellings and the
    // portal backend only under the Unicode one.
    {U'\u0416', XKB_KEY_Cyrillic_ZHE, unicode_keysym(U'\u0416')},
    {U'\u044F', XKB_KEY_Cyrillic_ya, unicode_keysym(U'\u044F')},
    {U'\u0491', XKB_KEY_Ukrainian_ghe_with_upturn, unicode_keysym(U'\u0491')},
    {U'\u03C9', XKB_KEY_Greek_omega, unicode_keysym(U'\u03C9')},
    {U'\u20AC', XKB_KEY_EuroSign, unicode_keysym(U'\u20AC')},
    {U'\u2116', XKB_KEY_numerosign, unicode_keysym(U'\u2116')},
    // Named, and known to neither of the old tables.
    {U'\u0105', XKB_KEY_aogonek, unicode_keysym(U'\u0105')},
    {U'\u05D0', XKB_KEY_hebrew_aleph, unicode_keysym(U'\u05D0')},
    // Only the Unicode keysym.
    {U'\u0400', unicode_keysym(U'\u0400'), 0},
    {U'\u20AD', unicode_keysym(U'\u20AD'), 0},
    {U'\U0001F600', unicode_keysym(U'\U0001F600'), 0},
    // No text: controls (libxkbcommon would give U+0008 and U+007F function keys), a surrogate
    // and values beyond Unicode (the XTest backend used to type those under made-up keysyms),
    // and non-characters.
    {U'\0', 0, 0},
    {U'\b', 0, 0},
    {U'\t', 0, 0},
    {U'\r', 0, 0},
    {U'\x1b', 0, 0},
    {U'\x7f', 0, 0},
    {U'\u0085', 0, 0},
    {U'\u009f', 0, 0},
    {char32_t{0xD800}, 0, 0},
    {char32_t{0xDFFF}, 0, 0},
    {char32_t{0x110000}, 0, 0},
    {U'\uFDD0', 0, 0},
    {U'\uFFFE', 0, 0},
};

}  // namespace tellura::testing
