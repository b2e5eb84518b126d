#include "platform/linux/desktop_select/desktop_session.h"

#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/capture.h"
#include "platform/input.h"
#include "platform/linux/portal/portal_input.h"
#include "platform/linux/portal/portal_screen_capture.h"
#include "platform/linux/x11_capture/x11_screen_capture.h"
#include "platform/linux/xtest_input/xtest_input.h"

namespace tellura::platform {

DesktopSession desktop_session() {
    const char* wayland_display = std::getenv("WAYLAND_DISPLAY");
    const char* session_type = std::getenv("XDG_SESSION_TYPE");
    if ((wayland_display != nullptr && *wayland_display != '\0') ||
        (session_type != nullptr && std::string_view(session_type) == "wayland")) {
        return DesktopSession::wayland;
    }
    return DesktopSession::x11;
}

// A named display is an X display; the session's own screen is reached the session's way.
std::unique_ptr<ScreenCapture> make_screen_capture(std::string display_name) {
    if (display_name.empty() && desktop_session() == DesktopSession::wayland) {
        return portal::make_portal_screen_capture();
    }
    return x11::make_x11_screen_capture(std::move(display_name));
}

std::unique_ptr<InputInjector> make_input_injector() {
    if (desktop_session() == DesktopSession::wayland) return portal::make_portal_input_injector();
    return std::make_unique<xtest::XTestInputInjector>();
}

}  // namespace tellura::platform
