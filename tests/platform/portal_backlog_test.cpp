// Input through the portal when the desktop answers slowly: against a fake portal on a private
// session bus (tests/support/fake_portal.h) that answers each input call only when the test lets
// it, the backlog stays bounded while the technician's input thread waits, a stop sends the
// releases ahead of what is queued, and the session's waits end once it closes. The fake shows
// its Caps Lock on a keyboard LED in a folder of the test's, which the injector reads.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/remote_input.h"
#include "platform/linux/portal/portal_input.h"
#include "platform/linux/portal/portal_session.h"
#include "platform/linux/portal/portal_sharing.h"
#include "support/fake_portal.h"
#include "support/keysym_cases.h"
#include "support/temp_dir.h"

namespace tellura {
namespace {

using platform::portal::input_backlog_capacity;
using platform::portal::PortalSession;
using platform::portal::PortalSharing;
using namespace std::chrono_literals;

// What the session sends as soon as the desktop grants it (see wake_input_devices).
const std::vector<std::string> wake_calls = {"NotifyPointerMotion 0.0 0.0",
                                             "NotifyKeyboardKeysym 16777215 1",
                                             "NotifyKeyboardKeysym 16777215 0"};

std::string keysym_call(unsigned keysym, bool pressed) {
    return "NotifyKeyboardKeysym " + std::to_string(keysym) + (pressed ? " 1" : " 0");
}

// A granted sharing session with the fake portal and its input injector.
class PortalBacklog : public ::testing::Test {
protected:
    void SetUp() override {
        sharing_->request();
        std::stop_source never;
        auto granted = sharing_->await(never.get_token());
        ASSERT_TRUE(granted) << granted.error().detail;
        session_ = sharing_->current();
        ASSERT_TRUE(session_);
        ASSERT_TRUE(portal_.wait_for_calls(wake_calls.size(), 10s));
        ASSERT_EQ(portal_.calls(), wake_calls);
    }
    void TearDown() override {
        portal_.answer_all();
        sharing_->end();
    }

    // The calls after the wake-up ones.
    std::vector<std::string> input_calls() const {
        auto all = portal_.calls();
        return {all.begin() + static_cast<std::ptrdiff_t>(wake_calls.size()), all.end()};
    }

