// Input injection through the portal session of the running stream (Wayland): pointer positions
// on the screen become the shared stream's pixels, buttons are evdev codes, the wheel turns in
// whole steps, keys and characters go by keysym. The desktop maps a keysym to a key (and shift
// level) of its current layout; GNOME drops a character that layout cannot type, and no error
// comes back through the portal.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/input.h"

namespace tellura::platform::portal {

class PortalSharing;

// Input through the sessions of `sharing`: the pending one, else the running stream's.
std::unique_ptr<InputInjector> make_portal_input_injector(std::shared_ptr<PortalSharing> sharing);

}  // namespace tellura::platform::portal
