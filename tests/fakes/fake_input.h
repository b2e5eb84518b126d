// An input injector that records what it is asked to post, as text, and fails on request.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/input.h"

namespace tellura::testing {

class FakeInputInjector final : public platform::InputInjector {
public:
    // Everything requested, in order: "open", "move X Y", "click left|middle|right",
    // "key space|tab|enter|escape|backspace", "type U+XXXX".
    std::vector<std::string> log;
    bool available = true;
    // The first word of the operation that fails ("move", "click", "key", "type"), or empty.
    std::string refuse;

    Result<std::unique_ptr<platform::InputEventSource>, platform::InputError> open_event_source()
        override {
        log.push_back("open");
        if (!available) {
            return fail(platform::InputError{platform::InputErrorKind::unavailable, "fake"});
        }
        return std::unique_ptr<platform::InputEventSource>(std::make_unique<Source>(*this));
    }

private:
    class Source final : public platform::InputEventSource {
    public:
        explicit Source(FakeInputInjector& owner) : owner_(owner) {}

        Result<Ok, platform::InputError> move_pointer(std::int32_t x, std::int32_t y) override {
            return record("move", std::to_string(x) + " " + std::to_string(y));
        }
        Result<Ok, platform::InputError> click(platform::PointerButton button) override {
            static const char* names[] = {"left", "middle", "right"};
            return record("click", names[static_cast<int>(button)]);
        }
        Result<Ok, platform::InputError> click_key(platform::NamedKey key) override {
            static const char* names[] = {"space", "tab", "enter", "escape", "backspace"};
            return record("key", names[static_cast<int>(key)]);
        }
        Result<Ok, platform::InputError> type_character(char32_t code_point) override {
            char text[16];
            std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code_point));
            return record("type", text);
        }

    private:
        Result<Ok, platform::InputError> record(const std::string& what, const std::string& arg) {
            owner_.log.push_back(what + " " + arg);
            if (owner_.refuse == what) {
                return fail(platform::InputError{platform::InputErrorKind::refused, "fake"});
            }
            return Ok{};
        }

        FakeInputInjector& owner_;
    };
};

}  // namespace tellura::testing
