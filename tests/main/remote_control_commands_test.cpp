/*
 * Checks how a remote control event becomes local pointer and keyboard input. The first tests
 * cover the pure conversions: fractions to pixels, button names to buttons, key texts to
 * keystrokes. The later ones pass whole events through inject_input into a fake injector that
 * records each action as a short text, so a case compares a list of strings. Failures are checked
 * from two sides: the fixed sentence returned to the caller and the cause written to the debug
 * log. The origin callback given to inject_input matters for pointer events, since it says where
 * the shared display begins.
 */
#include "main/remote_control_commands.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_input.h"
#include "main/errors.h"
#include "support/log_capture.h"

namespace tellura {
namespace {

using platform::NamedKey;
using platform::PointerButton;

// The fraction is limited to 0 through 1, multiplied by the extent, cut to a whole pixel and held
// at the last pixel. For example 0.9999 of 3 is 2.9997 and gives 2, while 1 of 1440 would be 1440
// and gives 1439. An extent of 0 has no last pixel and gives 0.
TEST(PointerPoint, ClampsScalesAndTruncates) {
    constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
    struct Case {
        double x;
        std::uint32_t width;
        std::int32_t expected;
    } const cases[] = {
        {0.5, 1440, 720},
        {-0.3, 1440, 0},
        // A fraction of 1 is the last pixel, not the first one beyond.
        {7, 1440, 1439},
        {1, 1440, 1439},
        {1, 1, 0},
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
    // Different extents show that each axis uses its own: half of 1440 is 720 and half of 900 is
    // 450. The loop above could not notice swapped axes, as it passes the same numbers for both.
    const PointerPoint mixed = pointer_point({0.5, 0.5, 1440, 900});
    EXPECT_EQ(mixed.x, 720);
    EXPECT_EQ(mixed.y, 450);
}

// Within an area: its origin plus the fractions of its extent, as for a monitor that is not at
// the top-left of the screen.
TEST(PointerPoint, LandsInsideAnAreaAtAnOffset) {
    constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
    struct Case {
        platform::ScreenRect area;
        double x, y;
        std::int32_t expected_x, expected_y;
    } const cases[] = {
        {{960, 0, 960, 1080}, 0, 0, 960, 0},
        {{960, 0, 960, 1080}, 0.5, 0.5, 1440, 540},
        // The far edge stays on the area's last pixel: one more is the next monitor's.
        {{960, 0, 960, 1080}, 1, 1, 1919, 1079},
        {{0, 0, 960, 1080}, 1, 1, 959, 1079},
        {{960, 0, 960, 1080}, -2, 3, 960, 1079},
        {{-1280, -200, 1280, 1024}, 0.25, 0.5, -960, 312},
        {{0, 0, 0, 0}, 0.5, 0.5, 0, 0},
        // Far corners saturate instead of wrapping.
        {{int32_max, int32_max, 4294967295u, 10}, 1, 1, int32_max, int32_max},
        {{int32_min, int32_min, 10, 10}, 0, 0, int32_min, int32_min},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.area.x) + "," + std::to_string(c.area.y));
        // The fraction is applied to the area's extent and the origin is added after. With origin
        // -1280, width 1280 and x 0.25 that is -1280 + 320 = -960, and with origin -200, height
        // 1024 and y 0.5 it is -200 + 512 = 312. Limiting the fraction keeps -2 and 3 on the
        // area's own edges.
        const PointerPoint point = pointer_point(c.area, c.x, c.y);
        EXPECT_EQ(point.x, c.expected_x);
        EXPECT_EQ(point.y, c.expected_y);
    }
}

// Matching is exact, with no trimming or case folding. Unknown text falls back to the left button
// instead of failing, so a caller gets a click even for "3" or an empty string.
TEST(PointerButtonText, OnlyExactRightAndMiddleAreNotLeft) {
    EXPECT_EQ(pointer_button("right"), PointerButton::right);
    EXPECT_EQ(pointer_button("middle"), PointerButton::middle);
    for (const char* text : {"left", "", "Right", "Middle", "right ", "3"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(pointer_button(text), PointerButton::left);
    }
}

// A text is first a key name, matched exactly, then a single Unicode scalar value, and otherwise
// NoKey. Length counts scalar values and not bytes, so "é" is one character although UTF-8 stores
// it in two bytes. A space becomes the named space key, but a literal tab character stays a
// character here; the text "Tab" is what gives the named key.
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
        {"Shift", NamedKey::shift},
        {"Control", NamedKey::control},
        {"Alt", NamedKey::alt},
        {"Meta", NamedKey::meta},
        {"ArrowLeft", NamedKey::arrow_left},
        {"ArrowRight", NamedKey::arrow_right},
        {"ArrowUp", NamedKey::arrow_up},
        {"ArrowDown", NamedKey::arrow_down},
        {"Home", NamedKey::home},
        {"End", NamedKey::end},
        {"PageUp", NamedKey::page_up},
        {"PageDown", NamedKey::page_down},
        {"Delete", NamedKey::del},
        {"Insert", NamedKey::insert},
        {"F1", NamedKey::f1},
        {"F9", NamedKey::f9},
        {"F10", NamedKey::f10},
        {"F12", NamedKey::f12},
        {"a", U'a'},
        {"A", U'A'},
        {"\t", U'\t'},
        {"é", U'\u00E9'},
        {"Ж", U'\u0416'},
        {"€", U'\u20AC'},
        {"😀", U'\U0001F600'},
        {"enter", NoKey{}},
        {"", NoKey{}},
        {"shift", NoKey{}},
        {"arrowleft", NoKey{}},
        {"F13", NoKey{}},
        {"F0", NoKey{}},
        {"Unidentified", NoKey{}},
        {"CapsLock", NoKey{}},
        {"ab", NoKey{}},
        {"  ", NoKey{}},
        {"e\u0301", NoKey{}},  // two scalar values that look like one letter
        {"éé", NoKey{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const KeyStroke got = key_stroke(c.text);
        // The alternatives must agree before the values are compared: std::get on the wrong
        // alternative throws. ASSERT leaves the test at the first mismatch, so the lines below can
        // rely on c.expected holding the same kind as got.
        ASSERT_EQ(got.index(), c.expected.index());
        if (const auto* named = std::get_if<NamedKey>(&got)) {
            EXPECT_EQ(*named, std::get<NamedKey>(c.expected));
        }
        if (const auto* code_point = std::get_if<char32_t>(&got)) {
            // Compared as integers, so a failure prints the code points as numbers.
            EXPECT_EQ(static_cast<std::uint32_t>(*code_point),
                      static_cast<std::uint32_t>(std::get<char32_t>(c.expected)));
        }
    }
}

ControlEvent pointer(double x, double y, std::uint32_t w, std::uint32_t h) {
    return {ControlEvent::Pointer{x, y, w, h}};
}
ControlEvent click(std::string button) { return {ControlEvent::Click{std::move(button)}}; }
// Without an action the event stands for a complete keystroke, logged as "key enter" or "type
// U+00E9". The overload below carries a press or a release alone, logged with "down" or "up" at
// the end.
ControlEvent key(std::string text) { return {ControlEvent::Key{std::move(text), std::nullopt}}; }
ControlEvent key(std::string text, ControlEvent::Action action) {
    return {ControlEvent::Key{std::move(text), action}};
}
ControlEvent button(ControlEvent::ButtonName name, ControlEvent::Action action) {
    return {ControlEvent::Button{name, action}};
}
ControlEvent wheel(std::int32_t dx, std::int32_t dy) { return {ControlEvent::Wheel{dx, dy}}; }
// The cases below pin how a text is split: "\r\n" is one line break and gives one Enter, while
// "\r\r" is two and gives two. An empty text gives no action after the open.
ControlEvent text(std::string t) { return {ControlEvent::Text{std::move(t)}}; }

constexpr auto down = ControlEvent::Action::down;
constexpr auto up = ControlEvent::Action::up;

// Each expected log begins with "open", because the event source is opened even when the text
// names no key and nothing is posted afterwards. Unknown keys are therefore a success with no
// action, not an error.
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
        {key("Shift"), {"open", "key shift"}},
        {key("F12"), {"open", "key f12"}},
        // Texts that name nothing post nothing, and the command still succeeds.
        {key("enter"), {"open"}},
        {key(""), {"open"}},
        {key("shift", down), {"open"}},
        // Presses and releases alone.
        {key("Control", down), {"open", "key control down"}},
        {key("ArrowLeft", up), {"open", "key left up"}},
        {key("c", down), {"open", "char U+0063 down"}},
        {key("Ж", up), {"open", "char U+0416 up"}},
        {button(ControlEvent::ButtonName::left, down), {"open", "button left down"}},
        {button(ControlEvent::ButtonName::right, up), {"open", "button right up"}},
        // Whole notches, at most max_wheel_notches per axis and event.
        {wheel(-3, 2), {"open", "wheel -3 2"}},
        {wheel(2147483647, -2147483647 - 1), {"open", "wheel 100 -100"}},
        // A text is typed in order; line breaks and tabs are their keys.
        {text("aЖ\r\n\tb\n"),
         {"open", "type U+0061", "type U+0416", "key enter", "key tab", "type U+0062",
          "key enter"}},
        {text("\r\r"), {"open", "key enter", "key enter"}},
        {text(""), {"open"}},
    };
    for (const Case& c : cases) {
        // A new injector for each case keeps its log to the actions of this one event.
        testing::FakeInputInjector injector;
        auto result = inject_input(c.event, injector, screen_origin);
        ASSERT_TRUE(result.ok()) << result.error();
        // A successful injection has nothing to report, so the command's result is JSON null.
        EXPECT_TRUE(result->is_null());
        EXPECT_EQ(injector.log, c.log);
    }
}

