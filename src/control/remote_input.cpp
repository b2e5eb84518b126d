#include "control/remote_input.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/log.h"
#include "control/input_actions.h"
#include "json/strict_json.h"

namespace tellura {
namespace {

// A control message is one small object or array: deeper nesting is refused by the reader.
constexpr std::size_t max_message_depth = 8;

const char* kind_name(InputKind kind) {
    switch (kind) {
    case InputKind::pointer: return "pointer move";
    case InputKind::button: return "button";
    case InputKind::key: return "key";
    }
    return "input";
}

std::string paused_message(bool active) {
    return std::string(R"({"type":"control_paused","active":)") + (active ? "true" : "false") + "}";
}

}  // namespace

const char* control_state_name(ControlState state) {
    switch (state) {
    case ControlState::none: return "none";
    case ControlState::active: return "active";
    case ControlState::paused: return "paused";
    case ControlState::disconnected: return "disconnected";
    }
    return "none";
}

std::shared_ptr<RemoteInput> RemoteInput::start(std::shared_ptr<platform::InputInjector> injector,
                                                platform::ScreenRect monitor, bool paused) {
    std::shared_ptr<RemoteInput> input(new RemoteInput(std::move(injector), monitor, paused));
    return input;
}

RemoteInput::RemoteInput(std::shared_ptr<platform::InputInjector> injector,
                         platform::ScreenRect monitor, bool paused)
    : injector_(std::move(injector)), monitor_(monitor), paused_(paused), hand_(watch_local_hand()),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

std::unique_ptr<LocalHand> RemoteInput::watch_local_hand() {
    auto watcher = injector_->watch_local_input();
    if (!watcher) {
        log::debug("remote input: the customer's own input is not watched: ",
                   watcher.error().detail);
        return nullptr;
    }
    // The customer's hand lets go of what the technician holds as a pause does: the queued
    // events would be held back anyway, and the watcher's thread never waits for room behind a
    // technician's flood.
    return std::make_unique<LocalHand>(
        std::move(watcher).value(), [this] { let_go(); }, LocalHand::Options{});
}

RemoteInput::~RemoteInput() { stop(); }

void RemoteInput::connected(ControlSend send) {
    bool paused = false;
    {
        MutexLock lock(mutex_);
        channel_ = Channel::open;
        send_ = send;
        paused = paused_;
    }
    if (hand_) hand_->connect(send);
    if (paused && send) send(paused_message(true));
}

void RemoteInput::disconnected() noexcept {
    {
        MutexLock lock(mutex_);
        if (channel_ == Channel::open) channel_ = Channel::gone;
        send_ = nullptr;
    }
    log::debug("remote input: the technician has gone; held keys and buttons are released");
    let_go();
}

void RemoteInput::set_paused(bool paused) {
    ControlSend send;
    {
        MutexLock lock(mutex_);
        if (paused_ == paused) return;
        paused_ = paused;
        send = send_;
    }
    log::debug("remote input: ", paused ? "paused by the customer" : "resumed by the customer");
    if (paused) let_go();
    if (send) send(paused_message(paused));
}

ControlState RemoteInput::state() const {
    MutexLock lock(mutex_);
    if (paused_) return ControlState::paused;
    switch (channel_) {
    case Channel::never_opened: return ControlState::none;
    case Channel::open: return ControlState::active;
    case Channel::gone: return ControlState::disconnected;
    }
    return ControlState::none;
}

void RemoteInput::let_go() noexcept {
    {
        MutexLock lock(mutex_);
        ++generation_;
        if (in_hand_) in_hand_->request_stop();
    }
    // Ahead of everything queued, which is stale now; false only once stopped, and stop()
    // releases everything itself.
    try {
        queue_.replace_all(Item{});
    } catch (...) {
        // No memory for the order: stop() still releases what is held.
        log::warning("remote input: could not queue the release of held keys and buttons");
    }
}

void RemoteInput::deliver(std::string_view message) {
    const auto drop = [this](const char* why) {
        const std::uint64_t count = dropped_.fetch_add(1) + 1;
        log::debug("remote input: a control message was dropped (", why, "); ", count,
                   " dropped so far");
    };
    if (message.size() > max_control_message_bytes) return drop("too long");
    std::uint64_t generation = 0;
    {
        MutexLock lock(mutex_);
        if (paused_) return;  // the customer paused control: nothing is read or applied
        generation = generation_;
    }
    auto value = json::parse(message, max_message_depth);
    // Neither the parser's nor the reader's error repeats what the technician typed, but they
    // may show where in the message it went wrong; the reason alone is enough here.
    if (!value) return drop("not JSON");
    auto event = read_control_event(*value);
    if (!event) return drop("not a control event");

    // A delivery that waits for room here while the technician goes, the customer pauses or the
    // stream stops is taken in behind the release (stale, so dropped) or refused by the closed
    // queue: nothing that ends input waits for it.
    const bool queued = queue_.push_with([&event, generation](std::deque<Item>& items) {
        // A pointer move still waiting behind another one is replaced: only the latest position
        // matters, and the queue never fills with moves while injection is behind.
        const auto is_move = [](const Item& item) {
            return item.event && std::holds_alternative<ControlEvent::Pointer>(item.event->action);
        };
        Item item{std::move(event).value(), generation};
        if (is_move(item) && !items.empty() && is_move(items.back()) &&
            items.back().generation == generation) {
            items.back() = std::move(item);
        } else {
            items.push_back(std::move(item));
        }
    });
    if (!queued) log::debug("remote input: a control message after the end was dropped");
}

void RemoteInput::stop() noexcept {
    const MutexLock lock(stop_mutex_);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    queue_.close();
    {
        MutexLock state_lock(mutex_);
        send_ = nullptr;
    }
    log::debug("remote input: stopping; held keys and buttons are released");
    if (hand_) hand_->stop();
    thread_.join();
}

void RemoteInput::run(std::stop_token stop) {
    std::unique_ptr<platform::InputEventSource> source;
    bool unavailable = false;
    const auto release = [&source] {
        if (!source) return;
        if (auto released = source->release_all(); !released) {
            log::warning("remote input: releasing the held keys and buttons failed: ",
                         released.error().detail);
        }
    };
    while (auto item = queue_.pop()) {
        if (!item->event) {
            release();
            continue;
        }
        if (unavailable) continue;
        // The event in hand can be ended by let_go() (a new generation) or by stop().
        std::stop_source in_hand;
        {
            MutexLock lock(mutex_);
            if (item->generation != generation_) continue;  // stale: delivered before a let-go
            in_hand_ = in_hand;
        }
        const std::stop_callback on_stop(stop, [&in_hand] { in_hand.request_stop(); });
        if (!source) {
            auto opened = injector_->open_event_source(platform::Pacing::unpaced, stop);
            if (!opened) {
                log::warning("remote input: no event source, the technician's input is dropped: ",
                             opened.error().detail);
                unavailable = true;
            } else {
                source = std::move(opened).value();
                if (hand_) source = hold_back_while_local(std::move(source), *hand_);
            }
        }
        if (source) {
            auto applied =
                apply_control_event(*item->event, *source, monitor_, in_hand.get_token());
            if (!applied) {
                log::debug("remote input: ", kind_name(applied.error().kind),
                           " failed: ", applied.error().cause.detail);
            }
        }
        MutexLock lock(mutex_);
        in_hand_.reset();
    }
    release();
}

}  // namespace tellura
