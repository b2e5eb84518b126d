// The customer's own input on a real X server: the XInput2 watcher reports another client's
// XTest events (as a customer's device or a program of theirs posts them) and never what this
// process posted; and RemoteInput, when the customer moves, lets go of what the technician
// holds at once, tells the technician, drops their input, and applies it again a quiet second
// later.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "control/local_hand.h"
#include "control/remote_input.h"
#include "platform/linux/xtest_input/xtest_input.h"
#include "support/xvfb.h"

// Xlib's macros clash with names above: its headers come last.
#include <X11/extensions/XTest.h>

#include "support/x_observer.h"

namespace tellura {
namespace {

using namespace std::chrono_literals;
using platform::LocalDevice;
using platform::NamedKey;
using platform::PointerButton;
using platform::Press;
using platform::xtest::XTestInputInjector;
using testing::Observer;
using testing::screen_height;
using testing::screen_width;

// Fails instead of hanging when a report that should come does not.
constexpr auto report_bound = 10s;

// Another client of the server, posting through XTest as the customer's own devices (or a
// program of theirs) would.
class Customer {
public:
    explicit Customer(const std::string& display_name)
        : display_(XOpenDisplay(display_name.c_str())) {
        if (display_ == nullptr) throw std::runtime_error("the customer cannot open the display");
    }
    Customer(const Customer&) = delete;
    Customer& operator=(const Customer&) = delete;
    ~Customer() { XCloseDisplay(display_); }

    void move(int x, int y) {
        XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, 0);
        XSync(display_, False);
    }
    void button(unsigned int number, bool press) {
        XTestFakeButtonEvent(display_, number, press ? True : False, 0);
        XSync(display_, False);
    }
    void key(KeySym keysym, bool press) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), press ? True : False, 0);
        XSync(display_, False);
    }

private:
    Display* display_;
};

class LocalInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xvfb_ = new testing::Xvfb(screen_width, screen_height); }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
        injector_ = std::make_shared<XTestInputInjector>();
        customer_ = std::make_unique<Customer>(xvfb_->display());
    }

    void TearDown() override { injector_->restore_spare_keycodes_now(); }

    static inline testing::Xvfb* xvfb_ = nullptr;
    std::shared_ptr<XTestInputInjector> injector_;
    std::unique_ptr<Customer> customer_;
};