    testing::TempDir leds_;
    testing::FakePortal portal_{leds_.path()};
    std::shared_ptr<PortalSharing> sharing_ = std::make_shared<PortalSharing>();
    std::shared_ptr<platform::InputInjector> injector_ =
        platform::portal::make_portal_input_injector(sharing_,
                                                     platform::KeyboardLeds(leds_.path()));
    std::shared_ptr<PortalSession> session_;
};

// A desktop that does not answer holds the technician back: the backlog fills to its bound and
// the posting thread waits there; once the desktop answers, every event arrives in order.
TEST_F(PortalBacklog, StaysBoundedWhileTheDesktopIsBehind) {
    portal_.answer_then_hold(0);
    auto opened = injector_->open_event_source(platform::Pacing::unpaced, {});
    ASSERT_TRUE(opened) << opened.error().detail;
    constexpr std::size_t characters = 3 * input_backlog_capacity;
    std::mutex mutex;
    std::condition_variable progressed;
    std::size_t typed = 0;  // guarded by mutex
    std::thread typist([&] {
        for (std::size_t i = 0; i < characters; ++i) {
            ASSERT_TRUE((*opened)->type_character(U'a' + static_cast<char32_t>(i % 26)));
            {
                std::lock_guard lock(mutex);
                ++typed;
            }
            progressed.notify_all();
        }
    });
    // One call is with the desktop, the backlog behind it full: the typist cannot finish.
    ASSERT_TRUE(portal_.wait_for_calls(wake_calls.size() + 1, 10s));
    {
        std::unique_lock lock(mutex);
        EXPECT_FALSE(progressed.wait_for(lock, 300ms, [&] { return typed == characters; }))
            << "every character was queued while the desktop answered nothing";
        EXPECT_LT(typed, characters);
    }
    EXPECT_EQ(session_->input_backlog(), input_backlog_capacity);
    EXPECT_EQ(input_calls().size(), 1u);

    portal_.answer_all();
    typist.join();
    ASSERT_TRUE(portal_.wait_for_calls(wake_calls.size() + 2 * characters, 20s));
    const auto calls = input_calls();
    ASSERT_EQ(calls.size(), 2 * characters);
    for (std::size_t i = 0; i < characters; ++i) {
        const unsigned keysym = 'a' + static_cast<unsigned>(i % 26);
        EXPECT_EQ(calls[2 * i], keysym_call(keysym, true)) << i;
        EXPECT_EQ(calls[2 * i + 1], keysym_call(keysym, false)) << i;
    }
    EXPECT_EQ(session_->input_backlog(), 0u);
}

// Pointer moves that wait merge into the latest, and never wait for room.
TEST_F(PortalBacklog, QueuedPointerMovesMergeIntoTheLatest) {
    portal_.answer_then_hold(0);
    auto opened = injector_->open_event_source(platform::Pacing::unpaced, {});
    ASSERT_TRUE(opened) << opened.error().detail;
    platform::InputEventSource& source = **opened;
    ASSERT_TRUE(source.click(platform::PointerButton::left));
    // The press is with the desktop, the release waits.
    ASSERT_TRUE(portal_.wait_for_calls(wake_calls.size() + 1, 10s));
    for (int i = 0; i < 10 * static_cast<int>(input_backlog_capacity); ++i) {
        ASSERT_TRUE(source.move_pointer(i % 1280, i % 720));
    }
    ASSERT_TRUE(source.move_pointer(100, 200));
    EXPECT_EQ(session_->input_backlog(), 2u);  // the release, then one move
    portal_.answer_all();
    ASSERT_TRUE(portal_.wait_for_calls(wake_calls.size() + 3, 10s));
    EXPECT_EQ(input_calls(),
              (std::vector<std::string>{"NotifyPointerButton 272 1", "NotifyPointerButton 272 0",
                                        "NotifyPointerMotionAbsolute 42 100.0 200.0"}));
}

// The stream's input thread, stopped while a long text waits for a desktop that is behind: the
// stop does not wait for the desktop, the text stops, and the releases of what the technician
// held go out next, ahead of the rest of the text.
TEST_F(PortalBacklog, StopSendsTheReleasesAheadOfTheBacklog) {
    // Control, the left button and the text's first character go through; the desktop then
    // stops answering, with the text's second character in hand.
    portal_.answer_then_hold(4);
    auto input = RemoteInput::start(injector_, {0, 0, 1280, 720});
    input->deliver(R"({"type":"key","key":"Control","action":"down"})");
    input->deliver(R"({"type":"button","button":"left","action":"down"})");
    input->deliver(R"({"type":"text","text":")" + std::string(1000, 'x') + R"("})");
    ASSERT_TRUE(portal_.wait_for_calls(wake_calls.size() + 5, 10s));

    input->stop();
    // A marker after the stop: everything sent before it has arrived once it arrives.
    auto marker = injector_->open_event_source(platform::Pacing::unpaced, {});
    ASSERT_TRUE(marker) << marker.error().detail;
    ASSERT_TRUE((*marker)->click_key(platform::NamedKey::f12));
    portal_.answer_all();
    const std::string f12_press = keysym_call(XKB_KEY_F12, true);
    std::vector<std::string> calls;
    for (std::size_t seen = 6;; ++seen) {
        ASSERT_TRUE(portal_.wait_for_calls(wake_calls.size() + seen, 10s))
            << "the marker never arrived";
        calls = input_calls();
        if (calls.back() == f12_press) break;
    }
    const std::vector<std::string> expected = {
        keysym_call(XKB_KEY_Control_L, true),   // Control down
        "NotifyPointerButton 272 1",            // left button down
        keysym_call('x', true),                 // the text's first character
        keysym_call('x', false),                //
        keysym_call('x', true),                 // the second, in hand at the stop
        "NotifyPointerButton 272 0",            // the releases, before anything queued
        keysym_call('x', false),                //
        keysym_call(XKB_KEY_Control_L, false),  //
        f12_press,                              // the marker
    };
    EXPECT_EQ(calls, expected);
}

// Each character goes to the desktop under the keysym that the XTest backend types it with
// (tests/support/keysym_cases.h); a character without one sends nothing.
TEST_F(PortalBacklog, CharactersGoUnderTheSharedKeysyms) {
    auto opened = injector_->open_event_source(platform::Pacing::unpaced, {});
    ASSERT_TRUE(opened) << opened.error().detail;
    std::vector<std::string> expected;
    for (const auto& c : testing::keysym_cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.code_point));
        const bool typed = (*opened)->type_character(c.code_point).ok();
        EXPECT_EQ(typed, c.keysym != 0);
        if (c.keysym == 0) continue;
        expected.push_back(keysym_call(c.keysym, true));
        expected.push_back(keysym_call(c.keysym, false));
    }
    ASSERT_TRUE(portal_.wait_for_calls(wake_calls.size() + expected.size(), 10s));
    EXPECT_EQ(input_calls(), expected);
}

