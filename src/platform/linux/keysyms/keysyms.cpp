#include "platform/linux/keysyms/keysyms.h"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

namespace tellura::platform::keysyms {
namespace {

// Where libxkbcommon puts the keysyms that stand for a code point directly.
constexpr Keysym unicode_keysym_base = 0x01000000;

bool is_control_character(char32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

}  // namespace

CharacterKeysyms character_keysyms(char32_t code_point) {
    // libxkbcommon maps some controls to function keys (U+0008 to BackSpace, U+000D to Return):
    // as text they are refused here, a named key types them. Surrogates are no characters, yet
    // libxkbcommon 1.5 still gives them a Unicode keysym.
    if (is_control_character(code_point)) return {};
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return {};
    const Keysym keysym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(code_point));
    if (keysym == XKB_KEY_NoSymbol) return {};
    const Keysym unicode = unicode_keysym_base | static_cast<Keysym>(code_point);
    const bool named_beyond_latin1 = code_point > 0xFF && keysym != unicode;
    return {keysym, named_beyond_latin1 ? unicode : 0};
}

Keysym other_case(Keysym keysym) {
    // A case that does not lead back (a title-case letter, or one whose other case is a
    // different letter's) has no single partner to type instead.
    const Keysym lower = xkb_keysym_to_lower(keysym);
    if (lower != keysym && xkb_keysym_to_upper(lower) == keysym) return lower;
    const Keysym upper = xkb_keysym_to_upper(keysym);
    if (upper != keysym && xkb_keysym_to_lower(upper) == keysym) return upper;
    return 0;
}

Keysym named_keysym(NamedKey key) {
    switch (key) {
    case NamedKey::space: return XKB_KEY_space;
    case NamedKey::tab: return XKB_KEY_Tab;
    case NamedKey::enter: return XKB_KEY_Return;
    case NamedKey::escape: return XKB_KEY_Escape;
    case NamedKey::backspace: return XKB_KEY_BackSpace;
    case NamedKey::shift: return XKB_KEY_Shift_L;
    case NamedKey::control: return XKB_KEY_Control_L;
    case NamedKey::alt: return XKB_KEY_Alt_L;
    case NamedKey::meta: return XKB_KEY_Super_L;
    case NamedKey::arrow_left: return XKB_KEY_Left;
    case NamedKey::arrow_right: return XKB_KEY_Right;
    case NamedKey::arrow_up: return XKB_KEY_Up;
    case NamedKey::arrow_down: return XKB_KEY_Down;
    case NamedKey::home: return XKB_KEY_Home;
    case NamedKey::end: return XKB_KEY_End;
    case NamedKey::page_up: return XKB_KEY_Prior;
    case NamedKey::page_down: return XKB_KEY_Next;
    case NamedKey::del: return XKB_KEY_Delete;
    case NamedKey::insert: return XKB_KEY_Insert;
    case NamedKey::f1: return XKB_KEY_F1;
    case NamedKey::f2: return XKB_KEY_F2;
    case NamedKey::f3: return XKB_KEY_F3;
    case NamedKey::f4: return XKB_KEY_F4;
    case NamedKey::f5: return XKB_KEY_F5;
    case NamedKey::f6: return XKB_KEY_F6;
    case NamedKey::f7: return XKB_KEY_F7;
    case NamedKey::f8: return XKB_KEY_F8;
    case NamedKey::f9: return XKB_KEY_F9;
    case NamedKey::f10: return XKB_KEY_F10;
    case NamedKey::f11: return XKB_KEY_F11;
    case NamedKey::f12: return XKB_KEY_F12;
    }
    return XKB_KEY_space;
}

}  // namespace tellura::platform::keysyms
