// The XTest backend against a real X server: where the pointer lands, which button and which
// character a test window receives, and that the keyboard map is left as it was.
#include "platform/linux/xtest_input/xtest_input.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "main/errors.h"
#include "main/remote_control_commands.h"
#include "platform/desktop.h"
#include "platform/input.h"
#include "support/allowed_session.h"
#include "support/keysym_cases.h"
#include "support/xvfb.h"

// Xlib's macros (Bool, None, ...) clash with names above: its headers come last.
#include "platform/linux/xtest_input/spare_keycodes.h"
#include "platform/linux/xtest_input/x_connection.h"
#include "support/x_observer.h"

namespace tellura {
namespace {

using platform::xtest::XTestInputInjector;
using platform::xtest::XTestInputOptions;
using testing::character_of;
using testing::look_up;
using testing::Observer;
using testing::screen_height;
using testing::screen_width;
using testing::Typed;

class XTestInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xvfb_ = new testing::Xvfb(screen_width, screen_height); }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        // The backend finds the desktop session the way the product does: through $DISPLAY.
        ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
        observer_ = std::make_unique<Observer>(xvfb_->display());
        map_before_ = observer_->keyboard_map();
    }

    void TearDown() override {
        if (injector_) injector_->restore_spare_keycodes_now();
    }

    // Borrowed keycodes stay mapped until the test restores them, so a slow observer still
    // reads the character.
    void use_injector(XTestInputOptions options = {std::chrono::hours(1), 4}) {
        injector_ = std::make_shared<XTestInputInjector>(options);
        testing::allow_a_session(state_);
        dispatcher_ = std::make_unique<Dispatcher>(std::vector<Command>{
            inject_input_command(injector_, shared_display_origin(desktop_->capture()))});
    }

    CommandResult call(const std::string& event_json) {
        if (!dispatcher_) use_injector();
        auto args = json::parse(R"({"event":)" + event_json + "}");
        if (!args) throw std::runtime_error(args.error());
        return dispatcher_->dispatch("inject_input", *args, context_);
    }

    void expect_success(const std::string& event_json) {
        auto result = call(event_json);
        ASSERT_TRUE(result.ok()) << event_json << ": " << result.error();
        EXPECT_TRUE(result->is_null());
    }

    static inline testing::Xvfb* xvfb_ = nullptr;
    std::unique_ptr<Observer> observer_;
    std::vector<KeySym> map_before_;
    std::shared_ptr<XTestInputInjector> injector_;
    std::unique_ptr<Dispatcher> dispatcher_;
    AppState state_;
    Settings settings_{"https://default.example", ""};
    const std::unique_ptr<platform::Desktop> desktop_ = platform::make_desktop();
    CommandContext context_{state_, settings_, *desktop_};
};

