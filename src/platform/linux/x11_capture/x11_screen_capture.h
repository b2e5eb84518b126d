// The X11 capture service on the X display `display_name` (empty: $DISPLAY).
#pragma once

#include <memory>
#include <string>

#include "platform/capture.h"

namespace tellura::platform::x11 {

std::unique_ptr<ScreenCapture> make_x11_screen_capture(std::string display_name);

}  // namespace tellura::platform::x11
