/*
 * Decides from the customer's own input whether the technician's actions pass. The watching thread
 * waits until the current hold's deadline, updates the hold under mutex_, then runs the callback
 * and tells the channel with the lock released. The wrapping source asks admits() before it
 * forwards an action, so it reads that same hold from its caller's thread. connect() and stop()
 * change the shared channel and wake the watcher, so that the loop notices.
 */
#include "control/local_hand.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/log.h"

namespace tellura {

bool LocalHold::local_input(TimePoint now) {
    const bool started = !last_local_;
    // The later time wins, so an earlier `now` cannot shorten a hold. With a quiet time of 1000
    // ms, inputs at 0 and 600 ms make one hold that ends at 1600 ms.
    last_local_ = last_local_ ? std::max(*last_local_, now) : now;
    return started;
}

bool LocalHold::expire(TimePoint now) {
    // The exact moment counts as quiet, as in holds(): after input at 5000 ms with 1000 ms of
    // quiet, 5999 is still held and 6000 is not.
    if (!last_local_ || now - *last_local_ < quiet_) return false;
    last_local_.reset();
    return true;
}

bool LocalHold::holds(TimePoint now) const { return last_local_ && now - *last_local_ < quiet_; }

std::optional<LocalHold::TimePoint> LocalHold::ends() const {
    if (!last_local_) return std::nullopt;
    return *last_local_ + quiet_;
}

// The thread starts as the last member, once everything run() uses exists. `hold_started` may
// therefore run before this constructor has returned.
LocalHand::LocalHand(std::unique_ptr<platform::LocalInputWatcher> watcher,
                     std::function<void()> hold_started, Options options)
    : watcher_(std::move(watcher)), hold_started_(std::move(hold_started)),
      clock_(options.clock ? std::move(options.clock) : Clock(std::chrono::steady_clock::now)),
      hold_(options.quiet), thread_([this](std::stop_token stop) { run(stop); }) {}

LocalHand::~LocalHand() { stop(); }

bool LocalHand::admits() const {
    // Read before locking, so that a clock given by the caller never runs under mutex_.
    const auto now = clock_();
    const MutexLock lock(mutex_);
    // holds() depends on the time alone, so input passes from the quiet moment on, even if the
    // watching thread has not yet ended the hold.
    return !watching_ || !hold_.holds(now);
}

void LocalHand::connect(ControlSend send) {
    // Declared outside the locked block, so the old channel's function is destroyed after mutex_
    // is released.
    ControlSend replaced;
    {
        const MutexLock lock(mutex_);
        if (!watching_) return;
        replaced = std::exchange(send_, std::move(send));
        // The number lets run() recognise a new channel without comparing the functions.
        ++channel_;
    }
    // The watching thread tells the new channel about a hold under way.
    watcher_->wake();
}

void LocalHand::stop() noexcept {
    // Kept through the join, so a second caller returns only after the thread has ended.
    const MutexLock stop_lock(stop_mutex_);
    if (thread_.joinable()) {
        // The request must come before the wake: a thread woken first could see no stop and go
        // back to waiting.
        thread_.request_stop();
        watcher_->wake();
        // Joined without mutex_, which run() still needs to finish its round.
        thread_.join();
    }
    // Declared before the lock, so it is destroyed after mutex_ is released.
    ControlSend dropped;
    const MutexLock lock(mutex_);
    watching_ = false;
    dropped = std::move(send_);
    send_ = nullptr;
}

void LocalHand::run(const std::stop_token& stop) {
    // What the current channel has been told, so that each channel hears each change once.
    std::uint64_t told_channel = 0;
    bool told_active = false;
    while (!stop.stop_requested()) {
        std::optional<LocalHold::TimePoint> deadline;
        {
            const MutexLock lock(mutex_);
            // Only the deadline is taken under the lock; the wait itself must not block admits().
            deadline = hold_.ends();
        }
        auto seen = watcher_->wait(deadline);
        if (stop.stop_requested()) break;

        const auto now = clock_();
        bool started = false;
        bool ended = false;
        bool active = false;
        ControlSend send;
        std::uint64_t channel = 0;
        {
            const MutexLock lock(mutex_);
            if (!seen) {
                // Without a view of the customer's input, nothing is held back any more.
                watching_ = false;
                // The hold is not reset here; watching_ being false already overrides it in
                // admits() and below.
                ended = hold_.ends().has_value();
            } else if (*seen) {
                started = hold_.local_input(now);
            } else {
                // A wake from connect() gets here too, and before the deadline expire() leaves the
                // hold as it is.
                ended = hold_.expire(now);
            }
            active = watching_ && hold_.ends().has_value();
            // Function and number are copied together, so they belong to the same channel when the
            // message is sent without the lock.
            send = send_;
            channel = channel_;
        }
        if (!seen) {
            log::warning("remote input: the customer's own input is no longer watched: ",
                         seen.error());
        }
        if (started) {
            log::debug("remote input: the customer uses their own ",
                       **seen == platform::LocalDevice::pointer ? "pointer" : "keyboard",
                       "; the technician's input is held back");
            // Called without mutex_, so the callback may lead to admits() without a deadlock.
            hold_started_();
        }
        if (ended) log::debug("remote input: the technician's input is applied again");
        // A new channel hears only of a hold under way; the same channel hears every change.
        const bool tell = channel != told_channel ? active : active != told_active;
        // If channel 2 replaces channel 1 during a hold, it is told "active" at once, and
        // "inactive" when the hold ends. Connected outside a hold, it hears nothing yet.
        if (tell && send) {
            send(active ? local_input_active_message : local_input_inactive_message);
        }
        // Recorded even when there was no channel to tell, since a later one has a new number and
        // is judged afresh.
        told_channel = channel;
        told_active = active;
        // Left only now, so that a hold cut short by the failure is still reported as over.
        if (!seen) break;
    }
}

namespace {

// A dropped action returns Ok, so the caller does not take it for an input failure. The hold is
// asked about at every call, so a text can lose characters from the middle on.
class HeldBackSource final : public platform::InputEventSource {
public:
    HeldBackSource(std::unique_ptr<platform::InputEventSource> source, const LocalHand& hand)
        : source_(std::move(source)), hand_(hand) {}