TEST_F(XTestInputTest, PointerLandsWhereTheRuleSays) {
    struct Case {
        const char* event;
        int x;
        int y;
    } const cases[] = {
        {R"({"type":"pointer","x":0.5,"y":0.5,"width":1440,"height":900})", 720, 450},
        {R"(["pointer",0.25,0.1,1440,900])", 360, 90},
        {R"({"type":"pointer","x":-0.3,"y":0.5,"width":1440,"height":900})", 0, 450},
        {R"({"type":"pointer","x":7,"y":2,"width":1000,"height":600})", 999, 599},
        {R"({"type":"pointer","x":1,"y":0.5,"width":1440,"height":900})", 1439, 450},
        {R"({"type":"pointer","x":0.9999,"y":0.9999,"width":3,"height":3})", 2, 2},
        {R"({"type":"pointer","x":0.8,"y":0.5,"width":0,"height":900})", 0, 450},
        // Beyond the screen the pointer stops at its edge: the server clamps, and a position
        // beyond the protocol's 16-bit range must not wrap around to somewhere else.
        {R"({"type":"pointer","x":1,"y":1,"width":5000,"height":2000})", screen_width - 1,
         screen_height - 1},
        {R"({"type":"pointer","x":1,"y":0.5,"width":100000,"height":900})", screen_width - 1, 450},
        {R"({"type":"pointer","x":1,"y":1,"width":4294967295,"height":4294967295})",
         screen_width - 1, screen_height - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        expect_success(c.event);
        EXPECT_EQ(observer_->pointer(), std::make_pair(c.x, c.y));
    }
}

TEST_F(XTestInputTest, ClicksArriveAsTheRightButtonWhereThePointerIs) {
    expect_success(R"(["pointer",0.5,0.5,200,400])");
    struct Case {
        const char* button;
        unsigned int number;
    } const cases[] = {
        {"left", 1}, {"right", 3}, {"middle", 2}, {"Middle", 1}, {"Right", 1}, {"", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        expect_success(std::string(R"({"type":"click","button":")") + c.button + "\"}");
        auto press = observer_->next_input();
        ASSERT_TRUE(press);
        ASSERT_EQ(press->type, ButtonPress);
        EXPECT_EQ(press->xbutton.button, c.number);
        EXPECT_EQ(press->xbutton.x_root, 100);
        EXPECT_EQ(press->xbutton.y_root, 200);
        auto release = observer_->next_input();
        ASSERT_TRUE(release);
        ASSERT_EQ(release->type, ButtonRelease);
        EXPECT_EQ(release->xbutton.button, c.number);
    }
}

TEST_F(XTestInputTest, KeysArriveAsTheRightCharacters) {
    struct Case {
        const char* key;  // JSON string contents
        KeySym keysym;
        const char* text;  // what XLookupString gives (Latin-1), or null to skip the check
        bool shift;
    } const cases[] = {
        {" ", XK_space, " ", false},
        {"Tab", XK_Tab, "\t", false},
        {"Enter", XK_Return, "\r", false},
        {"Escape", XK_Escape, "\x1b", false},
        {"Backspace", XK_BackSpace, "\b", false},
        {"a", XK_a, "a", false},
        {"A", XK_A, "A", true},
        {"~", XK_asciitilde, "~", true},
        // Not on the server's US layout: typed through a borrowed keycode.
        {"é", XK_eacute, "\xe9", false},
        {"Ж", XK_Cyrillic_ZHE, nullptr, false},
        {"€", XK_EuroSign, nullptr, false},
        {"😀", 0x101F600, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        expect_success(std::string(R"({"type":"key","key":")") + c.key + "\"}");
        auto press = observer_->next_key_press();
        ASSERT_TRUE(press);
        const Typed typed = look_up(*press);
        EXPECT_EQ(typed.keysym, c.keysym) << std::hex << typed.keysym;
        if (c.text != nullptr) {
            EXPECT_EQ(typed.text, c.text);
        }
        EXPECT_EQ(typed.shift, c.shift);
        auto release = observer_->next_input();
        ASSERT_TRUE(release);
        EXPECT_EQ(release->type, KeyRelease);
        EXPECT_EQ(release->xkey.keycode, press->keycode);
    }
    injector_->restore_spare_keycodes_now();
    EXPECT_EQ(observer_->keyboard_map(), map_before_);
}

TEST_F(XTestInputTest, TextsThatNameNoKeyPostNothing) {
    for (const char* key : {"enter", "", "shift", "arrowleft", "F13", "ab"}) {
        SCOPED_TRACE(key);
        expect_success(std::string(R"({"type":"key","key":")") + key + "\"}");
    }
    // Whatever arrives first came from the marker, so the texts above posted nothing.
    expect_success(R"({"type":"key","key":"Tab"})");
    auto first = observer_->next_input();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->type, KeyPress);
    EXPECT_EQ(look_up(first->xkey).keysym, static_cast<KeySym>(XK_Tab));
}

TEST_F(XTestInputTest, BorrowedKeycodesTakeTurnsAndComeBack) {
    // Two borrowable keycodes for five characters: later ones reuse keys still borrowed.
    use_injector({std::chrono::hours(1), 2});
    struct Case {
        const char* key;
        KeySym keysym;
    } const cases[] = {
        {"Ж", XK_Cyrillic_ZHE}, {"Ю", XK_Cyrillic_YU}, {"Я", XK_Cyrillic_YA},
        {"Ж", XK_Cyrillic_ZHE}, {"ß", XK_ssharp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        expect_success(std::string(R"(["key",")") + c.key + "\"]");
        auto press = observer_->next_key_press();
        ASSERT_TRUE(press);
        EXPECT_EQ(look_up(*press).keysym, c.keysym);
    }
    EXPECT_NE(observer_->keyboard_map(), map_before_) << "borrowed keys stay mapped for now";
    injector_->restore_spare_keycodes_now();
    EXPECT_EQ(observer_->keyboard_map(), map_before_);
}

// One borrowed keycode carries two characters: the second on the Shift level. Typing either
// again maps nothing.
TEST_F(XTestInputTest, ABorrowedKeycodeCarriesTwoCharacters) {
    use_injector({std::chrono::hours(1), 1});
    struct Case {
        const char* key;
        KeySym keysym;
        bool shift;
    } const cases[] = {
        {"Ж", XK_Cyrillic_ZHE, false},
        {"Ю", XK_Cyrillic_YU, true},
        {"Ж", XK_Cyrillic_ZHE, false},
        {"Ю", XK_Cyrillic_YU, true},
    };
    std::optional<unsigned int> keycode;
    std::vector<KeySym> map_after_two;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        expect_success(std::string(R"(["key",")") + c.key + "\"]");
        auto press = observer_->next_key_press();
        ASSERT_TRUE(press);
        const Typed typed = look_up(*press);
        EXPECT_EQ(typed.keysym, c.keysym);
        EXPECT_EQ(typed.shift, c.shift);
        if (!keycode) keycode = press->keycode;
        EXPECT_EQ(press->keycode, *keycode);
        if (map_after_two.empty() && c.shift) map_after_two = observer_->keyboard_map();
    }
    EXPECT_EQ(observer_->keyboard_map(), map_after_two) << "typing them again mapped nothing";
    injector_->restore_spare_keycodes_now();
    EXPECT_EQ(observer_->keyboard_map(), map_before_);
}

TEST_F(XTestInputTest, TheTimerRestoresTheMapAfterItsDelay) {
    use_injector({std::chrono::milliseconds(5), 4});
    expect_success(R"({"type":"key","key":"Ж"})");
    auto press = observer_->next_key_press();
    ASSERT_TRUE(press);
    injector_->wait_until_spare_keycodes_restored();
    EXPECT_EQ(observer_->keyboard_map(), map_before_);
}

// A restore talks to the server without the lock that every key press takes: with one held
// half-way, a layout key and a character that needs a keycode of its own are both served.
TEST_F(XTestInputTest, AKeyPressDoesNotWaitForARestore) {
    using platform::xtest::XConnection;
    std::promise<void> restore_started;
    std::promise<void> let_go;
    const std::shared_future<void> let_go_future = let_go.get_future().share();
    std::atomic<bool> held_until_bound{false};
    platform::xtest::SpareKeycodes spares(
        std::chrono::hours(1), std::chrono::milliseconds(0), 4,
        [&, first = true](const std::string& display_name) mutable {
            if (std::exchange(first, false)) {
                restore_started.set_value();
                // A key press stuck behind this restore would never open the latch: the bound
                // makes that a failure instead of a hang.
                if (let_go_future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                    held_until_bound = true;
                }
            }
            return XConnection::open(display_name.c_str());
        });
    auto connection = XConnection::open(xvfb_->display().c_str());
    ASSERT_TRUE(connection) << connection.error();
    const std::string name = (*connection)->name();

    auto first = spares.acquire(**connection, 0x1000416);  // Ж
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->borrowed);
    spares.release(name, first->keycode, first->level);
    std::thread restorer([&] { spares.restore_now(); });
    restore_started.get_future().wait();

    auto plain = spares.acquire(**connection, XK_a);
    auto other = spares.acquire(**connection, 0x100042E);  // Ю
    let_go.set_value();
    restorer.join();
    EXPECT_FALSE(held_until_bound) << "a key press waited for the restore";
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->borrowed);
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(other->borrowed);
    EXPECT_NE(other->keycode, first->keycode) << "the keycode under restore was handed out";
    spares.release(name, other->keycode, other->level);
    spares.restore_now();
    EXPECT_EQ(observer_->keyboard_map(), map_before_);
}

