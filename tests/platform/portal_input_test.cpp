// Input through the portal session on Wayland, in the private GNOME session of
// tests/support/gnome-session-run: the technician's events, as `inject_input` and the stream's
// input thread apply them, reach a Wayland client (tests/support/wayland-test-client) that
// records what it receives.
#include <chrono>
#include <deque>
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xkbcommon/xkbcommon-keysyms.h>

#include "control/remote_input.h"
#include "main/remote_control_commands.h"
#include "platform/capture.h"
#include "platform/desktop.h"
#include "platform/input.h"
#include "platform/linux/portal/portal_input.h"
#include "support/child_process.h"
#include "support/portal_customer.h"

namespace tellura {
namespace {

using testing::PipedChildProcess;
using Json = nlohmann::json;

const std::string support_dir = TELLURA_TEST_SUPPORT_DIR;

constexpr std::uint32_t monitor_width = 1280;
constexpr std::uint32_t monitor_height = 720;

Json key_record(unsigned keyval, bool pressed) {
    return {{"type", "key"}, {"keyval", keyval}, {"pressed", pressed}};
}
Json button_record(int number, bool pressed) {
    return {{"type", "button"}, {"button", number}, {"pressed", pressed}};
}

// The sharing session of a stream, granted by the scripted customer, and the test client
// filling the shared monitor.
class PortalInput : public ::testing::Test {
protected:
    void SetUp() override {
        client_.emplace(std::vector<std::string>{support_dir + "/wayland-test-client", "3050a0"});
        ASSERT_EQ(client_->read_line(), "ready");
        auto answer = testing::ask_desktop(*capture_, support_dir, "share");
        ASSERT_EQ(answer.trouble, "");
        ASSERT_TRUE(answer.granted) << answer.granted.error().detail;
        // The keyboard focus comes back to the client once the desktop's dialog has gone, which
        // a busy desktop may do only after the dialog has left the screen: a key sent before
        // that reaches nobody.
        // The records read meanwhile stay for the test.
        ASSERT_TRUE(client_->write_line("focus"));
        for (;;) {
            auto line = client_->read_line(std::chrono::seconds(20));
            ASSERT_TRUE(line) << "the client never got the keyboard focus back";
            Json record = Json::parse(*line);
            if (record["type"] != "focus") {
                unread_.push_back(std::move(record));
            } else if (record.value("active", false)) {
                break;
            }
        }
    }
    void TearDown() override { capture_->end_sharing(); }

    // Applies `event` as the inject_input command does.
    void inject(const ControlEvent& event) {
        auto done = inject_input(event, *injector_, shared_display_origin(capture_));
        ASSERT_TRUE(done) << done.error();
    }
    void key(const char* text, std::optional<ControlEvent::Action> action = std::nullopt) {
        inject(ControlEvent{ControlEvent::Key{text, action}});
    }
    void move(double x, double y) {
        inject(ControlEvent{ControlEvent::Pointer{x, y, monitor_width, monitor_height}});
    }

    // The next record of `type` (any type when empty) the client received, skipping others;
    // null when none came in `bound`.
    Json next(const std::string& type, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        while (!unread_.empty()) {
            Json record = std::move(unread_.front());
            unread_.pop_front();
            if (type.empty() || record["type"] == type) return record;
        }
        for (;;) {
            auto line = client_->read_line(bound);
            if (!line) return nullptr;
            auto record = Json::parse(*line);
            if (type.empty() || record["type"] == type) return record;
        }
    }

    // The next button, pointer or wheel record.
    Json next_input() {
        for (;;) {
            Json record = next("");
            if (record.is_null() || (record["type"] != "key" && record["type"] != "focus")) {
                return record;
            }
        }
    }

    // The next key record, without its "string".
    Json next_key() {
        Json record = next("key");
        if (record.is_object()) record.erase("string");
        return record;
    }

    // The next key record that is not Shift.
    Json next_typed() {
        for (;;) {
            Json record = next_key();
            if (record.is_null() || record["keyval"] != XKB_KEY_Shift_L) return record;
        }
    }

    // Waits until the client reports the pointer at (x, y).
    void expect_pointer_at(int x, int y) {
        Json motion;
        do {
            motion = next("motion");
            ASSERT_FALSE(motion.is_null()) << "the pointer never reached " << x << "," << y;
        } while (motion["x"] != x || motion["y"] != y);
    }

