#include "platform/linux/xtest_input/spare_keycodes.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <utility>

#include "common/log.h"
#include "platform/linux/xtest_input/x_layout.h"

namespace tellura::platform::xtest {

using Clock = std::chrono::steady_clock;

SpareKeycodes::SpareKeycodes(std::chrono::milliseconds restore_delay,
                             std::chrono::milliseconds reuse_delay, std::size_t pool_size,
                             OpenConnection open)
    : restore_delay_(restore_delay), reuse_delay_(reuse_delay),
      pool_size_(std::max<std::size_t>(pool_size, 1)),
      open_(open ? std::move(open) : [](const std::string& display_name) {
          return XConnection::open(display_name.c_str());
      }) {}

SpareKeycodes::~SpareKeycodes() {
    std::thread timer;
    {
        MutexLock lock(mutex_);
        stopping_ = true;
        timer = std::move(timer_);
    }
    changed_.notify_all();
    if (timer.joinable()) timer.join();
}

SpareKeycodes::Borrowed* SpareKeycodes::find(const std::string& display_name, int keycode) {
    for (Borrowed& b : borrowed_) {
        if (b.display_name == display_name && b.keycode == keycode) return &b;
    }
    return nullptr;
}

Result<SpareKeycodes::Key, std::string> SpareKeycodes::acquire(XConnection& connection,
                                                               Keysym keysym, Keysym alternative) {
    UniqueLock lock(mutex_);
    const std::string display_name = connection.name();
    for (;;) {
        // The lock is held across the map reads and writes (except while waiting below) so that
        // the timer cannot restore a keycode between finding it on the map and marking it in use.
        auto layout = read_layout(connection);
        if (!layout) return fail(std::move(layout).error());
        const bool shift_available = layout->shift_keycode != 0;

        auto found = find_key(layout->keys, keysym, shift_available);
        if (!found && alternative != 0)
            found = find_key(layout->keys, alternative, shift_available);
        if (found) {
            const int level = found->shift ? 1 : 0;
            Borrowed* ours = find(display_name, found->keycode);
            if (ours != nullptr && ours->restoring) {
                // The map read may still show the character that is being taken off the key:
                // once it is, look again.
                restored_.wait(lock);
                continue;
            }
            if (ours != nullptr) ++ours->slots[level].users;
            return Key{found->keycode, found->shift ? layout->shift_keycode : 0, ours != nullptr,
                       layout->caps_locked, level};
        }

        // Keycodes of ours with a level to spare count as borrowable; ones being restored do not.
        std::vector<int> ours;
        for (const Borrowed& b : borrowed_) {
            if (b.display_name == display_name && !b.restoring &&
                (b.slots[0].users == 0 || (shift_available && b.slots[1].users == 0))) {
                ours.push_back(b.keycode);
            }
        }
        // A keycode of ours that is in use is neither empty nor in `ours`, so it is skipped. One
        // being restored may read as empty already; it is free again once its restore is done.
        std::vector<int> pool;
        bool restoring = false;
        for (const int candidate : borrowable_keycodes(layout->keys, ours, pool_size_)) {
            const Borrowed* b = find(display_name, candidate);
            if (b != nullptr && b->restoring) {
                restoring = true;
            } else {
                pool.push_back(candidate);
            }
        }
        if (pool.empty() && restoring) {
            restored_.wait(lock);
            continue;
        }
        if (pool.empty()) return fail(std::string("no free keycode to map the keysym to"));

        // The free level released longest ago; one never given a character counts as the
        // oldest. Plain levels come first, so that a character needs Shift only when the pool is
        // full.
        int keycode = 0;
        int level = 0;
        auto oldest = Clock::time_point::max();
        for (int l = 0; l < (shift_available ? 2 : 1); ++l) {
            for (const int candidate : pool) {
                const Borrowed* b = find(display_name, candidate);
                const Slot unused;
                const Slot& slot = b != nullptr ? b->slots[l] : unused;
                if (slot.users > 0) continue;
                const auto released =
                    slot.keysym == 0 ? Clock::time_point::min() : slot.released_at;
                if (released < oldest) {
                    oldest = released;
                    keycode = candidate;
                    level = l;
                }
            }
        }
        if (keycode == 0) return fail(std::string("no free keycode to map the keysym to"));
        if (oldest != Clock::time_point::min() && Clock::now() < oldest + reuse_delay_) {
            // Clients may not have read the level's last character yet: wait, then look again
            // (the map may have changed meanwhile).
            reusable_.wait_until(lock, oldest + reuse_delay_);
            continue;
        }

        Borrowed* entry = find(display_name, keycode);
        if (entry == nullptr) {
            auto original = read_row(connection, keycode);
            if (!original) return fail(std::move(original).error());
            borrowed_.push_back(
                Borrowed{display_name, keycode, std::move(original).value(), {}, {}});
            entry = &borrowed_.back();
            start_timer();
        }
        // The other level keeps its character; a level that never had one repeats this one, so
        // the character comes out whatever the Shift state.
        std::array<Keysym, 2> row{entry->slots[0].keysym, entry->slots[1].keysym};
        row[level] = keysym;
        if (row[1 - level] == 0) row[1 - level] = keysym;
        if (auto written = write_row(connection, keycode, row); !written) {
            // The entry stays (it may hold the other level); with nothing in use it is restored.
            if (entry->idle()) entry->restore_at = Clock::now();
            changed_.notify_all();
            return fail(std::move(written).error());
        }
        entry->slots[level].keysym = keysym;
        ++entry->slots[level].users;
        return Key{keycode, level == 1 ? layout->shift_keycode : 0, true, layout->caps_locked,
                   level};
    }
}

void SpareKeycodes::start_timer() {
    if (timer_.joinable()) return;
    timer_ = std::thread([this] {
        try {
            run();
        } catch (const std::exception& e) {
            log::warning("keycode restore stopped: ", e.what());
        }
    });
}

void SpareKeycodes::release(const std::string& display_name, int keycode, int level) {
    {
        MutexLock lock(mutex_);
        Borrowed* entry = find(display_name, keycode);
        if (entry == nullptr || level < 0 || level > 1) return;
        Slot& slot = entry->slots[level];
        if (slot.users == 0) return;
        if (--slot.users == 0) slot.released_at = Clock::now();
        if (entry->idle()) entry->restore_at = Clock::now() + restore_delay_;
    }
    changed_.notify_all();
    reusable_.notify_all();
}

void SpareKeycodes::restore_now() {
    UniqueLock lock(mutex_);
    restore_due(true);
    while (restores_under_way_ > 0) restored_.wait(lock);
}

void SpareKeycodes::wait_until_restored() {
    UniqueLock lock(mutex_);
    while (!borrowed_.empty()) restored_.wait(lock);
}

void SpareKeycodes::restore_due(bool force) {
    const auto now = Clock::now();
    // The entries stay in borrowed_, marked, until their rows are back: acquire() neither hands
    // out their keycodes nor gives them a new character meanwhile. `due` holds copies.
    std::vector<Borrowed> due;
    for (Borrowed& b : borrowed_) {
        if (!b.restoring && b.idle() && (force || b.restore_at <= now)) {
            b.restoring = true;
            due.push_back(b);
        }
    }
    if (due.empty()) return;
    ++restores_under_way_;

    // Opening a connection and the round trips to the server run without the lock, so that a
    // key press never waits for them. The caller's scoped lock still owns the mutex: it is held
    // again before this returns.
    mutex_.unlock();
    try {
        std::vector<Borrowed> left = due;
        while (!left.empty()) {
            const std::string display_name = left.front().display_name;
            // A server that cannot be reached any more has no map left to restore.
            auto connection = open_(display_name);
            for (const Borrowed& b : left) {
                if (!connection || b.display_name != display_name) continue;
                // Someone else may have changed the key meanwhile; their mapping stays.
                auto row = read_row(**connection, b.keycode);
                if (row && row_holds_only(*row, b.slots[0].keysym, b.slots[1].keysym)) {
                    (void)write_row(**connection, b.keycode, b.original_row);
                }
            }
            std::erase_if(left, [&](const Borrowed& b) { return b.display_name == display_name; });
        }
    } catch (const std::exception& e) {
        // The entries go all the same: nothing would retry them, and waiters must not hang.
        log::warning("keycode restore failed: ", e.what());
    }
    mutex_.lock();

    for (const Borrowed& done : due) {
        std::erase_if(borrowed_, [&](const Borrowed& b) {
            return b.display_name == done.display_name && b.keycode == done.keycode;
        });
    }
    --restores_under_way_;
    restored_.notify_all();
    // The timer may be waiting for the last entry to go before it stops.
    changed_.notify_all();
}

void SpareKeycodes::run() {
    UniqueLock lock(mutex_);
    for (;;) {
        restore_due(false);
        if (stopping_ && borrowed_.empty()) return;
        std::optional<Clock::time_point> next;
        for (const Borrowed& b : borrowed_) {
            if (b.idle() && !b.restoring && (!next || b.restore_at < *next)) next = b.restore_at;
        }
        if (next) {
            changed_.wait_until(lock, *next);
        } else {
            changed_.wait(lock);
        }
    }
}

}  // namespace tellura::platform::xtest
