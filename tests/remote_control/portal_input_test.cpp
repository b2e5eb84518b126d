// Input through the portal session on Wayland, in the private GNOME session of
// tests/support/gnome-session-run: the technician's events, as `inject_input` applies them,
// reach a Wayland client (tests/support/wayland-test-client) that records what it receives.
#include <chrono>
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/remote_control_commands.h"
#include "platform/capture.h"
#include "platform/input.h"
#include "platform/linux/portal/portal_input.h"
#include "support/child_process.h"

namespace tellura {
namespace {

using testing::ChildProcess;

const std::string support_dir = TELLURA_TEST_SUPPORT_DIR;

TEST(PortalKeysyms, KeysymsOfLatinOneAreTheCodePointOthersAreOffsetControlsHaveNone) {
    using platform::portal::keysym_for;
    EXPECT_EQ(keysym_for(U'a'), 0x61u);
    EXPECT_EQ(keysym_for(U'~'), 0x7eu);
    EXPECT_EQ(keysym_for(U'\u00e9'), 0xe9u);
    EXPECT_EQ(keysym_for(U'\u20ac'), 0x010020acu);
    EXPECT_EQ(keysym_for(U'\U0001F600'), 0x0101f600u);
    for (char32_t none : {U'\0', U'\n', U'\x7f', U'\x9f', char32_t{0xd800}, char32_t{0x110000}}) {
        EXPECT_EQ(keysym_for(none), 0u) << static_cast<unsigned>(none);
    }
}

// The sharing session of a stream, granted by the scripted customer, and the test client
// filling the shared monitor.
class PortalInput : public ::testing::Test {
protected:
    void SetUp() override {
        client_.emplace(std::vector<std::string>{support_dir + "/wayland-test-client", "3050a0"});
        ASSERT_EQ(client_->read_line(), "ready");
        ChildProcess customer({support_dir + "/portal-dialog", "share"});
        capture_->request_sharing();
        // A customer that found no dialog ends the wait rather than leaving it hanging.
        std::stop_source gave_up;
        std::jthread watch([&] {
            if (customer.wait() != 0) gave_up.request_stop();
        });
        auto granted = capture_->await_sharing(gave_up.get_token());
        watch.join();
        ASSERT_FALSE(gave_up.stop_requested()) << "the scripted customer found no dialog";
        ASSERT_TRUE(granted) << granted.error().detail;
    }
    void TearDown() override { capture_->end_sharing(); }

    // Applies `event` as the inject_input command does.
    void inject(const ControlEvent& event) {
        auto done = inject_input(event, *injector_);
        ASSERT_TRUE(done) << done.error();
    }

    // The next record of `type` the client received, skipping others.
    nlohmann::json next(const std::string& type,
                        std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        for (;;) {
            auto line = client_->read_line(bound);
            if (!line) return nullptr;
            auto record = nlohmann::json::parse(*line);
            if (record["type"] == type) return record;
        }
    }

    // mutter makes a session's virtual pointer and keyboard on their first events, and may drop
    // events that come while it does (measured with mutter 43: the first move only brings the
    // pointer in where it was, a first key can vanish). The cases start once each device is
    // seen to work: the pointer is shown at (x, y) of the stream, Escape reached the client.
    void warm_up_devices(double x, double y, int at_x, int at_y) {
        bool pointer = false;
        for (int attempt = 0; attempt < 5 && !pointer; ++attempt) {
            inject(ControlEvent{ControlEvent::Pointer{x, y, 1280, 720}});
            for (;;) {
                const auto record = next("motion", std::chrono::seconds(2));
                if (record.is_null()) break;
                if (record["x"] == at_x && record["y"] == at_y) {
                    pointer = true;
                    break;
                }
            }
        }
        ASSERT_TRUE(pointer) << "the pointer never reached the client";
        bool keyboard = false;
        for (int attempt = 0; attempt < 5 && !keyboard; ++attempt) {
            // Focus, as a technician gives it: the dialog's end may leave it elsewhere.
            inject(ControlEvent{ControlEvent::Click{"left"}});
            ASSERT_FALSE(next("button").is_null()) << "the focus click never reached the client";
            ASSERT_FALSE(next("button").is_null()) << "the focus click was never released";
            inject(ControlEvent{ControlEvent::Key{"Escape"}});
            for (;;) {
                const auto record = next("key", std::chrono::seconds(2));
                if (record.is_null()) break;
                if (record["keyval"] == 0xff1b && record["pressed"] == false) {
                    keyboard = true;
                    break;
                }
            }
        }
        ASSERT_TRUE(keyboard) << "no key ever reached the client";
    }