TEST_F(XTestInputTest, ReleasingTheInjectorRestoresTheMap) {
    use_injector({std::chrono::milliseconds(50), 4});
    expect_success(R"({"type":"key","key":"€"})");
    auto press = observer_->next_key_press();
    ASSERT_TRUE(press);
    EXPECT_EQ(look_up(*press).keysym, static_cast<KeySym>(XK_EuroSign));
    // Dropping the command table ends the injector, which waits for the pending restore.
    dispatcher_.reset();
    injector_.reset();
    EXPECT_EQ(observer_->keyboard_map(), map_before_);
}

TEST_F(XTestInputTest, WithoutADisplayEveryEventNeedsThePermissionText) {
    for (const char* display : {"", ":4095"}) {
        SCOPED_TRACE(display);
        if (*display == '\0') {
            ::unsetenv("DISPLAY");
        } else {
            ::setenv("DISPLAY", display, 1);
        }
        for (const char* event : {R"(["pointer",0.5,0.5,100,100])", R"(["click","left"])",
                                  R"(["key","a"])", R"(["key","enter"])"}) {
            SCOPED_TRACE(event);
            auto result = call(event);
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(
                result.error(),
                (CommandError{
                    ErrorCode::input_no_access,
                    "Your desktop does not allow Tellura to control the pointer and keyboard."}));
        }
    }
}

