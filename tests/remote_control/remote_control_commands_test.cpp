/*
 * Checks each step from a technician's event to one injected action, then the whole of it. The
 * first three tests cover the pure rules: a fraction of the stream's size becomes a pixel, a
 * button text becomes a button, a key text becomes a key stroke. The later tests pass complete
 * events to `inject_input` with a fake injector, which records what it is asked to do and can be
 * told to fail. They fix the order, opening the event source before acting, and the sentence and
 * log line that belong to a failure. The cases share no state, as each builds its own injector.
 */
#include "main/remote_control_commands.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_input.h"
#include "support/log_capture.h"

namespace tellura {
namespace {

using platform::NamedKey;
using platform::PointerButton;

// The fraction is held to 0..1 before it is multiplied, and the product is then cut, not rounded:
// 0.9999 of 3 is 2.9997 and gives 2, while 7 counts as 1 and gives 1440. The result may thus equal
// the width, one past the last pixel. A width of 0 gives 0.
TEST(PointerPoint, ClampsScalesAndTruncates) {
    constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
    struct Case {
        double x;
        std::uint32_t width;
        std::int32_t expected;
    } const cases[] = {
        {0.5, 1440, 720},
        {-0.3, 1440, 0},
        {7, 1440, 1440},
        {1, 1440, 1440},
        {0.9999, 3, 2},
        {0.75, 0, 0},
        {-1e308, 4294967295u, 0},
        {0.4, 4294967295u, 1717986918},
        // Products beyond the int32 range saturate instead of overflowing.
        {0.6, 4294967295u, int32_max},
        {1, 4294967295u, int32_max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " x " + std::to_string(c.width));
        // The same rule on both axes.
        const PointerPoint point = pointer_point({c.x, c.x, c.width, c.width});
        EXPECT_EQ(point.x, c.expected);
        EXPECT_EQ(point.y, c.expected);
    }
    // Unequal sizes show that each axis is scaled by its own: the loop above, with the same
    // numbers on both, would not notice width and height exchanged.
    const PointerPoint mixed = pointer_point({0.5, 0.5, 1440, 900});
    EXPECT_EQ(mixed.x, 720);
    EXPECT_EQ(mixed.y, 450);
}

// The match is exact in case and blanks, and any other text falls back to left instead of failing,
// so "Right" and "right " both click left.
TEST(PointerButtonText, OnlyExactRightAndMiddleAreNotLeft) {
    EXPECT_EQ(pointer_button("right"), PointerButton::right);
    EXPECT_EQ(pointer_button("middle"), PointerButton::middle);
    for (const char* text : {"left", "", "Right", "Middle", "right ", "3"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(pointer_button(text), PointerButton::left);
    }
}

// A named key wins over a character, so " " is `NamedKey::space` and not U+0020, but the tab
// character itself stays a character: only the word "Tab" names the key. Otherwise the text must
// hold exactly one code point, however many bytes it takes: "é" is two bytes and passes, "ab" is
// two code points and gives `NoKey`.
TEST(KeyText, NamedKeysSingleCharactersAndIgnoredTexts) {
    struct Case {
        const char* text;
        KeyStroke expected;
    } const cases[] = {
        {" ", NamedKey::space},
        {"Tab", NamedKey::tab},
        {"Enter", NamedKey::enter},
        {"Escape", NamedKey::escape},
        {"Backspace", NamedKey::backspace},
        {"a", U'a'},
        {"A", U'A'},
        {"\t", U'\t'},
        {"é", U'\u00E9'},
        {"Ж", U'\u0416'},
        {"€", U'\u20AC'},
        {"😀", U'\U0001F600'},
        {"enter", NoKey{}},
        {"", NoKey{}},
        {"Shift", NoKey{}},
        {"ArrowLeft", NoKey{}},
        {"ab", NoKey{}},
        {"  ", NoKey{}},
        {"e\u0301", NoKey{}},  // two scalar values that look like one letter
        {"éé", NoKey{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const KeyStroke got = key_stroke(c.text);
        // Asserted first because `std::get` below throws when the alternatives differ. For
        // `NoKey`, which has no value to compare, this is the whole check.
        ASSERT_EQ(got.index(), c.expected.index());
        if (const auto* named = std::get_if<NamedKey>(&got)) {
            EXPECT_EQ(*named, std::get<NamedKey>(c.expected));
        }
        if (const auto* code_point = std::get_if<char32_t>(&got)) {
            EXPECT_EQ(static_cast<std::uint32_t>(*code_point),
                      static_cast<std::uint32_t>(std::get<char32_t>(c.expected)));
        }
    }
}

ControlEvent pointer(double x, double y, std::uint32_t w, std::uint32_t h) {
    return {ControlEvent::Pointer{x, y, w, h}};
}
ControlEvent click(std::string button) { return {ControlEvent::Click{std::move(button)}}; }
ControlEvent key(std::string text) { return {ControlEvent::Key{std::move(text)}}; }

// Even a text that names no key opens the source, so its log is "open" and nothing more.
TEST(InjectInput, PostsOneActionThroughItsOwnSource) {
    struct Case {
        ControlEvent event;
        std::vector<std::string> log;
    } const cases[] = {
        {pointer(0.5, 0.5, 1440, 900), {"open", "move 720 450"}},
        {click("right"), {"open", "click right"}},
        {click("Middle"), {"open", "click left"}},
        {key("Enter"), {"open", "key enter"}},
        {key("Backspace"), {"open", "key backspace"}},
        {key("é"), {"open", "type U+00E9"}},
        // Texts that name nothing post nothing, and the command still succeeds.
        {key("enter"), {"open"}},
        {key(""), {"open"}},
        {key("Shift"), {"open"}},
    };
    for (const Case& c : cases) {
        testing::FakeInputInjector injector;
        auto result = inject_input(c.event, injector);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_TRUE(result->is_null());
        EXPECT_EQ(injector.log, c.log);
    }
}

TEST(InjectInput, EachFailureHasItsSentence) {
    namespace msg = remote_control_messages;
    struct Case {
        ControlEvent event;
        bool available;
        // The action the fake turns down. Tab goes through "key" and Ж through "type", yet both
        // end in the same sentence and log line.
        const char* refuse;
        const char* message;
        const char* logged;  // the cause, at debug level
    } const cases[] = {
        {pointer(0.5, 0.5, 10, 10), false, "", msg::no_access,
         "remote input: opening the event source failed: fake"},
        {click("left"), false, "", msg::no_access,
         "remote input: opening the event source failed: fake"},
        {key("a"), false, "", msg::no_access,
         "remote input: opening the event source failed: fake"},
        {key("Shift"), false, "", msg::no_access,
         "remote input: opening the event source failed: fake"},
        {pointer(0.5, 0.5, 10, 10), true, "move", msg::pointer_blocked,
         "remote input: pointer move failed: fake"},
        {click("middle"), true, "click", msg::click_blocked, "remote input: click failed: fake"},
        {key("Tab"), true, "key", msg::key_blocked, "remote input: key failed: fake"},
        {key("Ж"), true, "type", msg::key_blocked, "remote input: key failed: fake"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        testing::LogCapture captured;
        testing::FakeInputInjector injector;
        injector.available = c.available;
        injector.refuse = c.refuse;
        auto result = inject_input(c.event, injector);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.message);
        if (!c.available) {
            // A failed opening ends the command: no action is tried after it. This holds for
            // "Shift" too, which would otherwise succeed without posting anything.
            EXPECT_EQ(injector.log, std::vector<std::string>{"open"});
        }
        const auto line = captured.find(c.logged);
        ASSERT_TRUE(line.has_value()) << captured.everything();
        EXPECT_EQ(line->level, log::Level::debug);
        // What the technician typed is not logged: neither the key nor the character.
        const std::string text = captured.everything();
        // Ж is looked for as itself and as its number, 0416 in hexadecimal and 1046 in decimal.
        // The "a" of an earlier case can't be searched for like this, since "failed" contains it.
        for (const char* typed : {"Tab", "tab", "Ж", "0416", "1046"}) {
            EXPECT_EQ(text.find(typed), std::string::npos) << typed << " in:\n" << text;
        }
    }
}

}  // namespace
}  // namespace tellura