    std::unique_ptr<platform::ScreenCapture> capture_ = platform::make_screen_capture();
    std::unique_ptr<platform::InputInjector> injector_ = platform::make_input_injector();
    std::optional<ChildProcess> client_;
};

TEST_F(PortalInput, PointerLandsInTheStreamsCoordinates) {
    struct Case {
        double x, y;
        int want_x, want_y;
    };
    ASSERT_NO_FATAL_FAILURE(warm_up_devices(0.5, 0.5, 640, 360));
    const Case cases[] = {{0.25, 0.5, 320, 360}, {0.0, 0.0, 0, 0}, {0.999, 0.999, 1278, 719}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        inject(ControlEvent{ControlEvent::Pointer{c.x, c.y, 1280, 720}});
        // Positions from before (where the dialog's Share button was) may come first.
        nlohmann::json motion;
        do {
            motion = next("motion");
            ASSERT_FALSE(motion.is_null()) << "the pointer never reached the expected place";
        } while (motion["x"] != c.want_x || motion["y"] != c.want_y);
    }
}

TEST_F(PortalInput, ButtonsArriveAsPressAndRelease) {
    ASSERT_NO_FATAL_FAILURE(warm_up_devices(0.5, 0.25, 640, 180));
    const std::pair<const char*, int> buttons[] = {{"left", 1}, {"middle", 2}, {"right", 3}};
    for (const auto& [name, number] : buttons) {
        SCOPED_TRACE(name);
        inject(ControlEvent{ControlEvent::Click{name}});
        auto press = next("button");
        auto release = next("button");
        ASSERT_FALSE(release.is_null()) << "no button reached the client";
        EXPECT_EQ(press,
                  (nlohmann::json{{"type", "button"}, {"button", number}, {"pressed", true}}));
        EXPECT_EQ(release,
                  (nlohmann::json{{"type", "button"}, {"button", number}, {"pressed", false}}));
    }
}

TEST_F(PortalInput, KeysArriveByKeysym) {
    ASSERT_NO_FATAL_FAILURE(warm_up_devices(0.5, 0.5, 640, 360));
    struct Case {
        const char* key;
        unsigned keyval;
    };
    const Case cases[] = {
        {"Enter", 0xff0d}, {"Tab", 0xff09}, {"Escape", 0xff1b}, {"Backspace", 0xff08},
        {" ", 0x20},       {"a", 'a'},      {"A", 'A'},         {"7", '7'},
        {"?", '?'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        inject(ControlEvent{ControlEvent::Key{c.key}});
        nlohmann::json press;
        do {
            press = next("key");
            ASSERT_FALSE(press.is_null()) << "no key reached the client";
            // Releases, and Shift, pressed by the desktop for a character on the shifted level.
        } while (!press["pressed"] || press["keyval"] == 0xffe1 || press["keyval"] == 0xffe2);
        EXPECT_EQ(press["keyval"], c.keyval);
        EXPECT_EQ(press["pressed"], true);
    }
}

// The desktop maps a keysym to a key of its layout and drops a character the layout lacks; the
// portal says nothing back. This records what GNOME does with characters of the US layout's
// neighbours: whether each arrived before the Enter sent after it.
TEST_F(PortalInput, CharactersBeyondTheLayoutAreMeasured) {
    ASSERT_NO_FATAL_FAILURE(warm_up_devices(0.5, 0.5, 640, 360));
    for (const char* text : {"\u00e9", "\u20ac", "\u00df"}) {
        inject(ControlEvent{ControlEvent::Key{text}});
        inject(ControlEvent{ControlEvent::Key{"Enter"}});
        std::string arrived = "dropped";
        for (;;) {
            auto key = next("key");
            ASSERT_FALSE(key.is_null()) << "not even the Enter reached the client";
            if (!key["pressed"]) continue;
            if (key["keyval"] == 0xff0d) break;
            arrived = "typed as keyval " + key["keyval"].dump();
        }
        std::cout << "[ MEASURED ] " << text << ": " << arrived << '\n';
        RecordProperty(text, arrived);
    }
}

}  // namespace
}  // namespace tellura
