// `inject_input`: replays one technician ControlEvent as local input. `pause_control` and
// `resume_control` (null; native_stream_not_running without a stream) hold the
// running stream's remote input back or let it go on, and `control_status` reports
// {"state":"none"|"active"|"paused"|"disconnected"} (see ControlState).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "control/control_event.h"
#include "control/input_actions.h"
#include "main/dispatcher.h"
#include "platform/capture.h"
#include "platform/input.h"

namespace tellura {

// Where the shared display's top-left corner is on the screen, asked for each pointer event;
// the error is for the developer.
using DisplayOrigin = std::function<Result<PointerPoint, std::string>()>;

// The origin of the display that a stream shares (the first one select_capture_display picks),
// asked of `capture` at each call.
DisplayOrigin shared_display_origin(std::shared_ptr<platform::ScreenCapture> capture);

// The top-left corner of the screen, for callers that have no display list.
Result<PointerPoint, std::string> screen_origin();

// Carries out `event` through a paced source opened for this call. A pointer position is
// `origin()` plus the event's fractions of its own width and height. Returns JSON null, or
// input_no_access, pointer_blocked, click_blocked or key_blocked.
CommandResult inject_input(const ControlEvent& event, platform::InputInjector& injector,
                           const DisplayOrigin& origin);

// The `inject_input` command over `injector`, which the command keeps alive. Runs only once the
// customer has allowed the current session's request in this process (`Session::
// customer_allowed`); otherwise fails with allow_first and posts nothing.
Command inject_input_command(std::shared_ptr<platform::InputInjector> injector,
                             DisplayOrigin origin);

}  // namespace tellura