// Clicks F12 through `source` and waits until the desktop has it: everything sent before it has
// arrived then.
void settle(testing::FakePortal& portal, platform::InputEventSource& source) {
    const std::size_t before = portal.calls().size();
    ASSERT_TRUE(source.click_key(platform::NamedKey::f12));
    const std::string f12_release = keysym_call(XKB_KEY_F12, false);
    for (std::size_t seen = before + 1;; ++seen) {
        ASSERT_TRUE(portal.wait_for_calls(seen, 10s)) << "the marker never arrived";
        if (portal.calls().back() == f12_release) break;
    }
}

// Types `text` through a new source and waits until the desktop has every call of it.
void type_and_settle(testing::FakePortal& portal, platform::InputInjector& injector,
                     std::u32string_view text) {
    auto opened = injector.open_event_source(platform::Pacing::unpaced, {});
    ASSERT_TRUE(opened) << opened.error().detail;
    for (const char32_t c : text) {
        ASSERT_TRUE((*opened)->type_character(c)) << static_cast<unsigned>(c);
    }
    settle(portal, **opened);
}

TEST_F(PortalBacklog, CharactersTypeAsThemselves) {
    type_and_settle(portal_, *injector_, U"aAz1?");
    EXPECT_EQ(portal_.typed(), "aAz1?");
}

// Caps Lock on the customer's keyboard does not turn the technician's characters' case, and
// stays on (as XTestInputTest.CapsLockDoesNotChangeTypedCharacters on X11): GNOME types a keysym
// on its key and level without looking at the lock, so a letter goes as its other case, read
// from the keyboard's LED at each character. Typed as text, and key by key.
TEST_F(PortalBacklog, CapsLockDoesNotChangeTypedCharacters) {
    portal_.lock_caps(true);
    type_and_settle(portal_, *injector_, U"aAz1");
    EXPECT_EQ(portal_.typed(), "aAz1");

    auto opened = injector_->open_event_source(platform::Pacing::unpaced, {});
    ASSERT_TRUE(opened) << opened.error().detail;
    for (const char32_t c : {U'b', U'B', U'?'}) {
        ASSERT_TRUE((*opened)->character_key(c, platform::Press::down));
        ASSERT_TRUE((*opened)->character_key(c, platform::Press::up));
    }
    settle(portal_, **opened);
    EXPECT_EQ(portal_.typed(), "aAz1bB?");
    EXPECT_TRUE(portal_.caps_locked()) << "Caps Lock is on again";
}

