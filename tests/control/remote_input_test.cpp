// The stream's input thread: what reaches a real X client through RemoteInput, in which order,
// what is dropped, and that stop() lets go of everything; and, with a source that can be held
// up, how queued pointer moves are merged and how stop() ends a text.
#include "control/remote_input.h"

#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_input.h"
#include "native_stream/display_selection.h"
#include "platform/capture.h"
#include "platform/desktop.h"
#include "platform/linux/xtest_input/xtest_input.h"
#include "support/log_capture.h"
#include "support/xvfb.h"

// Xlib's macros clash with names above: its headers come last.
#include "support/x_observer.h"

namespace tellura {
namespace {

using platform::xtest::XTestInputInjector;
using testing::look_up;
using testing::Observer;
using testing::screen_height;
using testing::screen_width;

std::string pointer_json(double x, double y) {
    return R"({"type":"pointer","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) +
           R"(,"width":10,"height":10})";
}

class RemoteInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xvfb_ = new testing::Xvfb(screen_width, screen_height); }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
        observer_ = std::make_unique<Observer>(xvfb_->display());
        injector_ = std::make_shared<XTestInputInjector>();
        input_ = RemoteInput::start(injector_, {0, 0, static_cast<std::uint32_t>(screen_width),
                                                static_cast<std::uint32_t>(screen_height)});
    }

    void TearDown() override {
        input_->stop();
        EXPECT_FALSE(observer_->anything_pressed()) << "a key or button was left down";
        injector_->restore_spare_keycodes_now();
    }

    // The keysym of the next key press that is not a modifier, or NoSymbol.
    KeySym next_typed() {
        auto press = observer_->next_key_press();
        return press ? look_up(*press).keysym : NoSymbol;
    }

    static inline testing::Xvfb* xvfb_ = nullptr;
    std::unique_ptr<Observer> observer_;
    std::shared_ptr<XTestInputInjector> injector_;
    std::shared_ptr<RemoteInput> input_;
};

TEST_F(RemoteInputTest, AppliesEveryKindInArrivalOrder) {
    for (const char* message : {
             R"(["pointer",0.5,0.5,1,1])",
             R"({"type":"button","button":"left","action":"down"})",
             R"({"type":"pointer","x":0.25,"y":0.75,"width":1,"height":1})",
             R"(["button","left","up"])",
             R"({"type":"wheel","dx":0,"dy":1})",
             R"({"type":"key","key":"a"})",
             R"({"type":"text","text":"bЖ\n"})",
             R"(["key","Shift","down"])",
             R"(["key","C"])",
             R"(["key","Shift","up"])",
         }) {
        input_->deliver(message);
    }
    auto press = observer_->next_input();
    ASSERT_TRUE(press);
    ASSERT_EQ(press->type, ButtonPress);
    EXPECT_EQ(press->xbutton.button, 1u);
    EXPECT_EQ(std::make_pair(press->xbutton.x_root, press->xbutton.y_root),
              std::make_pair(screen_width / 2, screen_height / 2));
    auto release = observer_->next_input();
    ASSERT_TRUE(release);
    ASSERT_EQ(release->type, ButtonRelease);
    EXPECT_EQ(std::make_pair(release->xbutton.x_root, release->xbutton.y_root),
              std::make_pair(screen_width / 4, screen_height * 3 / 4));
    auto wheel = observer_->next_input();
    ASSERT_TRUE(wheel);
    EXPECT_EQ(wheel->type, ButtonPress);
    EXPECT_EQ(wheel->xbutton.button, 5u);

    for (const KeySym expected :
         {KeySym{XK_a}, KeySym{XK_b}, KeySym{XK_Cyrillic_ZHE}, KeySym{XK_Return}, KeySym{XK_C}}) {
        EXPECT_EQ(next_typed(), expected) << std::hex << expected;
    }
    EXPECT_EQ(input_->dropped_messages(), 0u);
}

// A text with characters off the layout arrives whole and in order at a client that reads as
// the events come, with no pacing between the characters.
TEST_F(RemoteInputTest, TextOffTheLayoutArrivesInOrder) {
    std::u32string typed;
    for (int i = 0; i < 80; ++i) typed += static_cast<char32_t>(0x0410 + (i * 7) % 64);
    std::string utf8;
    for (const char32_t c : typed) {
        utf8 += static_cast<char>(0xC0 | (c >> 6));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
    input_->deliver(R"({"type":"text","text":")" + utf8 + "\"}");
    for (const char32_t c : typed) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        ASSERT_EQ(testing::character_of(next_typed()), c);
    }
}

