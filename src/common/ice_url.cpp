/*
 * Turns the text of a STUN or TURN server URL into its parts, or into an error naming the part
 * that was refused. The text is cut from both ends: first the scheme up to the first colon, then
 * the query from the first question mark, and what is left is host and port. Scheme and query
 * settle the transport, the form of the host settles its kind, and a missing port is filled in
 * from the scheme. The first check that fails ends the parse, so a URL with several faults reports
 * just one.
 */
#include "common/ice_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace tellura {
namespace {

constexpr std::uint16_t default_port = 3478;
constexpr std::uint16_t default_tls_port = 5349;
constexpr std::size_t max_name_bytes = 253;
constexpr std::size_t max_label_bytes = 63;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        // The casts matter: std::tolower is undefined for a negative char other than EOF, which
        // bytes above 127 can be.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Explicit ranges keep the answer independent of the C locale, unlike std::isalnum.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and '-' in dot-separated labels of 1..63 bytes, no label beginning or ending
// with '-'; a final dot (the root) is refused, as a browser refuses it.
bool is_dns_name(std::string_view name) {
    if (name.empty() || name.size() > max_name_bytes) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Refuses "a..b" and also "a.": after a final dot, start equals the length and substr
        // yields an empty label.
        if (label.empty() || label.size() > max_label_bytes) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        if (!std::ranges::all_of(label, [](char c) { return is_ascii_alnum(c) || c == '-'; })) {
            return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool parses_as(int family, const std::string& text) {
    // 16 bytes hold an IPv6 address, the larger of the two families.
    unsigned char address[16];
    return inet_pton(family, text.c_str(), address) == 1;
}

}  // namespace

Result<IceUrl, IceUrlError> parse_ice_url(std::string_view url) {
    IceUrl out;
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return fail(IceUrlError::scheme);
    const std::string_view scheme = url.substr(0, colon);
    if (equals_ignoring_case(scheme, "stun")) {
        out.scheme = IceUrl::Scheme::stun;
    } else if (equals_ignoring_case(scheme, "turn")) {
        out.scheme = IceUrl::Scheme::turn;
    } else if (equals_ignoring_case(scheme, "turns")) {
        out.scheme = IceUrl::Scheme::turns;
        out.transport = IceUrl::Transport::tcp;
    } else {
        return fail(IceUrlError::scheme);
    }
    std::string_view rest = url.substr(colon + 1);

    std::string_view query;
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q);
        rest = rest.substr(0, q);
        // STUN takes no query at all, not even a bare "?".
        if (out.scheme == IceUrl::Scheme::stun) return fail(IceUrlError::query);
        if (query == "?transport=tcp") {
            out.transport = IceUrl::Transport::tcp;
        } else if (query == "?transport=udp" && out.scheme == IceUrl::Scheme::turn) {
            out.transport = IceUrl::Transport::udp;
        } else {
            return fail(IceUrlError::query);
        }
    }

    // The host: a bracketed IPv6 literal, or everything up to the port's colon.
    std::string_view port_text;
    bool has_port = false;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return fail(IceUrlError::host);
        out.host = std::string(rest.substr(1, close - 1));
        out.host_kind = IceUrl::HostKind::ipv6;
        // inet_pton takes no zone ("%eth0") and no stray characters.
        if (out.host.empty() || !parses_as(AF_INET6, out.host)) return fail(IceUrlError::host);
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return fail(IceUrlError::host);
            port_text = rest.substr(1);
            has_port = true;
        }
    } else {
        // The first colon ends the host, so an IPv6 literal without brackets fails: "a::1" gives
        // host "a" and port text ":1", refused as a port.
        const std::size_t port_colon = rest.find(':');
        const std::string_view host = rest.substr(0, port_colon);
        if (port_colon != std::string_view::npos) {
            port_text = rest.substr(port_colon + 1);
            has_port = true;
        }
        if (!is_dns_name(host)) return fail(IceUrlError::host);
        out.host = std::string(host);
        // A dotted IPv4 address also passes the name check, its labels being digits, so the kind
        // is decided afterwards.
        out.host_kind =
            parses_as(AF_INET, out.host) ? IceUrl::HostKind::ipv4 : IceUrl::HostKind::name;
    }

    if (has_port) {
        // At most five digits keep the value at or below 99999, so the sum cannot overflow before
        // the range check; "70000" gets that far and is refused there. "host:" with nothing after
        // the colon is an error, not the default port.
        if (port_text.empty() || port_text.size() > 5) return fail(IceUrlError::port);
        unsigned value = 0;
        for (const char c : port_text) {
            if (c < '0' || c > '9') return fail(IceUrlError::port);
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return fail(IceUrlError::port);
        out.port = static_cast<std::uint16_t>(value);
    } else {
        out.port = out.scheme == IceUrl::Scheme::turns ? default_tls_port : default_port;
    }
    return out;
}

const char* describe(IceUrlError error) noexcept {
    switch (error) {
    case IceUrlError::scheme: return "a URL with a scheme other than stun:, turn: or turns:";
    case IceUrlError::host: return "a URL with an invalid host";
    case IceUrlError::port: return "a URL with an invalid port";
    case IceUrlError::query: return "a URL with a query other than a TURN transport";
    }
    // Reached only by a value outside the enumerators; without a default label, compilers can warn
    // when a new error has no case.
    return "an invalid URL";
}

}  // namespace tellura