// A display server that offers no synthetic input is treated like a missing permission.
TEST(XTestInputWithoutExtension, NeedsThePermissionText) {
    const testing::Xvfb xvfb(640, 480, {"-extension", "XTEST"});
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    auto injector = std::make_shared<XTestInputInjector>();
    const std::unique_ptr<platform::Desktop> desktop = platform::make_desktop();
    const Dispatcher dispatcher(
        {inject_input_command(injector, shared_display_origin(desktop->capture()))});
    AppState state;
    const Settings settings{"https://default.example", ""};
    CommandContext context{state, settings, *desktop};
    testing::allow_a_session(state);
    for (const char* event :
         {R"(["pointer",0.5,0.5,100,100])", R"(["click","right"])", R"(["key","Ж"])"}) {
        SCOPED_TRACE(event);
        auto args = json::parse(std::string(R"({"event":)") + event + "}");
        ASSERT_TRUE(args.ok());
        auto result = dispatcher.dispatch("inject_input", *args, context);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(),
                  (CommandError{
                      ErrorCode::input_no_access,
                      "Your desktop does not allow Tellura to control the pointer and keyboard."}));
    }
}

// An X error on the backend's connection is reported to it and never reaches the process-wide
// handler (whose default would end the process).
TEST_F(XTestInputTest, XErrorsStayOnTheirConnection) {
    static int global_errors = 0;
    global_errors = 0;
    const XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) {
        ++global_errors;
        return 0;
    });
    {
        auto connection = platform::xtest::XConnection::open(nullptr);
        ASSERT_TRUE(connection.ok()) << connection.error();
        Display* display = (*connection)->display();
        KeySym sym = XK_a;
        // Keycode 1 is below every server's minimum: BadValue.
        XChangeKeyboardMapping(display, 1, 1, &sym, 1);
        const auto error = (*connection)->sync();
        ASSERT_TRUE(error);
        EXPECT_NE(error->find("BadValue"), std::string::npos) << *error;
        EXPECT_FALSE((*connection)->sync()) << "an error is reported once";
    }
    XSetErrorHandler(previous);
    EXPECT_EQ(global_errors, 0);
    EXPECT_EQ(observer_->keyboard_map(), map_before_);
}

std::unique_ptr<platform::InputEventSource> open_unpaced(platform::InputInjector& injector) {
    auto source = injector.open_event_source(platform::Pacing::unpaced, {});
    if (!source) throw std::runtime_error("no event source: " + source.error().detail);
    return std::move(source).value();
}

