// The desktop this process shows and drives: its capture service, its input and, where the
// desktop asks the customer itself before sharing (Wayland), the sharing session that both use.
// One per process, made when the application starts and handed to every command.
#pragma once

#include <memory>
#include <string>

#include "platform/capture.h"
#include "platform/input.h"

namespace tellura::platform {

// Thread-safe. Capture and input are the same objects for the desktop's life; each may outlive
// the desktop (a stream keeps its injector).
class Desktop {
public:
    virtual ~Desktop() = default;

    virtual std::shared_ptr<ScreenCapture> capture() = 0;
    virtual std::shared_ptr<InputInjector> input() = 0;
};

// The backends for this process's desktop session. `display_name` names an X display to capture
// (empty: the session's own screen, reached the session's way); input always goes to the
// session's own display.
std::unique_ptr<Desktop> make_desktop(std::string display_name = {});

}  // namespace tellura::platform