// A burst of moves, as a technician's fast drag sends them: the pointer ends at the latest one,
// and nothing stays pressed.
TEST_F(RemoteInputTest, BurstOfPointerMovesEndsAtTheLatest) {
    input_->deliver(R"(["button","left","down"])");
    for (int i = 0; i < 10000; ++i) {
        input_->deliver(pointer_json((i % 997) / 997.0, (i % 331) / 331.0));
    }
    input_->deliver(pointer_json(0.125, 0.625));
    input_->deliver(R"(["button","left","up"])");
    auto press = observer_->next_input();
    ASSERT_TRUE(press);
    EXPECT_EQ(press->type, ButtonPress);
    auto release = observer_->next_input();
    ASSERT_TRUE(release);
    ASSERT_EQ(release->type, ButtonRelease);
    EXPECT_EQ(std::make_pair(release->xbutton.x_root, release->xbutton.y_root),
              std::make_pair(screen_width / 8, screen_height * 5 / 8));
    EXPECT_EQ(observer_->pointer(), std::make_pair(screen_width / 8, screen_height * 5 / 8));
    EXPECT_FALSE(observer_->anything_pressed());
}

TEST_F(RemoteInputTest, BadAndOversizeMessagesAreDroppedAndInputGoesOn) {
    testing::LogCapture captured;
    const std::string huge = R"({"type":"text","text":")" + std::string(1 << 20, 'x') + "\"}";
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const std::vector<std::string> bad = {
        "{",
        "",
        "[]",
        R"({"type":"key","key":"hunter2","action":"sideways"})",
        R"({"type":"text","text":"hunter2"} trailing)",
        R"({"type":"mouse","x":1})",
        deep,
        huge,
        // Just over the channel's limit, though well formed.
        R"({"type":"text","text":")" + std::string(max_control_message_bytes, 'y') + "\"}",
    };
    for (const std::string& message : bad) input_->deliver(message);
    input_->deliver(R"(["key","z"])");
    EXPECT_EQ(next_typed(), static_cast<KeySym>(XK_z));
    EXPECT_EQ(input_->dropped_messages(), bad.size());

    const auto counted = captured.find(std::to_string(bad.size()) + " dropped so far");
    ASSERT_TRUE(counted.has_value()) << captured.everything();
    EXPECT_EQ(counted->level, log::Level::debug);
    EXPECT_EQ(captured.everything().find("hunter2"), std::string::npos)
        << "what the technician typed reached the log";
}

TEST_F(RemoteInputTest, StopReleasesWhatIsHeldAndEndsInput) {
    input_->deliver(R"(["pointer",0.1,0.1,1,1])");
    input_->deliver(R"(["button","right","down"])");
    input_->deliver(R"(["key","Control","down"])");
    input_->deliver(R"(["key","Ж","down"])");
    int presses = 0;
    while (presses < 3) {
        auto event = observer_->next_input();
        ASSERT_TRUE(event) << presses << " presses";
        if (event->type == KeyPress || event->type == ButtonPress) ++presses;
    }
    EXPECT_TRUE(observer_->anything_pressed());
    const auto before = observer_->pointer();

    input_->stop();
    EXPECT_FALSE(observer_->anything_pressed());
    int releases = 0;
    while (releases < 3) {
        auto event = observer_->next_input();
        ASSERT_TRUE(event) << releases << " releases";
        if (event->type == KeyRelease || event->type == ButtonRelease) ++releases;
    }

    // Nothing is applied any more; a second stop() is harmless.
    input_->deliver(R"(["pointer",0.9,0.9,1,1])");
    input_->deliver(R"(["click","left"])");
    input_->stop();
    EXPECT_EQ(observer_->pointer(), before);
}

struct PointerCase {
    double x, y;
    int expected_x, expected_y;
};