using platform::NamedKey;
using platform::PointerButton;
using platform::Press;

TEST_F(XTestInputTest, ButtonsPressDragAndReleaseApart) {
    use_injector();
    auto source = open_unpaced(*injector_);
    ASSERT_TRUE(source->move_pointer(100, 120).ok());
    ASSERT_TRUE(source->button(PointerButton::left, Press::down).ok());
    ASSERT_TRUE(source->move_pointer(300, 200).ok());
    ASSERT_TRUE(source->button(PointerButton::left, Press::up).ok());
    // A release of a button that is not held posts nothing.
    ASSERT_TRUE(source->button(PointerButton::right, Press::up).ok());
    ASSERT_TRUE(source->click(PointerButton::middle).ok());

    auto press = observer_->next_input();
    ASSERT_TRUE(press);
    ASSERT_EQ(press->type, ButtonPress);
    EXPECT_EQ(press->xbutton.button, 1u);
    EXPECT_EQ(std::make_pair(press->xbutton.x_root, press->xbutton.y_root),
              std::make_pair(100, 120));
    auto release = observer_->next_input();
    ASSERT_TRUE(release);
    ASSERT_EQ(release->type, ButtonRelease);
    EXPECT_EQ(release->xbutton.button, 1u);
    EXPECT_EQ(std::make_pair(release->xbutton.x_root, release->xbutton.y_root),
              std::make_pair(300, 200));
    EXPECT_NE(release->xbutton.state & Button1Mask, 0u) << "the button was held while moving";
    auto next = observer_->next_input();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->type, ButtonPress);
    EXPECT_EQ(next->xbutton.button, 2u);
}

TEST_F(XTestInputTest, WheelNotchesAreClicksOfButtonsFourToSeven) {
    use_injector();
    auto source = open_unpaced(*injector_);
    ASSERT_TRUE(source->wheel(0, 2).ok());
    ASSERT_TRUE(source->wheel(-1, 0).ok());
    ASSERT_TRUE(source->wheel(1, -1).ok());
    ASSERT_TRUE(source->wheel(0, 0).ok());
    ASSERT_TRUE(source->click(PointerButton::left).ok());  // marks the end
    for (const unsigned int expected : {5u, 5u, 6u, 4u, 7u, 1u}) {
        SCOPED_TRACE(expected);
        auto press = observer_->next_input();
        ASSERT_TRUE(press);
        ASSERT_EQ(press->type, ButtonPress);
        EXPECT_EQ(press->xbutton.button, expected);
        auto release = observer_->next_input();
        ASSERT_TRUE(release);
        ASSERT_EQ(release->type, ButtonRelease);
        EXPECT_EQ(release->xbutton.button, expected);
    }
}

// Ctrl+C as the technician sends it: Control down, "c", Control up; the character keeps the
// modifier that the technician holds.
TEST_F(XTestInputTest, HeldModifiersApplyToCharacters) {
    use_injector();
    auto source = open_unpaced(*injector_);
    ASSERT_TRUE(source->key(NamedKey::control, Press::down).ok());
    ASSERT_TRUE(source->type_character(U'c').ok());
    ASSERT_TRUE(source->character_key(U'a', Press::down).ok());
    ASSERT_TRUE(source->character_key(U'a', Press::up).ok());
    ASSERT_TRUE(source->key(NamedKey::control, Press::up).ok());
    ASSERT_TRUE(source->type_character(U'c').ok());

    for (const auto& [keysym, control] : {std::pair{XK_c, true}, {XK_a, true}, {XK_c, false}}) {
        SCOPED_TRACE(keysym);
        auto press = observer_->next_key_press();
        ASSERT_TRUE(press);
        EXPECT_EQ(look_up(*press).keysym, static_cast<KeySym>(keysym));
        EXPECT_EQ((press->state & ControlMask) != 0, control);
    }
    EXPECT_FALSE(observer_->anything_pressed());
}

