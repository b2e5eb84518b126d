/*
 * Chooses the desktop backend from the requested display name and the session's environment
 * variables: the portal backend for an unnamed display under Wayland, otherwise X11 capture paired
 * with XTest input.
 */
#include "platform/linux/desktop_select/desktop_session.h"

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/desktop.h"
#include "platform/linux/portal/portal_desktop.h"
#include "platform/linux/x11_capture/x11_screen_capture.h"
#include "platform/linux/xtest_input/xtest_input.h"

namespace tellura::platform {
namespace {

class X11Desktop final : public Desktop {
public:
    // Only capture receives the display name; the injector is built without it.
    explicit X11Desktop(std::string display_name)
        : capture_(x11::make_x11_screen_capture(std::move(display_name))),
          input_(std::make_shared<xtest::XTestInputInjector>()) {}

    // Returns a shared owner, so a caller's copy keeps the object alive after the desktop is
    // destroyed.
    std::shared_ptr<ScreenCapture> capture() override { return capture_; }
    std::shared_ptr<InputInjector> input() override { return input_; }

private:
    const std::shared_ptr<ScreenCapture> capture_;
    const std::shared_ptr<InputInjector> input_;
};

}  // namespace

DesktopSession desktop_session() {
    const char* wayland_display = std::getenv("WAYLAND_DISPLAY");
    const char* session_type = std::getenv("XDG_SESSION_TYPE");
    // An empty WAYLAND_DISPLAY counts as unset. The null checks must come first, since getenv
    // returns null for a missing variable.
    if ((wayland_display != nullptr && *wayland_display != '\0') ||
        (session_type != nullptr && std::string_view(session_type) == "wayland")) {
        return DesktopSession::wayland;
    }
    return DesktopSession::x11;
}

// A named display is an X display; the session's own screen is reached the session's way.
std::unique_ptr<Desktop> make_desktop(std::string display_name) {
    // A name such as ":1" selects X11 even under Wayland, without consulting the environment.
    if (display_name.empty() && desktop_session() == DesktopSession::wayland) {
        return portal::make_portal_desktop();
    }
    return std::make_unique<X11Desktop>(std::move(display_name));
}

}  // namespace tellura::platform
