// Input injection through the portal session of the running stream (Wayland): pointer positions
// on the screen become the shared stream's pixels, buttons are evdev codes, the wheel turns in
// whole steps, keys and characters go by keysym. The desktop maps a keysym to a key (and shift
// level) of its current layout; GNOME drops a character that layout cannot type, and no error
// comes back through the portal. The desktop picks that key and level without regard to Caps Lock,
// so while the keyboards' LEDs show the lock on, a character with case goes as its other case.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/input.h"
#include "platform/linux/keyboard_leds/keyboard_leds.h"

namespace tellura::platform::portal {

class PortalSharing;

// Input through the sessions of `sharing`: the pending one, else the running stream's. `leds`
// tell the desktop's Caps Lock at each typed character.
std::unique_ptr<InputInjector> make_portal_input_injector(std::shared_ptr<PortalSharing> sharing,
                                                          KeyboardLeds leds = KeyboardLeds{});

}  // namespace tellura::platform::portal
