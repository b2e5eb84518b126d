#include "platform/linux/xtest_input/keymap.h"

#include <gtest/gtest.h>

namespace tellura::platform::xtest {
namespace {

TEST(KeysymForCodePoint, LatinOneOnlyForPrintableCharacters) {
    struct Case {
        char32_t code_point;
        Keysym keysym;
    } const cases[] = {
        {U' ', 0x20},
        {U'a', 0x61},
        {U'~', 0x7E},
        {U'\u00A0', 0xA0},
        {U'\u00E9', 0xE9},
        {U'\u00FF', 0xFF},
        {U'\u0416', 0x1000416},
        {U'\u20AC', 0x10020AC},
        {U'\U0001F600', 0x101F600},
        // Controls have no Latin-1 keysym, and U+0000 must not become NoSymbol.
        {U'\0', 0x1000000},
        {U'\t', 0x1000009},
        {U'\u007F', 0x100007F},
        {U'\u0085', 0x1000085},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.code_point));
        EXPECT_EQ(keysym_for_code_point(c.code_point), c.keysym);
    }
}

// Layouts older than the Unicode keysyms put Cyrillic, Greek and the euro sign under keysyms of
// their own; everything else has none.
TEST(LegacyKeysym, CyrillicGreekAndEuro) {
    struct Case {
        char32_t code_point;
        Keysym keysym;
    } const cases[] = {
        {U'\u0416', 0x6F6},  // Ж, Cyrillic_ZHE
        {U'\u0436', 0x6D6},  // ж
        {U'\u0410', 0x6E1},  // А, first of the capitals
        {U'\u044F', 0x6D1},  // я, last of the small letters
        {U'\u0401', 0x6B3},  // Ё
        {U'\u0491', 0x6AD},  // ґ
        {U'\u2116', 0x6B0},  // №
        {U'\u03A9', 0x7D9},  // Ω
        {U'\u03C9', 0x7F9},  // ω
        {U'\u0386', 0x7A1},  // Ά
        {U'\u20AC', 0x20AC}, {U'a', 0},
        {U'\u00E9', 0},      {U'\u0400', 0},  // Ѐ has only the Unicode keysym
        {U'\u20AD', 0},      {U'\U0001F600', 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.code_point));
        EXPECT_EQ(legacy_keysym(c.code_point), c.keysym);
    }
}

TEST(ControlCharacters, C0C1AndDelete) {
    for (const char32_t c :
         {U'\0', U'\t', U'\n', U'\r', U'\x1b', U'\x1f', U'\x7f', U'\u0080', U'\u009f'}) {
        EXPECT_TRUE(is_control_character(c)) << static_cast<unsigned>(c);
    }
    for (const char32_t c : {U' ', U'a', U'~', U'\u00A0', U'\u0416', U'\u2028'}) {
        EXPECT_FALSE(is_control_character(c)) << static_cast<unsigned>(c);
    }
}

// A small layout: 10 [a A], 11 [b B], 12 [A] plain, 13 empty, 14 [c], 15 empty, 16 [x B].
const LayoutKey layout[] = {
    {10, 'a', 'A', false}, {11, 'b', 'B', false}, {12, 'A', 0, false},   {13, 0, 0, true},
    {14, 'c', 0, false},   {15, 0, 0, true},      {16, 'x', 'B', false},
};

TEST(FindKey, PrefersPlainLevelAndNeedsShiftForLevelTwo) {
    auto a = find_key(layout, 'a', true);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->keycode, 10);
    EXPECT_FALSE(a->shift);

    // 'A' is plain on 12 although 10 has it shifted with a lower keycode.
    auto upper_a = find_key(layout, 'A', true);
    ASSERT_TRUE(upper_a);
    EXPECT_EQ(upper_a->keycode, 12);
    EXPECT_FALSE(upper_a->shift);

    auto upper_b = find_key(layout, 'B', true);
    ASSERT_TRUE(upper_b);
    EXPECT_EQ(upper_b->keycode, 11);
    EXPECT_TRUE(upper_b->shift);

    EXPECT_FALSE(find_key(layout, 'B', false));
    EXPECT_FALSE(find_key(layout, 'z', true));
    EXPECT_FALSE(find_key(layout, 0, true)) << "NoSymbol is not a key";
}

TEST(BorrowableKeycodes, EmptyOrOursHighestFirst) {
    EXPECT_EQ(borrowable_keycodes(layout, {}, 4), (std::vector<int>{15, 13}));
    EXPECT_EQ(borrowable_keycodes(layout, {}, 1), (std::vector<int>{15}));
    const int ours[] = {14};
    EXPECT_EQ(borrowable_keycodes(layout, ours, 4), (std::vector<int>{15, 14, 13}));
    const LayoutKey full[] = {{10, 'a', 'A', false}};
    EXPECT_TRUE(borrowable_keycodes(full, {}, 4).empty());
}

TEST(RowHoldsOnly, OurKeysymAndNothingElse) {
    const Keysym ours[] = {0x1000416, 0x1000416, 0, 0};
    const Keysym other[] = {0x1000416, 0x61};
    const Keysym empty[] = {0, 0, 0};
    EXPECT_TRUE(row_holds_only(ours, 0x1000416));
    EXPECT_FALSE(row_holds_only(ours, 0x61));
    EXPECT_FALSE(row_holds_only(other, 0x1000416));
    EXPECT_FALSE(row_holds_only(empty, 0x1000416));
    // A keycode that carries two characters, one per shift level.
    const Keysym two[] = {0x1000416, 0x100042E, 0x1000416, 0x100042E};
    EXPECT_TRUE(row_holds_only(two, 0x1000416, 0x100042E));
    EXPECT_TRUE(row_holds_only(ours, 0x1000416, 0x100042E));
    EXPECT_FALSE(row_holds_only(two, 0x1000416));
    EXPECT_FALSE(row_holds_only(other, 0x1000416, 0x100042E));
    EXPECT_FALSE(row_holds_only(empty, 0, 0));
}

}  // namespace
}  // namespace tellura::platform::xtest
