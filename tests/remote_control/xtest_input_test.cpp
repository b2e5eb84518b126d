// The XTest backend against a real X server: where the pointer lands, which button and which
// character a test window receives, and that the keyboard map is left as it was.
#include "platform/linux/xtest_input/xtest_input.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>

#include "main/remote_control_commands.h"
#include "support/xvfb.h"

// Xlib's macros (Bool, None, ...) clash with names above: its headers come last.
#include "platform/linux/xtest_input/x_connection.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace tellura {
namespace {

using platform::xtest::XTestInputInjector;
using platform::xtest::XTestInputOptions;

constexpr int screen_width = 1600;
constexpr int screen_height = 1000;
// A bound on waiting for an event that should come, so that a fault fails instead of hanging.
constexpr int event_wait_ms = 10000;

// A second client of the server with a focused window over the whole screen: it sees what the
// injected input does, as an application on the desktop would.
class Observer {
public:
    explicit Observer(const std::string& display_name) {
        display_ = XOpenDisplay(display_name.c_str());
        if (display_ == nullptr) throw std::runtime_error("observer cannot open the display");
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, screen_width,
                                      screen_height, 0, 0, 0);
        XSelectInput(display_, window_,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                         StructureNotifyMask);
        XMapWindow(display_, window_);
        for (;;) {
            auto event = next_event();
            if (!event) throw std::runtime_error("the test window was never mapped");
            if (event->type == MapNotify) break;
        }
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
        // Like an application that is already running, load the keyboard map before input
        // arrives: Xlib misses later map changes when it first loads the map while a change
        // notice is still unread.
        XKeyEvent probe{};
        probe.display = display_;
        probe.keycode = static_cast<unsigned int>(XKeysymToKeycode(display_, XK_a));
        char text[8];
        KeySym keysym = NoSymbol;
        XLookupString(&probe, text, sizeof text, &keysym, nullptr);
    }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;
    ~Observer() { XCloseDisplay(display_); }

    // The next key or button event for the window, in order; keyboard-map changes on the way
    // are taken in, as a well-behaved client does. Empty if none comes within the bound.
    std::optional<XEvent> next_input() {
        for (;;) {
            auto event = next_event();
            if (!event) return std::nullopt;
            switch (event->type) {
            case KeyPress:
            case KeyRelease:
            case ButtonPress:
            case ButtonRelease: return event;
            default: break;
            }
        }
    }

    // The next key press that is not a modifier (Shift comes first for shifted characters).
    std::optional<XKeyEvent> next_key_press() {
        for (;;) {
            auto event = next_input();
            if (!event) return std::nullopt;
            if (event->type != KeyPress) continue;
            if (IsModifierKey(XLookupKeysym(&event->xkey, 0))) continue;
            return event->xkey;
        }
    }

    std::vector<KeySym> keyboard_map() {
        int min = 0, max = 0, per_keycode = 0;
        XDisplayKeycodes(display_, &min, &max);
        KeySym* syms =
            XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &per_keycode);
        std::vector<KeySym> map(syms,
                                syms + static_cast<std::ptrdiff_t>(max - min + 1) * per_keycode);
        XFree(syms);
        map.push_back(static_cast<KeySym>(per_keycode));
        return map;
    }

    std::pair<int, int> pointer() {
        Window root = 0, child = 0;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned int mask = 0;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &x,
                      &y, &mask);
        return {root_x, root_y};
    }

private:
    std::optional<XEvent> next_event() {
        while (XPending(display_) == 0) {
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            if (::poll(&p, 1, event_wait_ms) <= 0) return std::nullopt;
        }
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        return event;
    }

    Display* display_ = nullptr;
    Window window_ = 0;
};

struct Typed {
    KeySym keysym = NoSymbol;
    std::string text;  // Latin-1, as XLookupString gives it
    bool shift = false;
};

Typed look_up(XKeyEvent event) {
    char text[16] = {};
    KeySym keysym = NoSymbol;
    const int length = XLookupString(&event, text, sizeof text, &keysym, nullptr);
    return {keysym, std::string(text, static_cast<std::size_t>(std::max(length, 0))),
            (event.state & ShiftMask) != 0};
}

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
        dispatcher_ =
            std::make_unique<Dispatcher>(std::vector<Command>{inject_input_command(injector_)});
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
    CommandContext context_{state_, settings_};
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
        {R"({"type":"pointer","x":7,"y":2,"width":1000,"height":600})", 1000, 600},
        {R"({"type":"pointer","x":1,"y":0.5,"width":1440,"height":900})", 1440, 450},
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
        {"Ж", 0x1000416, nullptr, false},
        {"€", 0x10020AC, nullptr, false},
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
    for (const char* key : {"enter", "", "Shift", "ArrowLeft", "ab"}) {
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
        {"Ж", 0x1000416}, {"Ю", 0x100042E}, {"Я", 0x100042F}, {"Ж", 0x1000416}, {"ß", XK_ssharp},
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

TEST_F(XTestInputTest, TheTimerRestoresTheMapAfterItsDelay) {
    use_injector({std::chrono::milliseconds(5), 4});
    expect_success(R"({"type":"key","key":"Ж"})");
    auto press = observer_->next_key_press();
    ASSERT_TRUE(press);
    injector_->wait_until_spare_keycodes_restored();
    EXPECT_EQ(observer_->keyboard_map(), map_before_);
}

TEST_F(XTestInputTest, ReleasingTheInjectorRestoresTheMap) {
    use_injector({std::chrono::milliseconds(50), 4});
    expect_success(R"({"type":"key","key":"€"})");
    auto press = observer_->next_key_press();
    ASSERT_TRUE(press);
    EXPECT_EQ(look_up(*press).keysym, static_cast<KeySym>(0x10020AC));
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
            EXPECT_EQ(result.error(), remote_control_messages::no_access);
        }
    }
}

// A display server that offers no synthetic input is treated like a missing permission.
TEST(XTestInputWithoutExtension, NeedsThePermissionText) {
    const testing::Xvfb xvfb(640, 480, {"-extension", "XTEST"});
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    auto injector = std::make_shared<XTestInputInjector>();
    const Dispatcher dispatcher({inject_input_command(injector)});
    AppState state;
    const Settings settings{"https://default.example", ""};
    CommandContext context{state, settings};
    for (const char* event :
         {R"(["pointer",0.5,0.5,100,100])", R"(["click","right"])", R"(["key","Ж"])"}) {
        SCOPED_TRACE(event);
        auto args = json::parse(std::string(R"({"event":)") + event + "}");
        ASSERT_TRUE(args.ok());
        auto result = dispatcher.dispatch("inject_input", *args, context);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), remote_control_messages::no_access);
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

}  // namespace
}  // namespace tellura
