// Screen capture through the XDG desktop portals, for Wayland sessions: the monitor the customer
// picks in the desktop's own dialog, pictures from PipeWire.
#pragma once

#include <memory>

#include "platform/capture.h"

namespace tellura::platform::portal {

class PortalSharing;

// Capture through the sessions of `sharing`, which the desktop's input shares.
std::unique_ptr<ScreenCapture> make_portal_screen_capture(std::shared_ptr<PortalSharing> sharing);

}  // namespace tellura::platform::portal