// While the technician holds Shift, a character still comes out as itself: "A" with Shift, and a
// character of a plain level (typed elsewhere with Caps Lock, or borrowed on a keycode whose
// Shift level carries another character) without it; Shift is held again afterwards.
TEST_F(XTestInputTest, HeldShiftDoesNotChangeTheCharacter) {
    use_injector({std::chrono::hours(1), 1});
    auto source = open_unpaced(*injector_);
    // One keycode carries Ж plainly and Ю on its Shift level.
    ASSERT_TRUE(source->type_character(U'\u0416').ok());
    ASSERT_TRUE(source->type_character(U'\u042E').ok());
    ASSERT_TRUE(source->key(NamedKey::shift, Press::down).ok());
    ASSERT_TRUE(source->type_character(U'A').ok());
    ASSERT_TRUE(source->type_character(U'a').ok());
    ASSERT_TRUE(source->type_character(U'\u0416').ok());
    ASSERT_TRUE(source->type_character(U'\u042E').ok());
    ASSERT_TRUE(source->character_key(U'b', Press::down).ok());
    ASSERT_TRUE(source->character_key(U'b', Press::up).ok());
    ASSERT_TRUE(source->key(NamedKey::shift, Press::up).ok());
    for (const KeySym expected :
         {KeySym{XK_Cyrillic_ZHE}, KeySym{XK_Cyrillic_YU}, KeySym{XK_A}, KeySym{XK_a},
          KeySym{XK_Cyrillic_ZHE}, KeySym{XK_Cyrillic_YU}, KeySym{XK_b}}) {
        SCOPED_TRACE(expected);
        auto press = observer_->next_key_press();
        ASSERT_TRUE(press);
        EXPECT_EQ(look_up(*press).keysym, expected);
    }
    EXPECT_FALSE(observer_->anything_pressed());
}

// The keysym a client reads for each character is the one the portal backend sends for it
// (tests/support/keysym_cases.h), and a character without one posts nothing.
TEST_F(XTestInputTest, CharactersArriveUnderTheSharedKeysyms) {
    use_injector({std::chrono::hours(1), 16});
    auto source = open_unpaced(*injector_);
    for (const auto& c : testing::keysym_cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.code_point));
        auto typed = source->type_character(c.code_point);
        if (c.keysym == 0) {
            EXPECT_FALSE(typed.ok());
            continue;
        }
        ASSERT_TRUE(typed.ok()) << typed.error().detail;
        auto press = observer_->next_key_press();
        ASSERT_TRUE(press);
        EXPECT_EQ(look_up(*press).keysym, static_cast<KeySym>(c.keysym));
    }
    // Whatever arrives next came from the marker: the refused characters posted nothing.
    ASSERT_TRUE(source->click_key(NamedKey::tab).ok());
    auto marker = observer_->next_key_press();
    ASSERT_TRUE(marker);
    EXPECT_EQ(look_up(*marker).keysym, static_cast<KeySym>(XK_Tab));
}