// There are two ways to fail. If the source cannot be opened, the kind of event does not matter
// and the answer is no_access. If it opens but the action is refused, the sentence depends on the
// kind: wheel and button events share the click sentence, and typed text shares the key sentence.
TEST(InjectInput, EachFailureHasItsSentence) {
    const CommandError no_access{
        ErrorCode::input_no_access,
        "Your desktop does not allow Tellura to control the pointer and keyboard."};
    const CommandError pointer_blocked{
        ErrorCode::pointer_blocked, "Remote pointer movement was blocked by the operating system."};
    const CommandError click_blocked{ErrorCode::click_blocked,
                                     "Remote mouse click was blocked by the operating system."};
    const CommandError key_blocked{ErrorCode::key_blocked,
                                   "Remote key press was blocked by the operating system."};
    struct Case {
        ControlEvent event;
        bool available;
        // Names the fake's operation to refuse. It follows the injector call and not the event: a
        // whole "Ж" is refused under "type", its release alone under "char". Rows with available
        // false leave it empty, since opening already fails.
        const char* refuse;
        CommandError message;
        const char* logged;  // the cause, at debug level
    } const cases[] = {
        {pointer(0.5, 0.5, 10, 10), false, "", no_access,
         "remote input: opening the event source failed: fake"},
        {click("left"), false, "", no_access,
         "remote input: opening the event source failed: fake"},
        {key("a"), false, "", no_access, "remote input: opening the event source failed: fake"},
        {key("Shift"), false, "", no_access, "remote input: opening the event source failed: fake"},
        {pointer(0.5, 0.5, 10, 10), true, "move", pointer_blocked,
         "remote input: pointer move failed: fake"},
        {click("middle"), true, "click", click_blocked, "remote input: click failed: fake"},
        {key("Tab"), true, "key", key_blocked, "remote input: key failed: fake"},
        {key("Ж"), true, "type", key_blocked, "remote input: key failed: fake"},
        {key("Tab", down), true, "key", key_blocked, "remote input: key failed: fake"},
        {key("Ж", up), true, "char", key_blocked, "remote input: key failed: fake"},
        {text("aЖ"), true, "type", key_blocked, "remote input: key failed: fake"},
        {button(ControlEvent::ButtonName::middle, down), true, "button", click_blocked,
         "remote input: click failed: fake"},
        {wheel(0, 1), true, "wheel", click_blocked, "remote input: click failed: fake"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.message);
        // The capture has to exist before inject_input runs, or the debug line would be missed.
        testing::LogCapture captured;
        testing::FakeInputInjector injector;
        injector.available = c.available;
        injector.refuse = c.refuse;
        auto result = inject_input(c.event, injector, screen_origin);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.message);
        if (!c.available) {
            // A failed open ends the event: no action is tried after it.
            EXPECT_EQ(injector.log, std::vector<std::string>{"open"});
        }
        const auto line = captured.find(c.logged);
        ASSERT_TRUE(line.has_value()) << captured.everything();
        EXPECT_EQ(line->level, log::Level::debug);
        // What the technician typed is not logged: neither the key nor the character.
        const std::string text = captured.everything();
        // "0416" and "1046" are the code point of "Ж" in hexadecimal and decimal, so a character
        // logged as a number is found too. The whole list is checked for each case, whatever that
        // case typed.
        for (const char* typed : {"Tab", "tab", "Ж", "0416", "1046"}) {
            EXPECT_EQ(text.find(typed), std::string::npos) << typed << " in:\n" << text;
        }
    }
}

}  // namespace
}  // namespace tellura

