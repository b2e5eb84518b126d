#include "main/remote_control_commands.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "common/log.h"
#include "main/command_groups.h"

namespace tellura {
namespace {

std::int32_t scale(double fraction, std::uint32_t extent) {
    // NaN cannot come from JSON, but it must not reach the conversion below either.
    const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    const double product = std::trunc(clamped * static_cast<double>(extent));
    constexpr double int32_max = std::numeric_limits<std::int32_t>::max();
    if (product >= int32_max) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(product);
}

// Decodes `text` if it is exactly one UTF-8 encoded scalar value.
std::optional<char32_t> single_code_point(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        length = 1;
        value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (text.size() != length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (next & 0x3F);
    }
    return value;
}

// `action` names what failed; the key or character itself is never logged (it may be part of
// a password the technician types).
CommandResult blocked(const char* message, std::string_view action,
                      const platform::InputError& cause) {
    log::debug("remote input: ", action, " failed: ", cause.detail);
    return fail(std::string(message));
}

}  // namespace

PointerPoint pointer_point(const ControlEvent::Pointer& pointer) {
    return {scale(pointer.x, pointer.width), scale(pointer.y, pointer.height)};
}

platform::PointerButton pointer_button(std::string_view button) {
    if (button == "right") return platform::PointerButton::right;
    if (button == "middle") return platform::PointerButton::middle;
    return platform::PointerButton::left;
}

KeyStroke key_stroke(std::string_view key) {
    using platform::NamedKey;
    if (key == " ") return NamedKey::space;
    if (key == "Tab") return NamedKey::tab;
    if (key == "Enter") return NamedKey::enter;
    if (key == "Escape") return NamedKey::escape;
    if (key == "Backspace") return NamedKey::backspace;
    if (auto code_point = single_code_point(key)) return *code_point;
    return NoKey{};
}

CommandResult inject_input(const ControlEvent& event, platform::InputInjector& injector) {
    namespace msg = remote_control_messages;
    auto opened = injector.open_event_source();
    if (!opened) return blocked(msg::no_access, "opening the event source", opened.error());
    platform::InputEventSource& source = **opened;

    if (const auto* pointer = std::get_if<ControlEvent::Pointer>(&event.action)) {
        const PointerPoint point = pointer_point(*pointer);
        auto moved = source.move_pointer(point.x, point.y);
        if (!moved) return blocked(msg::pointer_blocked, "pointer move", moved.error());
    } else if (const auto* click = std::get_if<ControlEvent::Click>(&event.action)) {
        auto clicked = source.click(pointer_button(click->button));
        if (!clicked) return blocked(msg::click_blocked, "click", clicked.error());
    } else {
        const KeyStroke stroke = key_stroke(std::get<ControlEvent::Key>(event.action).key);
        // Any other text asks for nothing: nothing is posted and the command succeeds.
        Result<Ok, platform::InputError> done = Ok{};
        if (const auto* named = std::get_if<platform::NamedKey>(&stroke)) {
            done = source.click_key(*named);
        } else if (const auto* code_point = std::get_if<char32_t>(&stroke)) {
            done = source.type_character(*code_point);
        }
        if (!done) return blocked(msg::key_blocked, "key", done.error());
    }
    return nlohmann::json(nullptr);
}

Command inject_input_command(std::shared_ptr<platform::InputInjector> injector) {
    return {
        "inject_input",
        [injector = std::move(injector)](const Arguments& args, CommandContext&) -> CommandResult {
            auto value = args.value("event");
            if (!value) return fail(std::move(value).error());
            auto event = read_control_event(**value);
            if (!event) return fail(args.error("event", event.error()));
            return inject_input(*event, *injector);
        }};
}

void add_remote_control_commands(std::vector<Command>& commands) {
    commands.push_back(inject_input_command(platform::make_input_injector()));
}

}  // namespace tellura
