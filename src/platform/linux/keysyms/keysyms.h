// The keysyms that the input backends ask the desktop for: one table for XTest and the portal,
// taken from libxkbcommon.
#pragma once

#include <cstdint>

#include "platform/input.h"

namespace tellura::platform::keysyms {

using Keysym = std::uint32_t;  // an X/xkb keysym; 0 is NoSymbol

// The keysyms under which a layout may carry a character.
struct CharacterKeysyms {
    // libxkbcommon's keysym for the character: the named one where there is one (Latin-1,
    // Cyrillic, Greek, the euro sign, ...), else the Unicode keysym (0x01000000 + code point).
    // 0 when no key types the character as text (see character_keysyms).
    Keysym keysym = 0;
    // The Unicode keysym when `keysym` is a named one beyond Latin-1 (some layouts spell those
    // characters that way), else 0.
    Keysym alternative = 0;
};

// The keysyms for a character typed as text. Both are 0 for control characters (C0, C1 and
// DEL: no key types them as text), surrogates, non-characters and values beyond Unicode.
CharacterKeysyms character_keysyms(char32_t code_point);

// The keysym of the other case of `keysym` (a for A, A for a) when the two map onto each other
// both ways in libxkbcommon; 0 for a keysym without case.
Keysym other_case(Keysym keysym);

// The keysym of a named key (the left one of a modifier pair).
Keysym named_keysym(NamedKey key);

}  // namespace tellura::platform::keysyms
