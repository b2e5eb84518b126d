#include "native_stream/ice_uri.h"

#include <glib.h>

#include <memory>

namespace tellura {
namespace {

// The inverse of the g_uri_unescape_* calls with which webrtcbin reads the userinfo: every byte
// but the unreserved ones becomes %XX, ':' and '@' above all.
std::string escape_userinfo_part(const std::string& text) {
    const std::unique_ptr<char, decltype(&g_free)> escaped(
        g_uri_escape_string(text.c_str(), nullptr, FALSE), &g_free);
    return escaped ? std::string(escaped.get()) : std::string();
}

std::string host_port(const IceUrl& url) {
    std::string out = url.host_kind == IceUrl::HostKind::ipv6 ? "[" + url.host + "]" : url.host;
    return out + ":" + std::to_string(url.port);
}

}  // namespace

std::string webrtcbin_stun_uri(const IceUrl& url) { return "stun://" + host_port(url); }

std::string webrtcbin_turn_uri(const IceUrl& url, const std::string& username,
                               const std::string& credential) {
    std::string out = "turn://";
    out += escape_userinfo_part(username);
    out += ':';
    out += escape_userinfo_part(credential);
    out += '@';
    out += host_port(url);
    out += url.transport == IceUrl::Transport::tcp ? "?transport=tcp" : "?transport=udp";
    return out;
}

std::string webrtcbin_relayed_turns_uri(std::uint16_t port, const std::string& username,
                                        const std::string& credential) {
    return "turn://" + escape_userinfo_part(username) + ':' + escape_userinfo_part(credential) +
           "@127.0.0.1:" + std::to_string(port) + "?transport=tcp";
}

WebRtcIceServers webrtcbin_ice_servers(const std::vector<IceServer>& servers,
                                       const TurnsRelay& relay) {
    WebRtcIceServers out;
    for (const IceServer& server : servers) {
        for (const std::string& text : server.urls) {
            auto url = parse_ice_url(text);
            if (url && url->scheme == IceUrl::Scheme::turns) {
                // The relay connects by name or address; libnice sees only 127.0.0.1.
                const std::optional<std::uint16_t> port = relay ? relay(*url) : std::nullopt;
                if (port) {
                    out.turn_servers.push_back(
                        webrtcbin_relayed_turns_uri(*port, server.username, server.credential));
                } else {
                    ++out.unrelayed_turns_urls;
                }
            } else if (!url || url->host_kind == IceUrl::HostKind::name) {
                ++out.unusable_urls;
            } else if (url->scheme != IceUrl::Scheme::stun) {
                out.turn_servers.push_back(
                    webrtcbin_turn_uri(*url, server.username, server.credential));
            } else if (out.stun_server.empty()) {
                out.stun_server = webrtcbin_stun_uri(*url);
            } else {
                ++out.unused_stun_urls;
            }
        }
    }
    return out;
}

}  // namespace tellura
