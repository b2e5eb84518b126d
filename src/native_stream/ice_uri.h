// The session's STUN and TURN servers in the forms webrtcbin takes: one "stun://host:port" for
// its "stun-server" property, and "turn(s)://USER:PASS@host:port[?transport=...]" for its
// "add-turn-server" signal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/ice_server.h"
#include "common/ice_url.h"

namespace tellura {

struct WebRtcIceServers {
    std::string stun_server;                // the first STUN URL's; empty when none
    std::vector<std::string> turn_servers;  // one per TURN URL, in order; they hold credentials
    std::size_t unused_stun_urls = 0;       // STUN URLs after the first (webrtcbin takes one)
    std::size_t unusable_urls = 0;          // URLs that do not parse, or name a host by name
};

// "stun://host:port" (IPv6 in brackets). Precondition: url.scheme is stun.
std::string webrtcbin_stun_uri(const IceUrl& url);

// "turn://USER:PASS@host:port?transport=udp|tcp", or "turns://USER:PASS@host:port" (webrtcbin
// runs "turns" over TCP whatever the query says). USER and PASS are percent-encoded byte for
// byte, all but letters, digits and "-._~", as webrtcbin unescapes them. Precondition:
// url.scheme is turn or turns.
std::string webrtcbin_turn_uri(const IceUrl& url, const std::string& username,
                               const std::string& credential);

// Every server's URLs in order. Hosts given by name are left out and counted as unusable:
// webrtcbin hands them to libnice, which takes numeric addresses only.
WebRtcIceServers webrtcbin_ice_servers(const std::vector<IceServer>& servers);

}  // namespace tellura
