// The session's STUN and TURN servers in the forms webrtcbin takes: one "stun://host:port" for
// its "stun-server" property, and "turn://USER:PASS@host:port?transport=..." for its
// "add-turn-server" signal ("turns:" servers through a local TLS relay: see TurnTlsRelay).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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
    std::size_t unrelayed_turns_urls = 0;   // "turns:" URLs that no TLS relay carries
};

// The port on 127.0.0.1 at which a local relay carries a "turns:" server's TURN over TLS, or
// nullopt when it cannot.
using TurnsRelay = std::function<std::optional<std::uint16_t>(const IceUrl&)>;

// "stun://host:port" (IPv6 in brackets). Precondition: url.scheme is stun.
std::string webrtcbin_stun_uri(const IceUrl& url);

// "turn://USER:PASS@host:port?transport=udp|tcp". USER and PASS are percent-encoded byte for
// byte, all but letters, digits and "-._~", as webrtcbin unescapes them. Precondition:
// url.scheme is turn.
std::string webrtcbin_turn_uri(const IceUrl& url, const std::string& username,
                               const std::string& credential);

// "turn://USER:PASS@127.0.0.1:PORT?transport=tcp": plain TURN over TCP to a local relay that
// carries it over TLS. USER and PASS as above.
std::string webrtcbin_relayed_turns_uri(std::uint16_t port, const std::string& username,
                                        const std::string& credential);

// Every server's URLs in order. "turns:" URLs (by name or address) go through `relay`, since
// libnice does not speak TLS; one it does not carry (or with no relay) is left out and counted.
// Other hosts given by name are left out and counted as unusable: webrtcbin hands them to
// libnice, which takes numeric addresses only.
WebRtcIceServers webrtcbin_ice_servers(const std::vector<IceServer>& servers,
                                       const TurnsRelay& relay = {});

}  // namespace tellura
