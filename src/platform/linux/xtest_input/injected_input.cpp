#include "platform/linux/xtest_input/injected_input.h"

#include <algorithm>

namespace tellura::platform::xtest {

void PostedEvents::add(Kind kind, std::int32_t a, std::int32_t b, Clock::time_point now) {
    const MutexLock lock(mutex_);
    forget_old(now);
    if (posted_.size() >= capacity) posted_.pop_front();
    posted_.push_back({kind, a, b, now});
}

bool PostedEvents::take(Kind kind, std::int32_t a, std::int32_t b, Clock::time_point now) {
    const MutexLock lock(mutex_);
    forget_old(now);
    // The server reports events in the order they were posted, so the match is usually the
    // first entry; an older one of the same kind that is skipped here was never reported and
    // ages out.
    const auto it = std::find_if(posted_.begin(), posted_.end(), [&](const Posted& p) {
        return p.kind == kind && p.a == a && p.b == b;
    });
    if (it == posted_.end()) return false;
    posted_.erase(it);
    return true;
}

void PostedEvents::forget_old(Clock::time_point now) {
    while (!posted_.empty() && now - posted_.front().at > max_age) posted_.pop_front();
}

std::shared_ptr<PostedEvents> InjectedInput::subscribe() {
    auto events = std::make_shared<PostedEvents>();
    const MutexLock lock(mutex_);
    std::erase_if(subscribers_, [](const auto& s) { return s.expired(); });
    subscribers_.push_back(events);
    return events;
}

void InjectedInput::motion(std::int32_t x, std::int32_t y) {
    add(PostedEvents::Kind::motion, x, y);
}

void InjectedInput::button(unsigned int number) {
    add(PostedEvents::Kind::button, static_cast<std::int32_t>(number), 0);
}

void InjectedInput::key(unsigned int keycode) {
    add(PostedEvents::Kind::key, static_cast<std::int32_t>(keycode), 0);
}

void InjectedInput::add(PostedEvents::Kind kind, std::int32_t a, std::int32_t b) {
    const auto now = PostedEvents::Clock::now();
    const MutexLock lock(mutex_);
    for (const auto& subscriber : subscribers_) {
        if (auto events = subscriber.lock()) events->add(kind, a, b, now);
    }
}

}  // namespace tellura::platform::xtest