// Caps Lock on the customer's keyboard does not turn the technician's characters' case, and
// stays on.
TEST_F(XTestInputTest, CapsLockDoesNotChangeTypedCharacters) {
    use_injector();
    Display* display = observer_->display();
    XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
    XSync(display, False);
    struct Unlock {
        Display* display;
        ~Unlock() {
            XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
            XSync(display, False);
        }
    } const unlock{display};

    auto source = open_unpaced(*injector_);
    struct Case {
        char32_t code_point;
        KeySym keysym;
        const char* text;
    } const cases[] = {
        {U'a', XK_a, "a"},
        {U'A', XK_A, "A"},
        {U'\u00E9', XK_eacute, "\xe9"},  // borrowed
        {U'z', XK_z, "z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.code_point));
        ASSERT_TRUE(source->type_character(c.code_point).ok());
        auto press = observer_->next_key_press();
        ASSERT_TRUE(press);
        const Typed typed = look_up(*press);
        EXPECT_EQ(typed.keysym, c.keysym);
        EXPECT_EQ(typed.text, c.text);
    }
    XkbStateRec state{};
    ASSERT_EQ(XkbGetState(display, XkbUseCoreKbd, &state), Success);
    EXPECT_NE(state.locked_mods & LockMask, 0) << "Caps Lock is on again";
}

// Whatever a source holds is released by release_all(), and by its end.
TEST_F(XTestInputTest, ReleaseAllLetsGoOfEverythingHeld) {
    use_injector();
    auto source = open_unpaced(*injector_);
    ASSERT_TRUE(source->key(NamedKey::shift, Press::down).ok());
    ASSERT_TRUE(source->character_key(U'\u0416', Press::down).ok());  // a borrowed keycode
    ASSERT_TRUE(source->character_key(U'\u0416', Press::down).ok());  // repeated: nothing more
    ASSERT_TRUE(source->button(PointerButton::right, Press::down).ok());
    EXPECT_TRUE(observer_->anything_pressed());
    ASSERT_TRUE(source->release_all().ok());
    EXPECT_FALSE(observer_->anything_pressed());

    // Shift, Ж (with Shift lifted around it), the button; then the three releases.
    int presses = 0, releases = 0;
    while (presses + releases < 8) {
        auto event = observer_->next_input();
        ASSERT_TRUE(event) << presses << " presses, " << releases << " releases";
        if (event->type == KeyPress || event->type == ButtonPress) ++presses;
        if (event->type == KeyRelease || event->type == ButtonRelease) ++releases;
    }
    EXPECT_EQ(presses, 4);
    EXPECT_EQ(releases, 4);

    ASSERT_TRUE(source->key(NamedKey::control, Press::down).ok());
    ASSERT_TRUE(source->button(PointerButton::left, Press::down).ok());
    EXPECT_TRUE(observer_->anything_pressed());
    source.reset();
    EXPECT_FALSE(observer_->anything_pressed());
    injector_->restore_spare_keycodes_now();
    EXPECT_EQ(observer_->keyboard_map(), map_before_);
}

// Control characters are no text: refused, with nothing posted, also through inject_input.
TEST_F(XTestInputTest, ControlCharactersAreRefused) {
    use_injector();
    auto source = open_unpaced(*injector_);
    for (const char32_t c : {U'\x01', U'\t', U'\n', U'\x1b', U'\x7f', U'\u0085'}) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        auto typed = source->type_character(c);
        ASSERT_FALSE(typed.ok());
        EXPECT_EQ(typed.error().kind, platform::InputErrorKind::refused);
        EXPECT_FALSE(source->character_key(c, Press::down).ok());
    }
    for (const char* event : {R"({"type":"key","key":"\u0007"})", R"(["key","\t","down"])",
                              R"({"type":"text","text":"\u0000"})"}) {
        SCOPED_TRACE(event);
        auto result = call(event);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(),
                  (CommandError{ErrorCode::key_blocked,
                                "Remote key press was blocked by the operating system."}));
    }
    expect_success(R"({"type":"key","key":"Tab"})");
    auto first = observer_->next_input();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->type, KeyPress);
    EXPECT_EQ(look_up(first->xkey).keysym, static_cast<KeySym>(XK_Tab));
}

