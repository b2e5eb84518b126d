// A stand-in for the desktop's remote-desktop portal on the session bus, for tests that run
// without a desktop (inside `dbus-run-session` with tests/support/private-session-bus.conf). It
// grants every session at once, records the input calls it gets, and answers them only as fast
// as the test lets it: a desktop that answers slowly, or not at all. Its keyboard (a US layout)
// types the keysyms it gets as GNOME does, and can show its Caps Lock on a keyboard LED in a
// folder laid out as the kernel's LED class folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tellura::testing {

class FakePortal {
public:
    // Owns org.freedesktop.portal.Desktop on the session bus, on a connection and thread of its
    // own. Throws when the bus cannot be reached or the name is taken. With `leds`, the keyboard's
    // Caps Lock LED is <leds>/input3::capslock/brightness ("0" or "1"), kept in step with the
    // lock as mutter keeps a real keyboard's.
    explicit FakePortal(const std::filesystem::path& leds = {});
    // Answers whatever it still holds and leaves the bus.
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // The input calls received so far, in order: "NotifyPointerButton 272 1",
    // "NotifyKeyboardKeysym 97 0", "NotifyPointerMotionAbsolute 10 20",
    // "NotifyPointerMotion 0 0", "NotifyPointerAxisDiscrete 0 -1".
    std::vector<std::string> calls() const;
    // Waits until `count` input calls arrived; false when they did not within `bound`.
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds bound) const;

    // Answers the next `count` input calls at once and holds every later one unanswered until
    // answer_all().
    void answer_then_hold(std::size_t count);
    // Answers the held calls in order, and every later one at once.
    void answer_all();

    // The customer's Caps Lock on the desktop's keyboard, switched as with its key.
    void lock_caps(bool on);
    bool caps_locked() const;
    // The text (UTF-8) that the desktop's focused client has read from the keysyms so far: each
    // on the first key of the layout that carries it, with Shift for the second level, read
    // under the keyboard's modifiers. A keysym that no key carries types nothing.
    std::string typed() const;

    // Whether OpenPipeWireRemote is answered (with one end of a new socket pair) or left
    // unanswered for good.
    void answer_pipewire(bool answer);

    struct State;  // shared with the bus thread (fake_portal.cpp)

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace tellura::testing
