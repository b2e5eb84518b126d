#include "control/remote_input.h"

#include <optional>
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

}  // namespace

std::shared_ptr<RemoteInput> RemoteInput::start(std::shared_ptr<platform::InputInjector> injector,
                                                platform::ScreenRect monitor) {
    std::shared_ptr<RemoteInput> input(new RemoteInput(std::move(injector), monitor));
    return input;
}

RemoteInput::RemoteInput(std::shared_ptr<platform::InputInjector> injector,
                         platform::ScreenRect monitor)
    : injector_(std::move(injector)), monitor_(monitor), hand_(watch_local_hand()),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

std::unique_ptr<LocalHand> RemoteInput::watch_local_hand() {
    auto watcher = injector_->watch_local_input();
    if (!watcher) {
        log::debug("remote input: the customer's own input is not watched: ",
                   watcher.error().detail);
        return nullptr;
    }
    // The release goes ahead of the queued events, which the held-back source drops anyway.
    return std::make_unique<LocalHand>(
        std::move(watcher).value(),
        [this] {
            queue_.push_with([](std::deque<Queued>& items) { items.emplace_front(ReleaseHeld{}); });
        },
        LocalHand::Options{});
}

void RemoteInput::connected(ControlSend send) {
    if (hand_) hand_->connect(std::move(send));
}

RemoteInput::~RemoteInput() { stop(); }

void RemoteInput::deliver(std::string_view message) {
    const auto drop = [this](const char* why) {
        const std::uint64_t count = dropped_.fetch_add(1) + 1;
        log::debug("remote input: a control message was dropped (", why, "); ", count,
                   " dropped so far");
    };
    if (message.size() > max_control_message_bytes) return drop("too long");
    auto value = json::parse(message, max_message_depth);
    // Neither the parser's nor the reader's error repeats what the technician typed, but they
    // may show where in the message it went wrong; the reason alone is enough here.
    if (!value) return drop("not JSON");
    auto event = read_control_event(*value);
    if (!event) return drop("not a control event");

    const bool queued = queue_.push_with([&event](std::deque<Queued>& items) {
        // A pointer move still waiting behind another one is replaced: only the latest position
        // matters, and the queue never fills with moves while injection is behind.
        const auto is_move = [](const Queued& item) {
            const auto* queued = std::get_if<ControlEvent>(&item);
            return queued && std::holds_alternative<ControlEvent::Pointer>(queued->action);
        };
        const bool move = std::holds_alternative<ControlEvent::Pointer>(event->action);
        if (move && !items.empty() && is_move(items.back())) {
            items.back() = std::move(event).value();
        } else {
            items.push_back(std::move(event).value());
        }
    });
    if (!queued) log::debug("remote input: a control message after the end was dropped");
}

void RemoteInput::stop() noexcept {
    const std::lock_guard lock(stop_mutex_);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    queue_.close();
    log::debug("remote input: stopping; held keys and buttons are released");
    if (hand_) hand_->stop();
    thread_.join();
}

void RemoteInput::run(std::stop_token stop) {
    std::unique_ptr<platform::InputEventSource> source;
    bool unavailable = false;
    while (auto item = queue_.pop()) {
        if (unavailable) continue;
        if (std::holds_alternative<ReleaseHeld>(*item)) {
            if (!source) continue;
            if (auto released = source->release_all(); !released) {
                log::debug("remote input: releasing for the customer failed: ",
                           released.error().detail);
            }
            continue;
        }
        const auto* event = std::get_if<ControlEvent>(&*item);
        if (!source) {
            auto opened = injector_->open_event_source(platform::Pacing::unpaced, stop);
            if (!opened) {
                log::warning("remote input: no event source, the technician's input is dropped: ",
                             opened.error().detail);
                unavailable = true;
                continue;
            }
            source = std::move(opened).value();
            if (hand_) source = hold_back_while_local(std::move(source), *hand_);
        }
        auto applied = apply_control_event(*event, *source, monitor_, stop);
        if (!applied) {
            log::debug("remote input: ", kind_name(applied.error().kind),
                       " failed: ", applied.error().cause.detail);
        }
    }
    if (source) {
        if (auto released = source->release_all(); !released) {
            log::warning("remote input: releasing the held keys and buttons failed: ",
                         released.error().detail);
        }
    }
}

}  // namespace tellura
