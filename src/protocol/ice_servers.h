// The optional "ice_servers" member of the status and consent replies: the STUN and TURN servers
// of the session, as a list of RTCIceServer records. A bad member never fails its reply.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ice_server.h"

namespace tellura::json {
class Value;
}

namespace tellura::protocol {

// Bounds of one list: more, or longer, and the whole member is ignored.
inline constexpr std::size_t max_ice_servers = 8;
inline constexpr std::size_t max_ice_urls = 16;         // over all servers
inline constexpr std::size_t max_ice_text_bytes = 512;  // each URL, username and credential

struct IceServersMember {
    enum class Kind {
        absent,   // no member: the session has no servers
        valid,    // `servers` holds the list (may be empty)
        invalid,  // to be ignored; `why` says why
    };
    Kind kind = Kind::absent;
    std::vector<IceServer> servers;
    const char* why = nullptr;  // static text, never the member's contents
};

// Reads the member's value: a JSON array of at most max_ice_servers objects, each with "urls"
// (a string, or a non-empty array of strings, every one a URL parse_ice_url takes), and for a
// server with a TURN URL a non-empty "username" and "credential" (strings without NUL bytes);
// other members are ignored, a repeated one is invalid. Never fails otherwise.
IceServersMember read_ice_servers(const json::Value& value);

// A status or consent reply: the session state, and its servers.
struct StateReply {
    std::string state;
    IceServersMember ice_servers;
};

// As read_reply_member(body, "state"), which it must satisfy (absent otherwise); an object's
// "ice_servers" (absent when it has none) is read as read_ice_servers does, and a repeated one
// is invalid.
std::optional<StateReply> read_state_reply(std::string_view body);

}  // namespace tellura::protocol
