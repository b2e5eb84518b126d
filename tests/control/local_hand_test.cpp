// The customer's own hand against the technician's: the hold rule on given times, LocalHand on a
// scripted watcher with a clock of its own (what it tells the technician and when, when it lets
// go of held input), and the source that drops the technician's actions during a hold.
#include "control/local_hand.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_input.h"
#include "fakes/fake_local_input.h"

namespace tellura {
namespace {

using namespace std::chrono_literals;
using testing::FakeLocalInputWatcher;
using Step = FakeLocalInputWatcher::Step;
using What = Step::What;

// A bound on waiting for the watching thread, so that a fault fails instead of hanging.
constexpr auto thread_bound = 10s;

// Fixes what the three calls return. local_input is true only when it starts a hold, expire only
// when it ends one, and holds merely asks. With input at 0 and 600 the end moves to 1600: expire
// is false at 1599 and true at 1600.
TEST(LocalHoldTest, HoldsFromTheFirstLocalInputUntilAQuietSecond) {
    enum class Op { local, expire, holds };
    struct Check {
        int at_ms;
        Op op;
        // What the call itself returns, not the state of the hold after it.
        bool expected;
    };
    struct Case {
        const char* name;
        std::vector<Check> checks;
    };
    // The fourth case separates the time running out from the end being reported. At 1200 holds is
    // already false, but no expire has reported the end, so the new input returns false and
    // carries the old hold on to 2200. A caller that announces only on true therefore never tells
    // two starts in a row.
    const Case cases[] = {
        {"nothing local, nothing held", {{0, Op::holds, false}, {5000, Op::expire, false}}},
        {"one input holds for exactly a second",
         {{100, Op::local, true},
          {100, Op::holds, true},
          {1099, Op::holds, true},
          {1099, Op::expire, false},
          {1100, Op::holds, false},
          {1100, Op::expire, true},
          {1100, Op::holds, false}}},
        {"more input extends the hold without starting another",
         {{0, Op::local, true},
          {600, Op::local, false},
          {1500, Op::holds, true},
          {1599, Op::expire, false},
          {1600, Op::expire, true}}},
        {"input after the quiet second but before its end is told continues that hold",
         {{0, Op::local, true},
          {1200, Op::holds, false},
          {1200, Op::local, false},
          {1300, Op::holds, true},
          {2199, Op::expire, false},
          {2200, Op::expire, true}}},
        {"input after an ended hold starts a new one",
         {{0, Op::local, true},
          {1000, Op::expire, true},
          {1500, Op::local, true},
          {2499, Op::holds, true}}},
    };
    // Only differences matter to the rule. Starting an hour after the clock's zero keeps a default
    // time_point distinct from every time used here.
    const auto origin = std::chrono::steady_clock::time_point{} + 1h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One object per case, its checks run in order, because each local_input or expire changes
        // what the later checks see.
        LocalHold hold(1000ms);
        for (const Check& check : c.checks) {
            SCOPED_TRACE(check.at_ms);
            const auto now = origin + std::chrono::milliseconds(check.at_ms);
            bool got = false;
            switch (check.op) {
            case Op::local: got = hold.local_input(now); break;
            case Op::expire: got = hold.expire(now); break;
            case Op::holds: got = hold.holds(now); break;
            }
            EXPECT_EQ(got, check.expected);
        }
    }
}

// What the technician's channels were told, as "A true@500" (channel, state, fake time in ms).
class Told {
public:
    // The entry goes in under the lock, and the lock is released before the wake-up, so a woken
    // waiter need not wait for it again.
    void add(std::string entry) {
        {
            const std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }
    // Entries added before the call count as well, because the condition is tested before
    // sleeping. False means that the bound ran out. More entries than asked for also end the wait;
    // the comparison of the full list then shows the surplus.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, thread_bound, [&] { return entries_.size() >= count; });
    }
    // Returns a copy, so the caller can compare it without holding the lock.
    std::vector<std::string> entries() const {
        const std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// Plays each script in fake time and compares three results: what admits() said, what the channels
// heard and when, and how often held input was let go. In the first case the last pointer input is
// at 900, so the check at 1899 is refused, the one at 1900 admitted, and the end told at 1900.
TEST(LocalHandTest, HoldsAreToldOnceEachAndLetGoOfHeldInput) {
    // Steps of the script: the customer's pointer or keyboard, a check of admits(), a channel
    // (A, then B) connecting, the watcher failing.
    enum class Act { pointer, keyboard, check, connect, fail };
    struct Event {
        // Milliseconds of fake time since the watcher's start, in ascending order within a script.
        int at_ms;
        Act act;
    };
    struct Case {
        const char* name;
        std::vector<Event> script;
        std::vector<bool> admitted;  // by the checks, in order
        std::vector<std::string> told;
        // Counted once per hold, not per input, and also when no channel is there to be told:
        // three pointer inputs in one burst give 1, two separate holds give 2.
        int releases;
    };
    // The end of a hold needs no script step of its own: the keyboard case has its last step at
    // 500 and still expects the end at 1010. A failing watcher ends the hold at once, at 300
    // instead of 1100.
    const Case cases[] = {
        {"a burst of the customer's pointer is one hold, until a quiet second after the last",
         {{0, Act::connect},
          {100, Act::pointer},
          {150, Act::check},
          {400, Act::pointer},
          {900, Act::pointer},
          {1899, Act::check},
          {1900, Act::check}},
         {false, false, true},
         {"A true@100", "A false@1900"},
         1},
        {"the keyboard counts as much as the pointer",
         {{0, Act::connect}, {10, Act::keyboard}, {500, Act::check}},
         {false},
         {"A true@10", "A false@1010"},
         1},
        {"holds a quiet second apart are told and let go of each",
         {{0, Act::connect},
          {0, Act::pointer},
          {2500, Act::keyboard},
          {3000, Act::check},
          {3500, Act::check}},
         {false, true},
         {"A true@0", "A false@1000", "A true@2500", "A false@3500"},
         2},
        {"a channel that opens during a hold hears of it at once",
         {{0, Act::pointer}, {200, Act::pointer}, {500, Act::connect}},
         {},
         {"A true@500", "A false@1200"},
         1},
        {"a channel that opens after a hold hears nothing of it",
         {{0, Act::pointer}, {1500, Act::connect}, {1600, Act::check}},
         {true},
         {},
         1},
        {"a replaced channel hears no more",
         {{0, Act::connect}, {100, Act::pointer}, {500, Act::connect}},
         {},
         {"A true@100", "B true@500", "B false@1100"},
         1},
        {"a watcher that fails ends the hold and admits everything",
         {{0, Act::connect}, {100, Act::pointer}, {200, Act::check}, {300, Act::fail}},
         {false},
         {"A true@100", "A false@300"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script is built before the objects it acts on exist, so its steps reach them through
        // these two pointers, captured by reference. Both must be set before the watcher begins.
        LocalHand* hand = nullptr;
        FakeLocalInputWatcher* clock = nullptr;
        Told told;
        std::vector<bool> admitted;  // the watching thread's only
        char next_channel = 'A';
        bool fails = false;
        std::deque<Step> script;
        for (const Event& event : c.script) {
            // Starts as a call step with nothing to call. Checks and connects fill in the call;
            // the other acts change the kind instead.
            Step step{std::chrono::milliseconds(event.at_ms), What::call, {}};
            switch (event.act) {
            case Act::pointer: step.what = What::local_pointer; break;
            case Act::keyboard: step.what = What::local_keyboard; break;
            case Act::fail:
                step.what = What::fail;
                fails = true;
                break;
            case Act::check: step.call = [&] { admitted.push_back(hand->admits()); }; break;
            case Act::connect:
                // The name is fixed while the script is being built, so the first connect is A and
                // the second B. Each callback keeps its own copy, which shows which channel was
                // told.
                step.call = [&, name = next_channel++] {
                    hand->connect([&, name](std::string message) {
                        // Read from the fake clock at the moment of telling, so the recorded times
                        // are exact and do not depend on the speed of the machine.
                        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            clock->now() - clock->start_time())
                                            .count();
                        const bool active = message == local_input_active_message;
                        EXPECT_TRUE(active || message == local_input_inactive_message);
                        told.add(std::string(1, name) + (active ? " true@" : " false@") +
                                 std::to_string(ms));
                        return true;
                    });
                };
                break;
            }
            script.push_back(std::move(step));
        }
        // LocalHand takes ownership of the watcher. The reference kept here drives the script and
        // serves as the clock, and is valid only as long as `local` lives.
        auto owned = std::make_unique<FakeLocalInputWatcher>(std::move(script));
        FakeLocalInputWatcher& watcher = *owned;
        clock = &watcher;
        std::atomic<int> releases{0};
        // Declared after everything its callbacks and the script touch, so it is destroyed first,
        // also when an ASSERT below leaves the test early. The quiet time is measured on the
        // watcher's clock, so a second of it costs no real second.
        LocalHand local(std::move(owned), [&] { ++releases; },
                        {1000ms, [&watcher] { return watcher.now(); }});
        hand = &local;
        watcher.begin();
        // A failing script is awaited through its messages, here two: the start at 100 and the end
        // at 300.
        if (fails) {
            ASSERT_TRUE(told.wait_for(c.told.size()));
        } else {
            ASSERT_TRUE(watcher.wait_until_idle(thread_bound)) << "the script never ended";
        }
        // Has to come before the results are read: `admitted` is filled on the watching thread and
        // has no lock of its own.
        local.stop();
        EXPECT_EQ(admitted, c.admitted);
        EXPECT_EQ(told.entries(), c.told);
        EXPECT_EQ(releases.load(), c.releases);
        EXPECT_TRUE(local.admits()) << "a stopped hand holds nothing back";
    }
}

// Runs the same twelve calls at 500, inside the hold that the pointer input at 0 starts, and again
// at 1000, the first moment after it. Presses, moves and typing must vanish in the first round,
// while releases pass in both, so that input held down before the hold cannot stay stuck.
TEST(LocalHandTest, HeldBackSourceDropsActionsButNeverReleases) {
    testing::FakeInputInjector injector;
    auto opened = injector.open_event_source(platform::Pacing::unpaced, {});
    ASSERT_TRUE(opened);
    std::unique_ptr<platform::InputEventSource> source;
    LocalHand* hand = nullptr;
    using platform::NamedKey;
    using platform::PointerButton;
    using platform::Press;
    // Everything the technician may ask for, once during the hold and once after it.
    const auto everything = [&] {
        // Each call must return true in both rounds, so a dropped action looks like a success to
        // its caller.
        EXPECT_TRUE(source->move_pointer(5, 6));
        EXPECT_TRUE(source->click(PointerButton::right));
        EXPECT_TRUE(source->button(PointerButton::left, Press::down));
        EXPECT_TRUE(source->button(PointerButton::left, Press::up));
        EXPECT_TRUE(source->wheel(0, 2));
        EXPECT_TRUE(source->click_key(NamedKey::enter));
        EXPECT_TRUE(source->key(NamedKey::shift, Press::down));
        EXPECT_TRUE(source->key(NamedKey::shift, Press::up));
        EXPECT_TRUE(source->type_character(U'a'));
        EXPECT_TRUE(source->character_key(U'b', Press::down));
        EXPECT_TRUE(source->character_key(U'b', Press::up));
        EXPECT_TRUE(source->release_all());
    };
    std::deque<Step> script;
    script.push_back({0ms, What::local_pointer, {}});
    script.push_back({500ms, What::call, everything});
    script.push_back({1000ms, What::call, everything});
    auto owned = std::make_unique<FakeLocalInputWatcher>(std::move(script));
    FakeLocalInputWatcher& watcher = *owned;
    // The release callback does nothing here, so the log shows only what comes through the wrapped
    // source.
    LocalHand local(std::move(owned), [] {}, {1000ms, [&watcher] { return watcher.now(); }});
    hand = &local;
    // The wrapper takes over the opened source and asks the hand about each action. `everything`
    // captured `source` by reference, so it must be assigned before the script begins.
    source = hold_back_while_local(std::move(opened).value(), *hand);
    // Removes whatever opening the source logged, leaving only the two rounds to compare.
    injector.log.clear();
    watcher.begin();
    ASSERT_TRUE(watcher.wait_until_idle(thread_bound));
    local.stop();
    // Four of the twelve calls get through during the hold: the three releases and release_all.
    const std::vector<std::string> held_back = {
        "button left up",
        "key shift up",
        "char U+0062 up",
        "release all",
    };
    const std::vector<std::string> applied = {
        "move 5 6",    "click right",      "button left down", "button left up",
        "wheel 0 2",   "key enter",        "key shift down",   "key shift up",
        "type U+0061", "char U+0062 down", "char U+0062 up",   "release all",
    };
    // Four entries from the first round, then all twelve from the second. Comparing the whole list
    // also proves the order and that nothing else was injected.
    std::vector<std::string> expected = held_back;
    expected.insert(expected.end(), applied.begin(), applied.end());
    EXPECT_EQ(injector.snapshot(), expected);
}

}  // namespace
}  // namespace tellura
