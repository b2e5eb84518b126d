// The held-input bookkeeping that the XTest and portal sources share.
#include "platform/held_input.h"

#include <vector>

#include <gtest/gtest.h>

namespace tellura::platform {
namespace {

using Held = HeldInput<int>;

std::vector<HeldKeyId> ids_latest_first(Held& held) {
    std::vector<HeldKeyId> ids;
    while (const auto key = held.let_go_of_latest_key()) ids.push_back(key->id);
    return ids;
}

TEST(HeldKeyId, ANamedKeyIsNoCharacter) {
    // NamedKey::space and U+0000 share the number 0; shift and U+0005 share theirs.
    EXPECT_NE(HeldKeyId::named(NamedKey::space), HeldKeyId::character(U'\0'));
    EXPECT_NE(HeldKeyId::named(NamedKey::shift),
              HeldKeyId::character(static_cast<char32_t>(NamedKey::shift)));
    EXPECT_EQ(HeldKeyId::character(U'a'), HeldKeyId::character(U'a'));
    EXPECT_TRUE(HeldKeyId::named(NamedKey::enter).is_named());
    EXPECT_FALSE(HeldKeyId::character(U'a').is_named());
}

TEST(HeldInput, AKeyIsHeldOnceWithHowItWasFirstPressed) {
    Held held;
    const auto a = HeldKeyId::character(U'a');
    EXPECT_TRUE(held.hold(a, 1));
    EXPECT_FALSE(held.hold(a, 2));  // auto-repeat: the first press stands
    ASSERT_NE(held.find(a), nullptr);
    EXPECT_EQ(*held.find(a), 1);
    EXPECT_EQ(held.let_go(a), 1);
    EXPECT_EQ(held.let_go(a), std::nullopt);  // a second release lets go of nothing
    EXPECT_EQ(held.find(a), nullptr);
    EXPECT_TRUE(held.empty());
}

// Let-go of everything: latest key first, so that a modifier comes up after the keys pressed
// under it, whatever was released in between.
TEST(HeldInput, KeysComeUpLatestFirst) {
    Held held;
    const auto shift = HeldKeyId::named(NamedKey::shift);
    const auto control = HeldKeyId::named(NamedKey::control);
    const auto a = HeldKeyId::character(U'a');
    const auto b = HeldKeyId::character(U'b');
    held.hold(shift, 1);
    held.hold(a, 2);
    held.hold(control, 3);
    held.hold(b, 4);
    held.let_go(a);
    held.hold(a, 5);
    ASSERT_EQ(held.keys().size(), 4u);
    EXPECT_EQ(held.keys().front().id, shift);
    EXPECT_EQ(ids_latest_first(held), (std::vector<HeldKeyId>{a, b, control, shift}));
    EXPECT_TRUE(held.empty());
}

TEST(HeldInput, ButtonsInPressOrderEachOnce) {
    Held held;
    EXPECT_FALSE(held.holds(PointerButton::left));
    held.hold(PointerButton::right);
    held.hold(PointerButton::left);
    held.hold(PointerButton::right);
    held.hold(PointerButton::middle);
    held.let_go(PointerButton::middle);
    held.let_go(PointerButton::middle);
    EXPECT_TRUE(held.holds(PointerButton::left));
    EXPECT_FALSE(held.holds(PointerButton::middle));
    EXPECT_EQ(held.let_go_of_buttons(),
              (std::vector<PointerButton>{PointerButton::right, PointerButton::left}));
    EXPECT_TRUE(held.let_go_of_buttons().empty());
}

TEST(HeldInput, ForgetDropsButtonsAndKeys) {
    Held held;
    held.hold(PointerButton::left);
    held.hold(HeldKeyId::character(U'x'), 1);
    EXPECT_FALSE(held.empty());
    held.forget();
    EXPECT_TRUE(held.empty());
    EXPECT_FALSE(held.holds(PointerButton::left));
    EXPECT_FALSE(held.holds(HeldKeyId::character(U'x')));
}

}  // namespace
}  // namespace tellura::platform