// The lock is read at each character: switched off between two of them, the next goes as it is.
TEST_F(PortalBacklog, CapsLockSwitchedBetweenCharacters) {
    portal_.lock_caps(true);
    type_and_settle(portal_, *injector_, U"a");
    portal_.lock_caps(false);
    type_and_settle(portal_, *injector_, U"a");
    EXPECT_EQ(portal_.typed(), "aa");
}

// Under a modifier the technician holds, a character goes as the technician sent it, whatever
// the lock: the other case would add a Shift to a shortcut (Ctrl+Shift+C for Ctrl+C), and with a
// held Shift the lock gives the first level for either case.
TEST_F(PortalBacklog, CapsLockLeavesCharactersUnderHeldModifiers) {
    portal_.lock_caps(true);
    auto opened = injector_->open_event_source(platform::Pacing::unpaced, {});
    ASSERT_TRUE(opened) << opened.error().detail;
    platform::InputEventSource& source = **opened;
    const struct {
        platform::NamedKey modifier;
        unsigned modifier_keysym;
        char32_t character;
    } cases[] = {
        {platform::NamedKey::control, XKB_KEY_Control_L, U'c'},
        {platform::NamedKey::alt, XKB_KEY_Alt_L, U'f'},
        {platform::NamedKey::meta, XKB_KEY_Super_L, U'a'},
        {platform::NamedKey::shift, XKB_KEY_Shift_L, U'A'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modifier_keysym);
        const std::size_t before = input_calls().size();
        ASSERT_TRUE(source.key(c.modifier, platform::Press::down));
        ASSERT_TRUE(source.type_character(c.character));
        ASSERT_TRUE(source.character_key(c.character, platform::Press::down));
        ASSERT_TRUE(source.character_key(c.character, platform::Press::up));
        ASSERT_TRUE(source.key(c.modifier, platform::Press::up));
        settle(portal_, source);
        const auto all = input_calls();
        const std::vector<std::string> calls(all.begin() + static_cast<std::ptrdiff_t>(before),
                                             all.end() - 2);
        const unsigned keysym = static_cast<unsigned>(c.character);
        EXPECT_EQ(calls, (std::vector<std::string>{
                             keysym_call(c.modifier_keysym, true), keysym_call(keysym, true),
                             keysym_call(keysym, false), keysym_call(keysym, true),
                             keysym_call(keysym, false), keysym_call(c.modifier_keysym, false)}));
    }
    EXPECT_TRUE(portal_.caps_locked());
}

// The portal hands out its PipeWire remote through the session's thread without blocking it.
TEST_F(PortalBacklog, ThePipeWireRemoteArrives) {
    auto remote = session_->open_pipewire_remote();
    ASSERT_TRUE(remote) << remote.error().detail;
    struct stat info {};
    ASSERT_EQ(fstat(remote->get(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
}

// A portal that never hands out the remote: closing the session ends the wait at once (the stream
// stopping), and once the session's thread has ended, every later call fails at once.
TEST_F(PortalBacklog, ClosingEndsAWaitForThePortalAndLaterCallsFail) {
    portal_.answer_pipewire(false);
    auto remote = std::async(std::launch::async,
                             [session = session_] { return session->open_pipewire_remote(); });
    // The request is with the portal, unanswered: the caller waits.
    ASSERT_EQ(remote.wait_for(300ms), std::future_status::timeout);
    session_->close();
    ASSERT_EQ(remote.wait_for(2s), std::future_status::ready)
        << "the wait for the portal outlived the session";
    EXPECT_FALSE(remote.get());

    EXPECT_FALSE(session_->is_open());
    EXPECT_FALSE(session_->open_pipewire_remote());
    const platform::portal::InputCall press{
        platform::portal::InputCall::Kind::keysym, 0, 0, 'a', {}, true};
    EXPECT_EQ(session_->post_input(press, session_->new_input_owner(), {}),
              platform::portal::InputPosted::ended);
    EXPECT_FALSE(session_->release_input(session_->new_input_owner()));
}

}  // namespace
}  // namespace tellura
