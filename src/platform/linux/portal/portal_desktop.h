// The desktop of a Wayland session, reached through the XDG desktop portals: capture and input
// share one PortalSharing, the desktop's sharing session.
#pragma once

#include <memory>

#include "platform/desktop.h"

namespace tellura::platform::portal {

std::unique_ptr<Desktop> make_portal_desktop();

}  // namespace tellura::platform::portal