namespace tellura {
namespace {

// The pointer lands in the shared display: its origin plus the event's own fractions of width
// and height; without a display to place it on, the move is refused with its sentence.
TEST(InjectInput, PointerLandsInTheSharedDisplay) {
    testing::FakeInputInjector injector;
    // Stands for a display whose top-left corner is at 960,40 on the screen. The event below then
    // lands at 960 + 0.5 * 960 = 1440 and 40 + 0.25 * 1080 = 310.
    const DisplayOrigin right_monitor = [] {
        return Result<PointerPoint, std::string>(PointerPoint{960, 40});
    };
    auto moved = inject_input(pointer(0.5, 0.25, 960, 1080), injector, right_monitor);
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(injector.log, (std::vector<std::string>{"open", "move 1440 310"}));

    testing::LogCapture captured;
    testing::FakeInputInjector lost;
    // The callback's error text goes to the debug log as the cause, while the caller gets the same
    // sentence as for a move the system blocked. The source is opened, but no move is posted.
    const DisplayOrigin none = [] {
        return Result<PointerPoint, std::string>(fail(std::string("no display")));
    };
    auto refused = inject_input(pointer(0.5, 0.5, 10, 10), lost, none);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              (CommandError{ErrorCode::pointer_blocked,
                            "Remote pointer movement was blocked by the operating system."}));
    EXPECT_EQ(lost.log, std::vector<std::string>{"open"});
    EXPECT_TRUE(captured.find("remote input: pointer move failed: no display").has_value())
        << captured.everything();
    // Other events need no display origin.
    auto clicked = inject_input(click("left"), lost, none);
    EXPECT_TRUE(clicked.ok());
}

}  // namespace
}  // namespace tellura
