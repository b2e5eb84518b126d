// An input injector that records what it is asked to post, as text, and fails on request.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/input.h"

namespace tellura::testing {

class FakeInputInjector final : public platform::InputInjector {
public:
    // Everything requested, in order: "open" (paced) or "open unpaced", "move X Y",
    // "click left|middle|right", "button left|middle|right down|up", "wheel DX DY",
    // "key space|tab|...|f12" (a click), "key NAME down|up", "type U+XXXX" (a click),
    // "char U+XXXX down|up", "release all". Read it while no source is in use, or through
    // snapshot().
    std::vector<std::string> log;
    bool available = true;
    // The first word of the operation that fails ("move", "click", "button", "wheel", "key",
    // "type", "char"), or empty.
    std::string refuse;

    // Called on the source's thread with each operation's log entry before it is recorded
    // ("release all" included), outside the fake's lock: a test may hold the caller up here.
    // Set before any source is in use.
    std::function<void(const std::string&)> before_each;

    std::vector<std::string> snapshot() const {
        std::lock_guard lock(mutex_);
        return log;
    }

    // Waits until `entry` has been logged, at most `limit`; whether it was.
    bool wait_for(const std::string& entry, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return logged_.wait_for(
            lock, limit, [&] { return std::find(log.begin(), log.end(), entry) != log.end(); });
    }

    Result<std::unique_ptr<platform::InputEventSource>, platform::InputError> open_event_source(
        platform::Pacing pacing, std::stop_token) override {
        append(pacing == platform::Pacing::paced ? "open" : "open unpaced");
        if (!available) {
            return fail(platform::InputError{platform::InputErrorKind::unavailable, "fake"});
        }
        return std::unique_ptr<platform::InputEventSource>(std::make_unique<Source>(*this));
    }

private:
    void append(std::string entry) {
        if (before_each) before_each(entry);
        {
            std::lock_guard lock(mutex_);
            log.push_back(std::move(entry));
        }
        logged_.notify_all();
    }

    class Source final : public platform::InputEventSource {
    public:
        explicit Source(FakeInputInjector& owner) : owner_(owner) {}

        Result<Ok, platform::InputError> move_pointer(std::int32_t x, std::int32_t y) override {
            return record("move", std::to_string(x) + " " + std::to_string(y));
        }
        Result<Ok, platform::InputError> click(platform::PointerButton button) override {
            return record("click", button_name(button));
        }
        Result<Ok, platform::InputError> button(platform::PointerButton button,
                                                platform::Press press) override {
            return record("button", button_name(button) + " " + press_name(press));
        }
        Result<Ok, platform::InputError> wheel(std::int32_t dx, std::int32_t dy) override {
            return record("wheel", std::to_string(dx) + " " + std::to_string(dy));
        }
        Result<Ok, platform::InputError> click_key(platform::NamedKey key) override {
            return record("key", key_name(key));
        }
        Result<Ok, platform::InputError> key(platform::NamedKey key,
                                             platform::Press press) override {
            return record("key", key_name(key) + " " + press_name(press));
        }
        Result<Ok, platform::InputError> type_character(char32_t code_point) override {
            return record("type", code_point_name(code_point));
        }
        Result<Ok, platform::InputError> character_key(char32_t code_point,
                                                       platform::Press press) override {
            return record("char", code_point_name(code_point) + " " + press_name(press));
        }
        Result<Ok, platform::InputError> release_all() override {
            owner_.append("release all");
            return Ok{};
        }

    private:
        static std::string button_name(platform::PointerButton button) {
            static const char* names[] = {"left", "middle", "right"};
            return names[static_cast<int>(button)];
        }
        static std::string press_name(platform::Press press) {
            return press == platform::Press::down ? "down" : "up";
        }
        static std::string key_name(platform::NamedKey key) {
            static const char* names[] = {
                "space", "tab",     "enter",     "escape", "backspace", "shift", "control",
                "alt",   "meta",    "left",      "right",  "up",        "down",  "home",
                "end",   "page_up", "page_down", "delete", "insert",    "f1",    "f2",
                "f3",    "f4",      "f5",        "f6",     "f7",        "f8",    "f9",
                "f10",   "f11",     "f12"};
            return names[static_cast<int>(key)];
        }
        static std::string code_point_name(char32_t code_point) {
            char text[16];
            std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code_point));
            return text;
        }

        Result<Ok, platform::InputError> record(const std::string& what, const std::string& arg) {
            owner_.append(what + " " + arg);
            if (owner_.refuse == what) {
                return fail(platform::InputError{platform::InputErrorKind::refused, "fake"});
            }
            return Ok{};
        }

        FakeInputInjector& owner_;
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable logged_;
};

}  // namespace tellura::testing