    std::unique_ptr<platform::Desktop> desktop_ = platform::make_desktop();
    std::shared_ptr<platform::ScreenCapture> capture_ = desktop_->capture();
    std::shared_ptr<platform::InputInjector> injector_ = desktop_->input();
    std::optional<PipedChildProcess> client_;
    std::deque<Json> unread_;  // records the client sent before the test asked for them
};

// The first event after the grant counts: nothing but the product itself readies the desktop's
// devices.
TEST_F(PortalInput, PointerLandsInTheStreamsCoordinates) {
    struct Case {
        double x, y;
        int want_x, want_y;
    };
    // Not the monitor's centre first: the desktop may have put the pointer there already.
    const Case cases[] = {{0.25, 0.5, 320, 360},
                          {0.5, 0.5, 640, 360},
                          {0.0, 0.0, 0, 0},
                          {0.999, 0.999, 1278, 719},
                          // Beyond the monitor: at its edge.
                          {1.5, 2.0, 1279, 719}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        move(c.x, c.y);
        ASSERT_NO_FATAL_FAILURE(expect_pointer_at(c.want_x, c.want_y));
    }
}

// The first event after the grant is a click (the pointer is still where the desktop put it,
// over the client that fills the monitor).
TEST_F(PortalInput, ButtonsClickAndHold) {
    const std::pair<const char*, int> buttons[] = {{"left", 1}, {"middle", 2}, {"right", 3}};
    for (const auto& [name, number] : buttons) {
        SCOPED_TRACE(name);
        inject(ControlEvent{ControlEvent::Click{name}});
        EXPECT_EQ(next("button"), button_record(number, true));
        EXPECT_EQ(next("button"), button_record(number, false));
    }
    // Held across a move: a drag. A second press of a held button and a release of one that is
    // not held post nothing.
    auto opened = injector_->open_event_source(platform::Pacing::unpaced, {});
    ASSERT_TRUE(opened) << opened.error().detail;
    platform::InputEventSource& source = **opened;
    ASSERT_TRUE(source.button(platform::PointerButton::left, platform::Press::down));
    ASSERT_TRUE(source.button(platform::PointerButton::left, platform::Press::down));
    ASSERT_TRUE(source.move_pointer(320, 180));
    ASSERT_TRUE(source.button(platform::PointerButton::right, platform::Press::up));
    ASSERT_TRUE(source.button(platform::PointerButton::left, platform::Press::up));
    ASSERT_TRUE(source.click(platform::PointerButton::right));
    std::vector<Json> seen;
    for (Json record = next_input(); !record.is_null(); record = next_input()) {
        seen.push_back(record);
        if (record == button_record(3, false)) break;
    }
    const std::vector<Json> expected = {
        button_record(1, true),  {{"type", "motion"}, {"x", 320}, {"y", 180}},
        button_record(1, false), button_record(3, true),
        button_record(3, false),
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(PortalInput, TheWheelTurnsByNotches) {
    // Not the monitor's centre: the desktop may have put the pointer there already, and a move
    // to where it is reports nothing.
    move(0.25, 0.25);
    ASSERT_NO_FATAL_FAILURE(expect_pointer_at(320, 180));
    struct Case {
        std::int32_t dx, dy;
        std::vector<const char*> directions;
    };
    const Case cases[] = {
        {0, 2, {"down", "down"}},  {0, -1, {"up"}},          {1, 0, {"right"}},
        {-2, 0, {"left", "left"}}, {1, -1, {"up", "right"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
        inject(ControlEvent{ControlEvent::Wheel{c.dx, c.dy}});
        for (const char* direction : c.directions) {
            EXPECT_EQ(next("scroll"), (Json{{"type", "scroll"}, {"direction", direction}}));
        }
    }
}

TEST_F(PortalInput, NamedKeysAndCharactersArriveByKeysym) {
    struct Case {
        const char* key;
        unsigned keyval;
    };
    const Case cases[] = {
        {"Enter", XKB_KEY_Return},
        {"Tab", XKB_KEY_Tab},
        {"Escape", XKB_KEY_Escape},
        {"Backspace", XKB_KEY_BackSpace},
        {" ", XKB_KEY_space},
        {"ArrowLeft", XKB_KEY_Left},
        {"ArrowRight", XKB_KEY_Right},
        {"ArrowUp", XKB_KEY_Up},
        {"ArrowDown", XKB_KEY_Down},
        {"Home", XKB_KEY_Home},
        {"End", XKB_KEY_End},
        {"PageUp", XKB_KEY_Prior},
        {"PageDown", XKB_KEY_Next},
        {"Delete", XKB_KEY_Delete},
        {"Insert", XKB_KEY_Insert},
        {"F1", XKB_KEY_F1},
        {"F5", XKB_KEY_F5},
        {"F12", XKB_KEY_F12},
        {"Shift", XKB_KEY_Shift_L},
        {"Control", XKB_KEY_Control_L},
        {"Alt", XKB_KEY_Alt_L},
        {"a", 'a'},
        {"A", 'A'},
        {"7", '7'},
        {"?", '?'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        key(c.key);
        Json press;
        do {
            press = next_key();
            ASSERT_FALSE(press.is_null()) << "no key reached the client";
            // Shift, pressed by the desktop for a character on the shifted level.
        } while (c.keyval != XKB_KEY_Shift_L && press["keyval"] == XKB_KEY_Shift_L);
        EXPECT_EQ(press, key_record(c.keyval, true));
        Json release;
        do {
            release = next_key();
            ASSERT_FALSE(release.is_null()) << "the key was never released";
        } while (c.keyval != XKB_KEY_Shift_L && release["keyval"] == XKB_KEY_Shift_L);
        // GTK may report a key released under Shift by its other level.
        EXPECT_EQ(release["pressed"], false);
    }
}

// Shift held by the technician, then the letter their browser names under it: a capital. The
// desktop lifts and presses Shift again around a character it types with Shift itself.
TEST_F(PortalInput, ShiftHeldTypesCapitals) {
    auto input = RemoteInput::start(injector_, {0, 0, monitor_width, monitor_height});
    input->deliver(R"({"type":"key","key":"Shift","action":"down"})");
    EXPECT_EQ(next_key(), key_record(XKB_KEY_Shift_L, true));
    input->deliver(R"({"type":"key","key":"Q"})");
    EXPECT_EQ(next_typed(), key_record('Q', true));
    EXPECT_EQ(next_typed(), key_record('Q', false));
    input->deliver(R"({"type":"key","key":"Shift","action":"up"})");
    input->deliver(R"({"type":"key","key":"q"})");
    EXPECT_EQ(next_typed(), key_record('q', true));
    EXPECT_EQ(next_typed(), key_record('q', false));
}

// What a source holds when its user ends (a stream's input thread, a technician gone mid-drag)
// comes up with release_all, latest first.
TEST_F(PortalInput, ReleaseAllLetsGoOfHeldButtonsAndKeys) {
    auto opened = injector_->open_event_source(platform::Pacing::unpaced, {});
    ASSERT_TRUE(opened) << opened.error().detail;
    platform::InputEventSource& source = **opened;
    ASSERT_TRUE(source.move_pointer(320, 180));  // not the centre (see TheWheelTurnsByNotches)
    ASSERT_NO_FATAL_FAILURE(expect_pointer_at(320, 180));
    ASSERT_TRUE(source.button(platform::PointerButton::right, platform::Press::down));
    ASSERT_TRUE(source.key(platform::NamedKey::control, platform::Press::down));
    ASSERT_TRUE(source.character_key(U'x', platform::Press::down));
    EXPECT_EQ(next("button"), button_record(3, true));
    EXPECT_EQ(next_key(), key_record(XKB_KEY_Control_L, true));
    EXPECT_EQ(next_key(), key_record('x', true));

    ASSERT_TRUE(source.release_all());
    EXPECT_EQ(next("button"), button_record(3, false));
    EXPECT_EQ(next_key(), key_record('x', false));
    EXPECT_EQ(next_key(), key_record(XKB_KEY_Control_L, false));
    // Nothing is held any more: a second call posts nothing, a later key comes as itself.
    ASSERT_TRUE(source.release_all());
    ASSERT_TRUE(source.click_key(platform::NamedKey::enter));
    EXPECT_EQ(next_key(), key_record(XKB_KEY_Return, true));
}

// The stream's own path: control messages through RemoteInput's unpaced thread, and its stop()
// releasing what the technician still held.
TEST_F(PortalInput, TheStreamsInputThreadDrivesTheDesktop) {
    auto selection = capture_->displays();
    ASSERT_TRUE(selection) << selection.error().detail;
    ASSERT_EQ(selection->size(), 1u);
    const platform::CaptureDisplay& display = selection->front();
    auto input = RemoteInput::start(
        injector_, {display.x_points, display.y_points, monitor_width, monitor_height});
    input->deliver(R"(["pointer",0.75,0.5,1,1])");
    input->deliver(R"({"type":"button","button":"left","action":"down"})");
    input->deliver(R"({"type":"text","text":"hi"})");
    input->deliver(R"({"type":"key","key":"Shift","action":"down"})");
    ASSERT_NO_FATAL_FAILURE(expect_pointer_at(960, 360));
    EXPECT_EQ(next("button"), button_record(1, true));
    EXPECT_EQ(next_key(), key_record('h', true));
    EXPECT_EQ(next_key(), key_record('h', false));
    EXPECT_EQ(next_key(), key_record('i', true));
    EXPECT_EQ(next_key(), key_record('i', false));
    EXPECT_EQ(next_key(), key_record(XKB_KEY_Shift_L, true));
    input->stop();
    EXPECT_EQ(next("button"), button_record(1, false));
    EXPECT_EQ(next_key(), key_record(XKB_KEY_Shift_L, false));
}

// The desktop maps a keysym to a key of its layout and drops a character the layout lacks; the
// portal says nothing back. This records what GNOME does with characters of the US layout's
// neighbours: whether each arrived before the Enter sent after it.
TEST_F(PortalInput, CharactersBeyondTheLayoutAreMeasured) {
    for (const char* text : {"\u00e9", "\u20ac", "\u00df", "\u00e4"}) {
        key(text);
        key("Enter");
        std::string arrived = "dropped";
        for (;;) {
            auto record = next_key();
            ASSERT_FALSE(record.is_null()) << "not even the Enter reached the client";
            if (!record["pressed"]) continue;
            if (record["keyval"] == XKB_KEY_Return) break;
            arrived = "typed as keyval " + record["keyval"].dump();
        }
        std::cout << "[ MEASURED ] " << text << ": " << arrived << '\n';
        RecordProperty(text, arrived);
    }
}

}  // namespace
}  // namespace tellura