    Result<Ok, platform::InputError> move_pointer(std::int32_t x, std::int32_t y) override {
        if (!hand_.admits()) return Ok{};
        return source_->move_pointer(x, y);
    }
    Result<Ok, platform::InputError> click(platform::PointerButton button) override {
        if (!hand_.admits()) return Ok{};
        return source_->click(button);
    }
    Result<Ok, platform::InputError> button(platform::PointerButton button,
                                            platform::Press press) override {
        // Only a press down is held back. An up passes even if its down was dropped, because the
        // button may have gone down before the hold.
        if (press == platform::Press::down && !hand_.admits()) return Ok{};
        return source_->button(button, press);
    }
    Result<Ok, platform::InputError> wheel(std::int32_t dx, std::int32_t dy) override {
        if (!hand_.admits()) return Ok{};
        return source_->wheel(dx, dy);
    }
    Result<Ok, platform::InputError> click_key(platform::NamedKey key) override {
        if (!hand_.admits()) return Ok{};
        return source_->click_key(key);
    }
    Result<Ok, platform::InputError> key(platform::NamedKey key, platform::Press press) override {
        if (press == platform::Press::down && !hand_.admits()) return Ok{};
        return source_->key(key, press);
    }
    Result<Ok, platform::InputError> type_character(char32_t code_point) override {
        if (!hand_.admits()) return Ok{};
        return source_->type_character(code_point);
    }
    Result<Ok, platform::InputError> character_key(char32_t code_point,
                                                   platform::Press press) override {
        if (press == platform::Press::down && !hand_.admits()) return Ok{};
        return source_->character_key(code_point, press);
    }
    // Not subject to the hold, because the start of a hold is when held keys and buttons have to
    // be let go.
    Result<Ok, platform::InputError> release_all() override { return source_->release_all(); }

private:
    const std::unique_ptr<platform::InputEventSource> source_;
    const LocalHand& hand_;
};

}  // namespace

std::unique_ptr<platform::InputEventSource> hold_back_while_local(
    std::unique_ptr<platform::InputEventSource> source, const LocalHand& hand) {
    return std::make_unique<HeldBackSource>(std::move(source), hand);
}

}  // namespace tellura