// On a 1920 x 1080 Xvfb split into two 960-pixel monitors, the stream shares the primary one
// (`right_is_shared` picks which); each case's fractions must land on its root pixel. A click
// after each move marks the moment the move was applied.
void expect_pointer_lands(bool right_is_shared, std::initializer_list<PointerCase> cases) {
    const testing::Xvfb xvfb(1920, 1080);
    const std::string right = right_is_shared ? "'*right'" : "right";
    const std::string left = right_is_shared ? "left" : "'*left'";
    ASSERT_EQ(xvfb.run("xrandr --setmonitor " + right + " 960/254x1080/286+960+0 none"), 0);
    ASSERT_EQ(xvfb.run("xrandr --setmonitor " + left + " 960/254x1080/286+0+0 none"), 0);
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    Observer observer(xvfb.display());

    auto capture = platform::make_desktop()->capture();
    auto selection = select_capture_display(*capture);
    ASSERT_TRUE(selection.ok()) << failure_name(selection.error());
    const platform::CaptureDisplay& shared = selection->display;
    ASSERT_EQ(shared.x_points, right_is_shared ? 960 : 0);
    ASSERT_EQ(shared.width_points, 960);
    const platform::ScreenRect monitor{shared.x_points, shared.y_points,
                                       static_cast<std::uint32_t>(shared.width_points),
                                       static_cast<std::uint32_t>(shared.height_points)};

    auto input = RemoteInput::start(std::make_shared<XTestInputInjector>(), monitor);
    for (const PointerCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        input->deliver(pointer_json(c.x, c.y));
        input->deliver(R"(["click","left"])");
        auto press = observer.next_input();
        ASSERT_TRUE(press);
        ASSERT_EQ(press->type, ButtonPress);
        EXPECT_EQ(std::make_pair(press->xbutton.x_root, press->xbutton.y_root),
                  std::make_pair(c.expected_x, c.expected_y));
        ASSERT_TRUE(observer.next_input());  // the release
    }
    input->stop();
}

// The pointer lands in the shared monitor as the capture lists it, also when that monitor is not
// at the top-left of the screen; the event's own width and height play no part.
TEST(RemoteInputMonitors, PointerFractionsCoverTheSharedMonitor) {
    expect_pointer_lands(true, {
                                   {0, 0, 960, 0},
                                   {0.5, 0.5, 1440, 540},
                                   {0.25, 0.1, 1200, 108},
                                   {-1, 2, 960, 1079},
                                   // The far edge of the picture is the far edge of the monitor
                                   // (the screen ends there).
                                   {1, 0.5, 1919, 540},
                               });
}

// The shared monitor's far edge is its own last column and row, also where another monitor
// starts right beside it: a fraction of 1 never lands on the neighbour's first pixel.
TEST(RemoteInputMonitors, TheFarEdgeStaysOnTheSharedMonitor) {
    expect_pointer_lands(false, {{1, 0.5, 959, 540}, {1, 1, 959, 1079}, {0.998, 0, 958, 0}});
}

// A source that holds up the first call it gets until the test lets it go, so that events queue
// behind it.
class HeldUpInjector final : public platform::InputInjector {
public:
    testing::FakeInputInjector fake;

    Result<std::unique_ptr<platform::InputEventSource>, platform::InputError> open_event_source(
        platform::Pacing pacing, std::stop_token interrupt) override {
        auto inner = fake.open_event_source(pacing, std::move(interrupt));
        if (!inner) return fail(std::move(inner).error());
        return std::unique_ptr<platform::InputEventSource>(
            std::make_unique<Source>(*this, std::move(inner).value()));
    }

    // Waits until the first call is held up.
    void wait_until_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    // Waits until the fake has logged `entries` entries.
    void wait_until_logged(std::size_t entries) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return fake.snapshot().size() >= entries; });
    }
    void let_go() {
        {
            std::lock_guard lock(mutex_);
            let_go_ = true;
        }
        changed_.notify_all();
    }