// The named keys a technician needs reach the client as their keysyms.
TEST_F(XTestInputTest, NamedKeysArriveAsTheirKeysyms) {
    use_injector();
    struct Case {
        const char* key;
        KeySym keysym;
    } const cases[] = {
        {"ArrowLeft", XK_Left}, {"ArrowRight", XK_Right},
        {"ArrowUp", XK_Up},     {"ArrowDown", XK_Down},
        {"Home", XK_Home},      {"End", XK_End},
        {"PageUp", XK_Prior},   {"PageDown", XK_Next},
        {"Delete", XK_Delete},  {"Insert", XK_Insert},
        {"F1", XK_F1},          {"F12", XK_F12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        expect_success(std::string(R"({"type":"key","key":")") + c.key + "\"}");
        auto press = observer_->next_key_press();
        ASSERT_TRUE(press);
        EXPECT_EQ(look_up(*press).keysym, c.keysym);
        auto release = observer_->next_input();
        ASSERT_TRUE(release);
        EXPECT_EQ(release->type, KeyRelease);
    }
    // Modifiers are keys too: the client sees them pressed and released.
    expect_success(R"({"type":"key","key":"Alt","action":"down"})");
    expect_success(R"({"type":"key","key":"Alt","action":"up"})");
    auto press = observer_->next_input();
    ASSERT_TRUE(press);
    ASSERT_EQ(press->type, KeyPress);
    EXPECT_EQ(look_up(press->xkey).keysym, static_cast<KeySym>(XK_Alt_L));
    auto release = observer_->next_input();
    ASSERT_TRUE(release);
    EXPECT_EQ(release->type, KeyRelease);
    EXPECT_FALSE(observer_->anything_pressed());
}

// A client that handles each key event a while after it arrives (a busy application) still reads
// the right characters when they come unpaced: a borrowed keycode keeps its character for the
// reuse delay after its release, so the next characters wait for a free keycode instead.
TEST_F(XTestInputTest, ABusyClientStillReadsBorrowedCharacters) {
    use_injector({std::chrono::hours(1), 2, std::chrono::milliseconds(500)});
    const std::u32string typed = U"\u0416\u042E\u042F\u0411\u0413\u0414";
    std::thread typist([&] {
        auto source = open_unpaced(*injector_);
        for (const char32_t c : typed) EXPECT_TRUE(source->type_character(c).ok());
    });
    for (const char32_t c : typed) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        // The client is busy elsewhere before it turns to its next event: this models its lag,
        // it does not wait for anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto press = observer_->next_key_press();
        ASSERT_TRUE(press);
        EXPECT_EQ(character_of(look_up(*press).keysym), c);
    }
    typist.join();
}

// On a layout with Cyrillic keys, Cyrillic letters are typed with the layout's own keys (their
// legacy keysyms), not with borrowed ones.
TEST(XTestInputLayouts, LegacyKeysymsUseTheLayoutsOwnKeys) {
    const testing::Xvfb xvfb(640, 480);
    ASSERT_EQ(xvfb.run("setxkbmap -layout ru"), 0);
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    Observer observer(xvfb.display());
    const auto map_before = observer.keyboard_map();
    XTestInputInjector injector({std::chrono::hours(1), 4});
    auto source = open_unpaced(injector);
    struct Case {
        char32_t code_point;
        KeySym keysym;
    } const cases[] = {
        {U'\u0416', XK_Cyrillic_ZHE}, {U'\u0436', XK_Cyrillic_zhe}, {U'\u0451', XK_Cyrillic_io}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.code_point));
        ASSERT_TRUE(source->type_character(c.code_point).ok());
        auto press = observer.next_key_press();
        ASSERT_TRUE(press);
        EXPECT_EQ(look_up(*press).keysym, c.keysym);
        EXPECT_EQ(press->keycode, XKeysymToKeycode(observer.display(), c.keysym));
    }
    EXPECT_EQ(observer.keyboard_map(), map_before) << "no keycode was borrowed";
}

// With the shared display right of the screen's origin, inject_input places the pointer in it.
TEST(XTestInputMonitors, PointerLandsInTheSharedDisplay) {
    const testing::Xvfb xvfb(1920, 1080);
    ASSERT_EQ(xvfb.run("xrandr --setmonitor '*right' 960/254x1080/286+960+0 none"), 0);
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    Observer observer(xvfb.display());
    auto injector = std::make_shared<XTestInputInjector>();
    const std::unique_ptr<platform::Desktop> desktop = platform::make_desktop();
    const Dispatcher dispatcher(
        {inject_input_command(injector, shared_display_origin(desktop->capture()))});
    AppState state;
    const Settings settings{"https://default.example", ""};
    CommandContext context{state, settings, *desktop};
    testing::allow_a_session(state);
    auto args = json::parse(R"({"event":["pointer",0.5,0.25,960,1080]})");
    ASSERT_TRUE(args.ok());
    auto result = dispatcher.dispatch("inject_input", *args, context);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(observer.pointer(), std::make_pair(1440, 270));
}

}  // namespace
}  // namespace tellura
