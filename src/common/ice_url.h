// The URL forms of STUN and TURN servers ("stun:host:port", "turn:host:port?transport=tcp",
// "turns:[2001:db8::1]"), read strictly, for the reader of the server's list and the publisher.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tellura {

struct IceUrl {
    enum class Scheme { stun, turn, turns };
    enum class HostKind { name, ipv4, ipv6 };
    enum class Transport { udp, tcp };

    Scheme scheme = Scheme::stun;
    std::string host;  // an IPv6 literal without its brackets
    HostKind host_kind = HostKind::name;
    std::uint16_t port = 0;  // as written, else 3478 (stun, turn) or 5349 (turns)
    // As written, else udp for "turn:"; always tcp for "turns:" (TLS runs over TCP). Unused for
    // "stun:".
    Transport transport = Transport::udp;
};

enum class IceUrlError { scheme, host, port, query };

// Reads one URL: a scheme "stun", "turn" or "turns" (any case), ":", a host (a DNS name of
// letters, digits, '-' and '.', an IPv4 address, or an IPv6 address in brackets, no zone), an
// optional ":port" (1..65535), and for "turn:" an optional "?transport=udp" or "?transport=tcp"
// ("turns:" only "?transport=tcp"). Nothing else: no "//", no user, no path, no other query.
Result<IceUrl, IceUrlError> parse_ice_url(std::string_view url);

// What was wrong, in words for a log line ("an unknown scheme", ...); never the URL itself.
const char* describe(IceUrlError error) noexcept;

}  // namespace tellura
