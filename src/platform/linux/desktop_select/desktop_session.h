// Which kind of desktop session this process runs in, from its environment.
#pragma once

namespace tellura::platform {

enum class DesktopSession { x11, wayland };

// Wayland when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE is "wayland"; X11 otherwise.
DesktopSession desktop_session();

}  // namespace tellura::platform
