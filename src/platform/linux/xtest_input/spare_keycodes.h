// Borrowed keycodes for characters that no key of the layout types. A borrowed keycode stays
// mapped for a short delay after its key is released, because clients read the map when they
// handle the key event, which may be later than the event's posting: restoring at once would
// drop the character. For the same reason a released keycode is not given another character
// before a (shorter) reuse delay: when every keycode of the pool was released more recently,
// acquire() waits for the oldest. Each borrowed keycode carries two characters, one on each shift
// level (the second is typed with Shift), so a text reuses the characters it has mapped already
// more often than it maps new ones. A timer thread owned by this object puts each keycode back
// after the restore delay, on a connection of its own and outside the lock that key presses take;
// destruction waits for the remaining delays, so the map is as before at a normal exit.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "platform/linux/xtest_input/keymap.h"
#include "platform/linux/xtest_input/x_connection.h"

namespace tellura::platform::xtest {

class SpareKeycodes {
public:
    // Opens the connection that restores keycodes on the display named; called without the lock.
    using OpenConnection = std::function<Result<std::unique_ptr<XConnection>, std::string>(
        const std::string& display_name)>;

    // Keeps up to `pool_size` keycodes borrowed at once and reuses the one released longest
    // ago, once `reuse_delay` has passed since its release. `open` defaults to XConnection::open.
    SpareKeycodes(std::chrono::milliseconds restore_delay, std::chrono::milliseconds reuse_delay,
                  std::size_t pool_size, OpenConnection open = {});
    SpareKeycodes(const SpareKeycodes&) = delete;
    SpareKeycodes& operator=(const SpareKeycodes&) = delete;
    // Blocks until every borrowed keycode is restored (at most the restore delay).
    ~SpareKeycodes();

    // The key that types `keysym` (or `alternative`, when not 0) on the server of `connection`.
    // When no key of the layout has either, a keycode is mapped to `keysym`. When `borrowed`,
    // the key was mapped for this call (or still is from an earlier one) and must be handed
    // back with release().
    struct Key {
        int keycode = 0;
        int shift_keycode = 0;  // a Shift key to hold around the key, or 0
        bool borrowed = false;
        bool caps_locked = false;  // Caps Lock was on when the map was read
        int level = 0;             // of a borrowed key: 0 plain, 1 with Shift
    };
    // Waits only for keycodes that are being restored, never for a restore of another one.
    Result<Key, std::string> acquire(XConnection& connection, Keysym keysym, Keysym alternative = 0)
        TELLURA_EXCLUDES(mutex_);

    // Hands back a borrowed key from acquire() (its keycode and level); `display_name` is its
    // connection's name.
    void release(const std::string& display_name, int keycode, int level) TELLURA_EXCLUDES(mutex_);

    // Restores every released keycode now instead of after its delay, and returns once the
    // restores under way (the timer's as well) are done.
    void restore_now() TELLURA_EXCLUDES(mutex_);
    // Blocks until no keycode is borrowed.
    void wait_until_restored() TELLURA_EXCLUDES(mutex_);

private:
    // One shift level of a borrowed keycode.
    struct Slot {
        Keysym keysym = 0;  // 0: never given a character
        int users = 0;      // acquired and not yet released
        std::chrono::steady_clock::time_point released_at;
    };
    struct Borrowed {
        std::string display_name;
        int keycode = 0;
        std::vector<Keysym> original_row;
        std::array<Slot, 2> slots;
        std::chrono::steady_clock::time_point restore_at;  // once both slots are released
        // Taken out of use and being put back by restore_due(), which owns it until it is gone.
        bool restoring = false;

        bool idle() const { return slots[0].users == 0 && slots[1].users == 0; }
    };

    Borrowed* find(const std::string& display_name, int keycode) TELLURA_REQUIRES(mutex_);
    // Starts the restore timer, once.
    void start_timer() TELLURA_REQUIRES(mutex_);
    // Puts back the released keycodes whose time has come (all of them when `force`). Lets go of
    // mutex_ for the X requests and holds it again on return.
    void restore_due(bool force) TELLURA_REQUIRES(mutex_);
    void run() TELLURA_EXCLUDES(mutex_);

    const std::chrono::milliseconds restore_delay_;
    const std::chrono::milliseconds reuse_delay_;
    const std::size_t pool_size_;
    const OpenConnection open_;

    Mutex mutex_;
    CondVar changed_;   // a release, a stop, or restore_now()
    CondVar reusable_;  // a release, for acquire() waiting on a fresh pool
    CondVar restored_;  // a restore finished (borrowed_ may be empty)
    std::vector<Borrowed> borrowed_ TELLURA_GUARDED_BY(mutex_);
    int restores_under_way_ TELLURA_GUARDED_BY(mutex_) = 0;
    bool stopping_ TELLURA_GUARDED_BY(mutex_) = false;
    std::thread timer_ TELLURA_GUARDED_BY(mutex_);  // started by the first borrow
};

}  // namespace tellura::platform::xtest