private:
    void logged() {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
    }

    Result<Ok, platform::InputError> after(Result<Ok, platform::InputError> done) {
        logged();
        return done;
    }

    void hold_first_call() {
        std::unique_lock lock(mutex_);
        if (held_) return;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return let_go_; });
    }

    class Source final : public platform::InputEventSource {
    public:
        Source(HeldUpInjector& owner, std::unique_ptr<platform::InputEventSource> inner)
            : owner_(owner), inner_(std::move(inner)) {}
        Result<Ok, platform::InputError> move_pointer(std::int32_t x, std::int32_t y) override {
            owner_.hold_first_call();
            return owner_.after(inner_->move_pointer(x, y));
        }
        Result<Ok, platform::InputError> click(platform::PointerButton b) override {
            owner_.hold_first_call();
            return owner_.after(inner_->click(b));
        }
        Result<Ok, platform::InputError> button(platform::PointerButton b,
                                                platform::Press p) override {
            owner_.hold_first_call();
            return owner_.after(inner_->button(b, p));
        }
        Result<Ok, platform::InputError> wheel(std::int32_t dx, std::int32_t dy) override {
            owner_.hold_first_call();
            return owner_.after(inner_->wheel(dx, dy));
        }
        Result<Ok, platform::InputError> click_key(platform::NamedKey k) override {
            owner_.hold_first_call();
            return owner_.after(inner_->click_key(k));
        }
        Result<Ok, platform::InputError> key(platform::NamedKey k, platform::Press p) override {
            owner_.hold_first_call();
            return owner_.after(inner_->key(k, p));
        }
        Result<Ok, platform::InputError> type_character(char32_t c) override {
            owner_.hold_first_call();
            return owner_.after(inner_->type_character(c));
        }
        Result<Ok, platform::InputError> character_key(char32_t c, platform::Press p) override {
            owner_.hold_first_call();
            return owner_.after(inner_->character_key(c, p));
        }
        Result<Ok, platform::InputError> release_all() override { return inner_->release_all(); }

    private:
        HeldUpInjector& owner_;
        std::unique_ptr<platform::InputEventSource> inner_;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;    // guarded by mutex_
    bool let_go_ = false;  // guarded by mutex_
};

// While injection is behind, a burst of pointer moves costs one queued move: deliver() never
// waits for room, and only the latest position is applied. Other kinds keep their place.
TEST(RemoteInputQueue, PointerMovesWaitingInLineMergeIntoTheLatest) {
    auto injector = std::make_shared<HeldUpInjector>();
    auto input = RemoteInput::start(injector, {100, 50, 1000, 1000});
    input->deliver(pointer_json(0, 0));
    injector->wait_until_held();

    // Far more moves than the queue holds: without merging, deliver() would wait for room
    // forever, as the source is held up.
    for (int i = 1; i <= 10000; ++i) input->deliver(pointer_json(i / 10000.0, 0.5));
    input->deliver(R"(["button","left","down"])");
    for (int i = 1; i <= 10000; ++i) input->deliver(pointer_json(0.5, i / 10000.0));
    input->deliver(R"(["key","Tab"])");
    injector->let_go();
    injector->wait_until_logged(6);
    input->stop();

    EXPECT_EQ(
        injector->fake.snapshot(),
        (std::vector<std::string>{"open unpaced", "move 100 50", "move 1099 550",
                                  "button left down", "move 600 1049", "key tab", "release all"}));
}

// stop() ends a text at the next character, and drops what is still queued.
TEST(RemoteInputQueue, StopEndsATextAtTheNextCharacter) {
    testing::LogCapture captured;
    auto injector = std::make_shared<HeldUpInjector>();
    // The first character is let go once stop() has begun.
    captured.observe([&](const testing::LogLine& line) {
        if (line.message.find("remote input: stopping") != std::string::npos) injector->let_go();
    });
    auto input = RemoteInput::start(injector, {0, 0, 100, 100});
    input->deliver(R"({"type":"text","text":"abcdef"})");
    input->deliver(R"(["key","Enter"])");
    injector->wait_until_held();
    input->stop();
    EXPECT_EQ(injector->fake.snapshot(),
              (std::vector<std::string>{"open unpaced", "type U+0061", "release all"}));
}

// Without an event source, input is dropped (logged once) and the sink still stops.
TEST(RemoteInputQueue, WithoutASourceEventsAreDropped) {
    testing::LogCapture captured;
    std::mutex mutex;
    std::condition_variable changed;
    int warnings = 0;
    captured.observe([&](const testing::LogLine& line) {
        if (line.message.find("remote input: no event source") == std::string::npos) return;
        {
            std::lock_guard lock(mutex);
            ++warnings;
        }
        changed.notify_all();
    });
    auto injector = std::make_shared<HeldUpInjector>();
    injector->fake.available = false;
    auto input = RemoteInput::start(injector, {0, 0, 100, 100});
    input->deliver(R"(["key","a"])");
    input->deliver(R"(["click","left"])");
    input->deliver(R"({"type":"text","text":"abc"})");
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return warnings > 0; });
    }
    input->stop();
    EXPECT_EQ(injector->fake.snapshot(), std::vector<std::string>{"open unpaced"});
    const auto line = captured.find("remote input: no event source");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, log::Level::warning);
    std::lock_guard lock(mutex);
    EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace tellura
