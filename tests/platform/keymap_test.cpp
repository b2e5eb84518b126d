/*
 * Checks three lookups over keyboard data held in plain arrays, so no X server is needed: finding
 * the key for a keysym, choosing keycodes that are empty or already ours, and telling whether a
 * keycode's row holds just the expected keysyms. The first two share one small layout table, while
 * the row test brings its own rows.
 */
#include "platform/linux/xtest_input/keymap.h"

#include <gtest/gtest.h>

namespace tellura::platform::xtest {
namespace {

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

    // Both 11 and 16 carry 'B' on the shifted level; the earlier, lower keycode is chosen.
    auto upper_b = find_key(layout, 'B', true);
    ASSERT_TRUE(upper_b);
    EXPECT_EQ(upper_b->keycode, 11);
    EXPECT_TRUE(upper_b->shift);

    EXPECT_FALSE(find_key(layout, 'B', false));
    EXPECT_FALSE(find_key(layout, 'z', true));
    // Keycodes 13 and 15 hold 0 on both levels, so a bare comparison would match them.
    EXPECT_FALSE(find_key(layout, 0, true)) << "NoSymbol is not a key";
}

TEST(BorrowableKeycodes, EmptyOrOursHighestFirst) {
    EXPECT_EQ(borrowable_keycodes(layout, {}, 4), (std::vector<int>{15, 13}));
    EXPECT_EQ(borrowable_keycodes(layout, {}, 1), (std::vector<int>{15}));
    // Keycode 14 carries 'c' and is not empty; being listed as ours is what admits it, in its
    // place between 15 and 13.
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
    // The row may lack the second keysym of the pair, but any keysym outside the pair rules it
    // out.
    EXPECT_TRUE(row_holds_only(ours, 0x1000416, 0x100042E));
    EXPECT_FALSE(row_holds_only(two, 0x1000416));
    EXPECT_FALSE(row_holds_only(other, 0x1000416, 0x100042E));
    // An empty row holds nothing, even when the keysyms asked for are 0.
    EXPECT_FALSE(row_holds_only(empty, 0, 0));
}

}  // namespace
}  // namespace tellura::platform::xtest
