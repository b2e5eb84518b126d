// The session's STUN and TURN servers in webrtcbin's forms.
#include "native_stream/ice_uri.h"

#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

namespace tellura {
namespace {

IceUrl url_of(const std::string& text) {
    auto url = parse_ice_url(text);
    EXPECT_TRUE(url.ok()) << text;
    return url ? *url : IceUrl{};
}

TEST(IceUri, TurnUrisCarryEscapedCredentialsAndExplicitPortsAndTransports) {
    struct Case {
        std::string url;
        std::string expected;
    };
    const std::string u = "1766000000%3Atech-7";
    const std::string p = "pB3z%2B%2Fw%3D%3D%3A%40";
    const Case cases[] = {
        {"turn:192.0.2.1", "turn://" + u + ":" + p + "@192.0.2.1:3478?transport=udp"},
        {"TURN:192.0.2.1:80?transport=tcp",
         "turn://" + u + ":" + p + "@192.0.2.1:80?transport=tcp"},
        {"turn:[::1]?transport=udp", "turn://" + u + ":" + p + "@[::1]:3478?transport=udp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(webrtcbin_turn_uri(url_of(c.url), "1766000000:tech-7", "pB3z+/w==:@"),
                  c.expected);
    }
    // A turns: server goes as plain TURN over TCP to its local TLS relay.
    EXPECT_EQ(webrtcbin_relayed_turns_uri(40123, "1766000000:tech-7", "pB3z+/w==:@"),
              "turn://" + u + ":" + p + "@127.0.0.1:40123?transport=tcp");
}

// webrtcbin reads the URI with GstUri and unescapes the userinfo at its first ':': what comes out
// must be the username and credential byte for byte, whatever they hold.
TEST(IceUri, WebrtcbinsReadingGivesBackTheCredentials) {
    gst_init(nullptr, nullptr);  // GstUri needs GStreamer's types
    const std::pair<std::string, std::string> cases[] = {
        {"1766000000:tech-7", "pB3z+/w=="},
        {"a:b:c@d/e?f#g h%25", "%:@/?#[] \x7f\xc3\xa9"},
    };
    for (const auto& [username, credential] : cases) {
        SCOPED_TRACE(username);
        const std::string text =
            webrtcbin_turn_uri(url_of("turn:[2001:db8::1]:3479"), username, credential);
        GstUri* uri = gst_uri_from_string_escaped(text.c_str());
        ASSERT_NE(uri, nullptr) << text;
        EXPECT_STREQ(gst_uri_get_host(uri), "2001:db8::1");
        EXPECT_EQ(gst_uri_get_port(uri), 3479u);
        EXPECT_STREQ(gst_uri_get_query_value(uri, "transport"), "udp");
        const std::string userinfo = gst_uri_get_userinfo(uri);
        gst_uri_unref(uri);
        const std::size_t colon = userinfo.find(':');
        ASSERT_NE(colon, std::string::npos);
        EXPECT_EQ(userinfo.find(':', colon + 1), std::string::npos);
        gchar* user = g_uri_unescape_segment(userinfo.data(), userinfo.data() + colon, nullptr);
        gchar* pass = g_uri_unescape_string(userinfo.c_str() + colon + 1, nullptr);
        ASSERT_NE(user, nullptr);
        ASSERT_NE(pass, nullptr);
        EXPECT_EQ(std::string(user), username);
        EXPECT_EQ(std::string(pass), credential);
        g_free(user);
        g_free(pass);
    }
}

TEST(IceUri, FirstStunUrlOnlyAndNoHostNames) {
    const std::vector<IceServer> servers = {
        {{"stun:turn.example.net", "stun:192.0.2.1", "stun:[2001:db8::1]:19302"}, "", ""},
        {{"turn:turn.example.net", "turn:192.0.2.2?transport=tcp", "turns:192.0.2.2"}, "u:1", "c"},
        {{"stun:192.0.2.3"}, "", ""},
    };
    const WebRtcIceServers out = webrtcbin_ice_servers(servers);
    EXPECT_EQ(out.stun_server, "stun://192.0.2.1:3478");
    EXPECT_EQ(out.unused_stun_urls, 2u);
    EXPECT_EQ(out.unusable_urls, 2u);
    // Without a relay, a turns: server is left out, never sent as plain TCP.
    EXPECT_EQ(out.unrelayed_turns_urls, 1u);
    EXPECT_EQ(out.turn_servers,
              (std::vector<std::string>{"turn://u%3A1:c@192.0.2.2:3478?transport=tcp"}));
    // With one, it goes to the relay's port, whatever its host is given as.
    const WebRtcIceServers relayed =
        webrtcbin_ice_servers({{{"turns:turn.example.net:443", "turns:192.0.2.2"}, "u:1", "c"}},
                              [](const IceUrl& url) -> std::optional<std::uint16_t> {
                                  return url.host == "turn.example.net"
                                             ? std::optional<std::uint16_t>(40001)
                                             : std::nullopt;
                              });
    EXPECT_EQ(relayed.unrelayed_turns_urls, 1u);
    EXPECT_EQ(relayed.turn_servers,
              (std::vector<std::string>{"turn://u%3A1:c@127.0.0.1:40001?transport=tcp"}));

    EXPECT_EQ(webrtcbin_ice_servers({{{"stun:[2001:db8::1]:19302"}, "", ""}}).stun_server,
              "stun://[2001:db8::1]:19302");
    const WebRtcIceServers none = webrtcbin_ice_servers({});
    EXPECT_TRUE(none.stun_server.empty());
    EXPECT_TRUE(none.turn_servers.empty());
}

}  // namespace
}  // namespace tellura
