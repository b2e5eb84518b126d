#include "main/remote_control_commands.h"

#include <utility>

#include "common/log.h"
#include "control/remote_input.h"
#include "main/app_state.h"
#include "main/command_groups.h"
#include "main/errors.h"
#include "native_stream/display_selection.h"
#include "platform/capture.h"

namespace tellura {
namespace {

// `action` names what failed; the key or character itself is never logged (it may be part of
// a password the technician types).
CommandResult blocked(ErrorCode code, std::string_view action, const std::string& cause) {
    log::debug("remote input: ", action, " failed: ", cause);
    return fail(error(code));
}

}  // namespace

DisplayOrigin shared_display_origin(std::shared_ptr<platform::ScreenCapture> capture) {
    return [capture = std::move(capture)]() -> Result<PointerPoint, std::string> {
        auto selection = select_capture_display(*capture);
        if (!selection) {
            return fail(std::string("no display to place the pointer on: ") +
                        failure_name(selection.error()));
        }
        return PointerPoint{selection->display.x_points, selection->display.y_points};
    };
}

Result<PointerPoint, std::string> screen_origin() { return PointerPoint{0, 0}; }

CommandResult inject_input(const ControlEvent& event, platform::InputInjector& injector,
                           const DisplayOrigin& origin) {
    auto opened = injector.open_event_source(platform::Pacing::paced, {});
    if (!opened) {
        return blocked(ErrorCode::input_no_access, "opening the event source",
                       opened.error().detail);
    }
    platform::InputEventSource& source = **opened;

    platform::ScreenRect area;
    if (const auto* pointer = std::get_if<ControlEvent::Pointer>(&event.action)) {
        auto corner = origin();
        if (!corner) return blocked(ErrorCode::pointer_blocked, "pointer move", corner.error());
        area = {corner->x, corner->y, pointer->width, pointer->height};
    }
    auto applied = apply_control_event(event, source, area);
    if (!applied) {
        const std::string& cause = applied.error().cause.detail;
        switch (applied.error().kind) {
        case InputKind::pointer: return blocked(ErrorCode::pointer_blocked, "pointer move", cause);
        case InputKind::button: return blocked(ErrorCode::click_blocked, "click", cause);
        case InputKind::key: return blocked(ErrorCode::key_blocked, "key", cause);
        }
    }
    return nlohmann::json(nullptr);
}

namespace {

CommandResult inject_input_call(const Arguments& args, CommandContext& context,
                                platform::InputInjector& injector, const DisplayOrigin& origin) {
    auto value = args.value("event");
    if (!value) return fail(std::move(value).error());
    auto event = read_control_event(**value);
    if (!event) return fail(args.error("event", event.error()));
    // Input, like the picture, only on the customer's own Allow in this process.
    auto session = copy_session(context.state);
    if (!session) return fail(std::move(session).error());
    if (!session->customer_allowed) return fail(error(ErrorCode::allow_first));
    return inject_input(*event, injector, origin);
}

}  // namespace

Command inject_input_command(std::shared_ptr<platform::InputInjector> injector,
                             DisplayOrigin origin) {
    return {"inject_input",
            [injector = std::move(injector), origin = std::move(origin)](
                const Arguments& args, CommandContext& context) -> CommandResult {
                return inject_input_call(args, context, *injector, origin);
            }};
}

namespace {

// Keeps the customer's pause for this stream and the ones that replace it, and applies it to
// the running stream's input (outside the lock; set_paused never waits for input).
CommandResult set_control_paused(CommandContext& context, bool paused) {
    bool running = false;
    std::shared_ptr<RemoteInput> input;
    if (context.state.native_stream.with([&](RunningStream& stream) {
            if (!stream.stream) return;
            running = true;
            stream.control_paused = paused;
            input = stream.input;
        }) == SlotAccess::broken) {
        return fail(error(ErrorCode::native_stream_unavailable));
    }
    if (!running) return fail(error(ErrorCode::native_stream_not_running));
    if (input) input->set_paused(paused);
    log::debug("remote control ", paused ? "paused" : "resumed", " by the customer");
    return nlohmann::json(nullptr);
}

CommandResult pause_control(const Arguments&, CommandContext& context) {
    return set_control_paused(context, true);
}

CommandResult resume_control(const Arguments&, CommandContext& context) {
    return set_control_paused(context, false);
}

CommandResult control_status(const Arguments&, CommandContext& context) {
    ControlState state = ControlState::none;
    if (context.state.native_stream.with([&](RunningStream& stream) {
            if (stream.stream && stream.input) state = stream.input->state();
        }) == SlotAccess::broken) {
        return fail(error(ErrorCode::native_stream_unavailable));
    }
    return nlohmann::json{{"state", control_state_name(state)}};
}

}  // namespace

void add_remote_control_commands(std::vector<Command>& commands) {
    // The desktop's own input, with pointer positions in the display its stream would share.
    commands.push_back(
        {"inject_input", [](const Arguments& args, CommandContext& context) -> CommandResult {
             return inject_input_call(args, context, *context.desktop.input(),
                                      shared_display_origin(context.desktop.capture()));
         }});
    // The customer's pause takes effect as the click arrives, ahead of an exchange in flight;
    // the call in order then finds it done (setting the same state again changes nothing).
    commands.push_back({"pause_control", pause_control, [](const Arguments&, CommandContext& c) {
                            (void)set_control_paused(c, true);
                        }});
    commands.push_back({"resume_control", resume_control, [](const Arguments&, CommandContext& c) {
                            (void)set_control_paused(c, false);
                        }});
    commands.push_back({"control_status", control_status});
}

}  // namespace tellura
