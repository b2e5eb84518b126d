// The STUN and TURN servers a session may use, as the support server hands them out.
#pragma once

#include <string>
#include <vector>

namespace tellura {

// One STUN or TURN server as the support server hands it out (the W3C RTCIceServer form).
struct IceServer {
    std::vector<std::string> urls;  // "stun:", "turn:" or "turns:" URLs
    std::string username;           // TURN only
    std::string credential;         // TURN only; a secret: never logged or shown
};

}  // namespace tellura
