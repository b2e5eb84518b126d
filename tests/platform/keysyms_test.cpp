// The keysym table that the XTest and portal backends share.
#include "platform/linux/keysyms/keysyms.h"

#include <gtest/gtest.h>

#include "support/keysym_cases.h"

namespace tellura::platform::keysyms {
namespace {

TEST(CharacterKeysyms, NamedWhereTheLibraryHasANameElseUnicodeNoneForNonText) {
    for (const auto& c : testing::keysym_cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.code_point));
        const CharacterKeysyms found = character_keysyms(c.code_point);
        EXPECT_EQ(found.keysym, c.keysym);
        EXPECT_EQ(found.alternative, c.alternative);
    }
}

// Every scalar value beyond Latin-1 either has the Unicode keysym, or a named one with the
// Unicode keysym as its alternative: no character is offered under a keysym of another one.
TEST(CharacterKeysyms, EveryCharacterBeyondLatinOneKeepsItsUnicodeSpelling) {
    for (char32_t c = 0x100; c <= 0x10FFFF; ++c) {
        const CharacterKeysyms found = character_keysyms(c);
        if (found.keysym == 0) continue;
        const std::uint32_t unicode = testing::unicode_keysym(c);
        if (found.keysym == unicode) {
            ASSERT_EQ(found.alternative, 0u) << static_cast<unsigned>(c);
        } else {
            ASSERT_EQ(found.alternative, unicode) << static_cast<unsigned>(c);
            ASSERT_LT(found.keysym, 0x01000000u) << static_cast<unsigned>(c);
        }
    }
}

// The other case is libxkbcommon's, in both directions; keysyms without a single partner case
// (digits, punctuation, named keys, a title-case letter) have none.
TEST(OtherCase, LettersSwapCaseOthersHaveNone) {
    const struct {
        Keysym keysym;
        Keysym other;
    } cases[] = {
        {XKB_KEY_a, XKB_KEY_A},
        {XKB_KEY_Z, XKB_KEY_z},
        {XKB_KEY_eacute, XKB_KEY_Eacute},
        {XKB_KEY_Greek_OMEGA, XKB_KEY_Greek_omega},
        {XKB_KEY_Cyrillic_ya, XKB_KEY_Cyrillic_YA},
        {testing::unicode_keysym(U'\u0561'), testing::unicode_keysym(U'\u0531')},  // Armenian
        {XKB_KEY_1, 0},
        {XKB_KEY_question, 0},
        {XKB_KEY_space, 0},
        {XKB_KEY_F12, 0},
        {XKB_KEY_Shift_L, 0},
        {testing::unicode_keysym(U'\u01C5'), 0},  // Dz with caron, title case
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keysym);
        EXPECT_EQ(other_case(c.keysym), c.other);
    }
}

TEST(NamedKeysym, ModifiersAreTheLeftKeys) {
    EXPECT_EQ(named_keysym(NamedKey::shift), XKB_KEY_Shift_L);
    EXPECT_EQ(named_keysym(NamedKey::control), XKB_KEY_Control_L);
    EXPECT_EQ(named_keysym(NamedKey::alt), XKB_KEY_Alt_L);
    EXPECT_EQ(named_keysym(NamedKey::meta), XKB_KEY_Super_L);
    EXPECT_EQ(named_keysym(NamedKey::page_up), XKB_KEY_Prior);
    EXPECT_EQ(named_keysym(NamedKey::del), XKB_KEY_Delete);
}

}  // namespace
}  // namespace tellura::platform::keysyms