TEST_F(LocalInputTest, OnlyAnotherClientsInputIsReported) {
    auto watcher = injector_->watch_local_input();
    ASSERT_TRUE(watcher) << watcher.error().detail;
    auto opened = injector_->open_event_source(platform::Pacing::unpaced, {});
    ASSERT_TRUE(opened) << opened.error().detail;
    platform::InputEventSource& ours = **opened;

    // What this process posts first, then the customer's events one by one, each with the
    // device the watcher must report for it. Each case ends with what it pressed released.
    struct Case {
        const char* name;
        std::function<void()> ours;
        std::vector<std::pair<std::function<void()>, LocalDevice>> theirs;
    };
    Customer& customer = *customer_;
    const Case cases[] = {
        {"our moves, even to where the pointer is, are not the customer's keys",
         [&] {
             EXPECT_TRUE(ours.move_pointer(100, 100));
             EXPECT_TRUE(ours.move_pointer(200, 150));
             EXPECT_TRUE(ours.move_pointer(200, 150));
             EXPECT_TRUE(ours.move_pointer(-50, 99999));  // posted as clamped
         },
         {{[&] { customer.key(XK_a, true); }, LocalDevice::keyboard},
          {[&] { customer.key(XK_a, false); }, LocalDevice::keyboard}}},
        {"our buttons and wheel are not the customer's keys",
         [&] {
             EXPECT_TRUE(ours.click(PointerButton::left));
             EXPECT_TRUE(ours.button(PointerButton::right, Press::down));
             EXPECT_TRUE(ours.wheel(-1, 3));
             EXPECT_TRUE(ours.release_all());
         },
         {{[&] { customer.key(XK_Shift_L, true); }, LocalDevice::keyboard},
          {[&] { customer.key(XK_Shift_L, false); }, LocalDevice::keyboard}}},
        {"our keys and text, off the layout too, are not the customer's pointer",
         [&] {
             EXPECT_TRUE(ours.key(NamedKey::shift, Press::down));
             EXPECT_TRUE(ours.type_character(U'b'));
             EXPECT_TRUE(ours.key(NamedKey::shift, Press::up));
             EXPECT_TRUE(ours.click_key(NamedKey::enter));
             EXPECT_TRUE(ours.type_character(U'Ж'));
             EXPECT_TRUE(ours.character_key(U'z', Press::down));
             EXPECT_TRUE(ours.release_all());
         },
         {{[&] { customer.move(300, 300); }, LocalDevice::pointer}}},
        {"the customer's move to where we put the pointer is still theirs",
         [&] { EXPECT_TRUE(ours.move_pointer(400, 400)); },
         {{[&] { customer.move(400, 400); }, LocalDevice::pointer}}},
        {"the customer's buttons",
         [] {},
         {{[&] { customer.button(1, true); }, LocalDevice::pointer},
          {[&] { customer.button(1, false); }, LocalDevice::pointer}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.ours();
        for (const auto& [act, device] : c.theirs) {
            act();
            auto seen = (*watcher)->wait(std::chrono::steady_clock::now() + report_bound);
            ASSERT_TRUE(seen) << seen.error();
            ASSERT_TRUE(*seen) << "nothing was reported";
            EXPECT_EQ(**seen, device);
        }
    }

    // A wake, or a deadline already past, ends a wait without a report.
    (*watcher)->wake();
    auto woken = (*watcher)->wait(std::nullopt);
    ASSERT_TRUE(woken);
    EXPECT_FALSE(*woken);
    auto late = (*watcher)->wait(std::chrono::steady_clock::now() - 1ms);
    ASSERT_TRUE(late);
    EXPECT_FALSE(*late);
}

// What RemoteInput told the technician, in order.
class Told {
public:
    ControlSend send() {
        return [this](std::string message) {
            {
                const std::lock_guard lock(mutex_);
                messages_.push_back(std::move(message));
            }
            changed_.notify_all();
            return true;
        };
    }
    // The messages once there are `count` of them, or those there are after the bound.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, report_bound, [&] { return messages_.size() >= count; });
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> messages_;
};

TEST_F(LocalInputTest, TheCustomersMoveWinsOverTheTechnician) {
    Observer observer(xvfb_->display());
    auto input = RemoteInput::start(injector_, {0, 0, static_cast<std::uint32_t>(screen_width),
                                                static_cast<std::uint32_t>(screen_height)});
    Told told;
    input->connected(told.send());
    const auto pointer_at = [](double x, double y) {
        return R"({"type":"pointer","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) +
               R"(,"width":1,"height":1})";
    };

    // The technician holds the left button down.
    input->deliver(pointer_at(0.25, 0.25));
    input->deliver(R"({"type":"button","button":"left","action":"down"})");
    auto press = observer.next_input();
    ASSERT_TRUE(press);
    ASSERT_EQ(press->type, ButtonPress);

    // The customer moves: the button comes up at once, with no new event from the technician.
    customer_->move(1000, 700);
    auto release = observer.next_input();
    ASSERT_TRUE(release);
    EXPECT_EQ(release->type, ButtonRelease);
    EXPECT_EQ(release->xbutton.button, 1u);
    const std::vector<std::string> active = {local_input_active_message};
    ASSERT_EQ(told.wait_for(1), active);

    // While the customer's hand is at work, the technician's input goes nowhere.
    input->deliver(pointer_at(0.75, 0.75));
    input->deliver(R"({"type":"key","key":"x"})");
    input->deliver(R"({"type":"button","button":"right","action":"down"})");

    // A quiet second later the technician is told, and their input applies again.
    const std::vector<std::string> both = {local_input_active_message,
                                           local_input_inactive_message};
    ASSERT_EQ(told.wait_for(2), both);
    EXPECT_EQ(observer.pointer(), std::make_pair(1000, 700)) << "a held-back move was applied";
    input->deliver(pointer_at(0.5, 0.5));
    input->deliver(R"({"type":"key","key":"y"})");
    auto typed = observer.next_key_press();
    ASSERT_TRUE(typed);
    EXPECT_EQ(testing::look_up(*typed).keysym, KeySym{XK_y}) << "a held-back key was typed";
    EXPECT_EQ(observer.pointer(), std::make_pair(screen_width / 2, screen_height / 2));
    input->stop();
    EXPECT_FALSE(observer.anything_pressed()) << "a key or button was left down";
}

// Xlib ends the process when a connection breaks, unless told otherwise: a server that goes away
// is the watcher's error, and the process lives on.
TEST(LocalInputLossTest, AServerThatGoesAwayIsAnErrorNotTheEnd) {
    testing::Xvfb server(640, 480);
    ::setenv("DISPLAY", server.display().c_str(), 1);
    XTestInputInjector injector;
    auto watcher = injector.watch_local_input();
    ASSERT_TRUE(watcher) << watcher.error().detail;
    ::kill(server.pid(), SIGKILL);
    auto seen = (*watcher)->wait(std::chrono::steady_clock::now() + report_bound);
    ASSERT_FALSE(seen) << "the loss went unnoticed";
    EXPECT_FALSE((*watcher)->wait(std::nullopt)) << "a later wait did not fail";
}

}  // namespace
}  // namespace tellura
