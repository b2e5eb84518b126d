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

// The keysym that types `code_point`: Latin-1 keysyms are the code point itself, others are
// 0x01000000 plus the code point. 0 for control characters, surrogates and values beyond
// Unicode.
std::uint32_t keysym_for(char32_t code_point);

class PortalSharing;

// Input through the sessions of `sharing`: the pending one, else the running stream's.
std::unique_ptr<InputInjector> make_portal_input_injector(std::shared_ptr<PortalSharing> sharing);

}  // namespace tellura::platform::portal
