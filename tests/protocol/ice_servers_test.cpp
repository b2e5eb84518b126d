// The reader of the "ice_servers" member and of the status and consent replies that carry it.
#include "protocol/ice_servers.h"

#include <gtest/gtest.h>

#include "common/ice_url.h"
#include "json/strict_json.h"

namespace tellura::protocol {
namespace {

using Kind = IceServersMember::Kind;

// EXPECT_TRUE only records a parse failure, so the early return is needed to keep `*doc` from
// being reached. Repeated names have to get through the parser, since those cases expect the
// reader to give the reason.
IceServersMember read(const std::string& text) {
    auto doc = json::parse(text);
    EXPECT_TRUE(doc.ok()) << text;
    if (!doc) return {};
    return read_ice_servers(*doc);
}

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// `n` servers, each with the URLs `urls_each`.
std::string servers(std::size_t n, const std::string& urls_each) {
    // `urls_each` goes in as raw JSON, so the caller passes a quoted string or a whole array:
    // servers(2, "\"stun:a\"") gives [{"urls":"stun:a"},{"urls":"stun:a"}]. With n = 0 the result
    // is [].
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        out += (i ? "," : "") + std::string(R"({"urls":)") + urls_each + "}";
    }
    return out + "]";
}

std::string turn_with(const std::string& username, const std::string& credential) {
    return R"([{"urls":"turn:192.0.2.1","username":)" + quoted(username) + R"(,"credential":)" +
           quoted(credential) + "}]";
}

// The URLs are compared as text: "STUN:" keeps its capitals, and neither a default port nor a
// transport is filled in.
TEST(IceServers, ValidListsAreKeptAsWritten) {
    struct Case {
        std::string json;
        std::vector<IceServer> expected;
    };
    const std::string user = "1766000000:tech-7";
    const Case cases[] = {
        {"[]", {}},
        {R"([{"urls":"stun:198.51.100.7"}])", {{{"stun:198.51.100.7"}, "", ""}}},
        // A STUN server's credentials mean nothing and are not kept; other members are ignored.
        {R"([{"urls":["stun:stun.example.net:3478","STUN:[2001:db8::1]:19302"],
              "username":"u","credential":"c","credentialType":"password"}])",
         {{{"stun:stun.example.net:3478", "STUN:[2001:db8::1]:19302"}, "", ""}}},
        {R"([{"urls":["turn:192.0.2.1?transport=udp","turn:192.0.2.1:80?transport=tcp",
                      "turns:192.0.2.1:443","turns:[2001:db8::2]?transport=tcp"],
              "username":")" +
             user + R"(","credential":"pB3z+/w=="},
             {"urls":"stun:192.0.2.1"}])",
         {{{"turn:192.0.2.1?transport=udp", "turn:192.0.2.1:80?transport=tcp",
            "turns:192.0.2.1:443", "turns:[2001:db8::2]?transport=tcp"},
           user,
           "pB3z+/w=="},
          {{"stun:192.0.2.1"}, "", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const IceServersMember m = read(c.json);
        ASSERT_EQ(m.kind, Kind::valid) << (m.why ? m.why : "");
        ASSERT_EQ(m.servers.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(m.servers[i].urls, c.expected[i].urls);
            EXPECT_EQ(m.servers[i].username, c.expected[i].username);
            EXPECT_EQ(m.servers[i].credential, c.expected[i].credential);
        }
    }
}

TEST(IceServers, BoundsHoldExactlyAtTheirLimit) {
    const std::string stun = R"("stun:192.0.2.1")";
    const std::string two = R"(["stun:192.0.2.1","stun:192.0.2.2"])";
    const std::string text512(512, 'k');
    struct Case {
        std::string json;
        bool valid;
    };
    // replace(1, 0, text) removes nothing and inserts the text just behind the opening "[", so the
    // added server comes first. servers(8, two) meets two limits at once, with 8 servers and 8 * 2
    // = 16 URLs.
    const Case cases[] = {
        {servers(8, stun), true},
        {servers(9, stun), false},
        {servers(8, two), true},                                                  // 16 URLs
        {servers(8, two).replace(1, 0, R"({"urls":"stun:192.0.2.9"},)"), false},  // 9 servers
        {turn_with(text512, text512), true},
        {turn_with(text512 + "k", "c"), false},
        {turn_with("u", text512 + "k"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 120));
        EXPECT_EQ(read(c.json).kind, c.valid ? Kind::valid : Kind::invalid);
    }

    // 16 and 17 URLs in one list.
    std::string sixteen = "[";
    for (int i = 0; i < 16; ++i) sixteen += (i ? "," : "") + stun;
    // `seventeen` has to be built while `sixteen` still lacks its closing bracket; once that is
    // added, a further URL would land outside the array.
    const std::string seventeen = sixteen + "," + stun + "]";
    sixteen += "]";
    EXPECT_EQ(read(servers(1, sixteen)).kind, Kind::valid);
    EXPECT_EQ(read(servers(1, seventeen)).kind, Kind::invalid);
    EXPECT_STREQ(read(servers(1, seventeen)).why, "more than 16 URLs");
    // This list breaks two bounds, with 9 servers and 1 + 16 = 17 URLs. The server count is the
    // reason that must be given.
    EXPECT_STREQ(read(servers(8, two).replace(1, 0, R"({"urls":"stun:192.0.2.9"},)")).why,
                 "more than 8 servers");
    // Here the servers stay at 8 while the URLs come to 3 + 7 * 2 = 17, and no single "urls" holds
    // more than 3. The bound therefore has to be counted across the servers.
    const std::string spread =
        servers(7, two).replace(1, 0, R"({"urls":["stun:192.0.2.8","stun:192.0.2.9","stun:a"]},)");
    EXPECT_STREQ(read(spread).why, "more than 16 URLs");

    // A URL one byte over the bound is refused for its length, before its form is looked at.
    const std::string long_url = "stun:" + std::string(508, 'a');
    // "stun:" and 508 letters make 513 bytes. Cut to 512, the URL passes the length check, and its
    // 507-letter host is then what gets it refused.
    EXPECT_STREQ(read(servers(1, quoted(long_url))).why, "a URL over 512 bytes");
    EXPECT_STREQ(read(servers(1, quoted(long_url.substr(0, 512)))).why,
                 "a URL with an invalid host");
}

TEST(IceServers, EveryMalformedListIsIgnoredWholeWithItsReason) {
    struct Case {
        std::string json;
        const char* why;
    };
    // These four reasons come from the URL parser's own describe(), so the reader must pass its
    // text on unchanged.
    const char* scheme = describe(IceUrlError::scheme);
    const char* host = describe(IceUrlError::host);
    const char* port = describe(IceUrlError::port);
    const char* query = describe(IceUrlError::query);
    const char* no_credentials = "a TURN server without username and credential";
    // Some rows turn on small differences. "stun:2001:db8::1" lacks its brackets and fails on the
    // port, not the host. Port 000080 is refused although its value is in range. "turn:" takes
    // transport=udp but "turns:" does not, and "UDP" in capitals is refused while scheme names may
    // have them. The NUL case passes its length of 3, because the literal alone would end at "a".
    // A second "credential" gets the reason for a bad credential, not the one for a repeated
    // member.
    const Case cases[] = {
        {"{}", "not an array"},
        {"null", "not an array"},
        {R"("stun:192.0.2.1")", "not an array"},
        {R"([{"urls":"stun:192.0.2.1"}, 7])", "a server that is not an object"},
        {R"([{"url":"stun:192.0.2.1"}])", "a server without \"urls\""},
        {R"([{"urls":"stun:192.0.2.1","urls":"stun:192.0.2.2"}])",
         "a server with a repeated member"},
        {R"([{"urls":[]}])", "\"urls\" is neither a string nor a non-empty array"},
        {R"([{"urls":7}])", "\"urls\" is neither a string nor a non-empty array"},
        {R"([{"urls":["stun:192.0.2.1", null]}])", "a URL that is not a string"},
        // Schemes.
        {R"([{"urls":"http://192.0.2.1"}])", scheme},
        {R"([{"urls":"stuns:192.0.2.1"}])", scheme},
        {R"([{"urls":"192.0.2.1"}])", scheme},
        {R"([{"urls":""}])", scheme},
        // Hosts.
        {R"([{"urls":"stun:"}])", host},
        {R"([{"urls":"stun://192.0.2.1"}])", host},
        {R"([{"urls":"stun:user@192.0.2.1"}])", host},
        {R"([{"urls":"stun:a..example"}])", host},
        {R"([{"urls":"stun:-a.example"}])", host},
        {R"([{"urls":"stun:a.example."}])", host},
        {R"([{"urls":"stun:a.example/path"}])", host},
        {R"([{"urls":"stun:[2001:db8::1"}])", host},
        {R"([{"urls":"stun:[]"}])", host},
        {R"([{"urls":"stun:[zz::1]"}])", host},
        {R"([{"urls":"stun:[fe80::1%25eth0]"}])", host},
        {R"([{"urls":"stun:[2001:db8::1]x"}])", host},
        {R"([{"urls":"stun:2001:db8::1"}])", port},
        // Ports.
        {R"([{"urls":"stun:192.0.2.1:"}])", port},
        {R"([{"urls":"stun:192.0.2.1:0"}])", port},
        {R"([{"urls":"stun:192.0.2.1:65536"}])", port},
        {R"([{"urls":"stun:192.0.2.1:000080"}])", port},
        {R"([{"urls":"stun:192.0.2.1:8a"}])", port},
        {R"([{"urls":"stun:192.0.2.1:-1"}])", port},
        // Queries.
        {R"([{"urls":"stun:192.0.2.1?transport=udp"}])", query},
        {R"([{"urls":"turn:192.0.2.1?transport=sctp","username":"u","credential":"c"}])", query},
        {R"([{"urls":"turn:192.0.2.1?transport=UDP","username":"u","credential":"c"}])", query},
        {R"([{"urls":"turn:192.0.2.1?foo=bar","username":"u","credential":"c"}])", query},
        {R"([{"urls":"turn:192.0.2.1?transport=udp&x=1","username":"u","credential":"c"}])", query},
        {R"([{"urls":"turn:192.0.2.1?","username":"u","credential":"c"}])", query},
        {R"([{"urls":"turns:192.0.2.1?transport=udp","username":"u","credential":"c"}])", query},
        // Credentials.
        {R"([{"urls":"turn:192.0.2.1"}])", no_credentials},
        {R"([{"urls":["stun:192.0.2.1","turns:192.0.2.1"],"username":"u"}])", no_credentials},
        {R"([{"urls":"turn:192.0.2.1","credential":"c"}])", no_credentials},
        {turn_with("", "c"), "a \"username\" that is not a string of 1 to 512 bytes"},
        {turn_with("u", ""), "a \"credential\" that is not a string of 1 to 512 bytes"},
        {turn_with(std::string("a\0b", 3), "c"),
         "a \"username\" that is not a string of 1 to 512 bytes"},
        {R"([{"urls":"turn:192.0.2.1","username":7,"credential":"c"}])",
         "a \"username\" that is not a string of 1 to 512 bytes"},
        {R"([{"urls":"turn:192.0.2.1","username":"u","credential":"c","credential":"d"}])",
         "a \"credential\" that is not a string of 1 to 512 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const IceServersMember m = read(c.json);
        EXPECT_EQ(m.kind, Kind::invalid);
        EXPECT_TRUE(m.servers.empty());
        ASSERT_NE(m.why, nullptr);
        EXPECT_STREQ(m.why, c.why);
    }
}

// Without a port, "stun" and "turn" get 3478 and "turns" gets 5349; without a transport, "turn"
// gets UDP and "turns" gets TCP. The brackets of an IPv6 literal are not part of the host.
TEST(IceUrl, ReadsDefaultsAndIPv6Literals) {
    struct Case {
        const char* url;
        IceUrl::Scheme scheme;
        const char* host;
        IceUrl::HostKind kind;
        std::uint16_t port;
        IceUrl::Transport transport;
    };
    using S = IceUrl::Scheme;
    using H = IceUrl::HostKind;
    using T = IceUrl::Transport;
    const Case cases[] = {
        {"stun:192.0.2.1", S::stun, "192.0.2.1", H::ipv4, 3478, T::udp},
        {"Turn:turn.example.net", S::turn, "turn.example.net", H::name, 3478, T::udp},
        {"turn:192.0.2.1:80?transport=tcp", S::turn, "192.0.2.1", H::ipv4, 80, T::tcp},
        {"turns:[2001:db8::1]", S::turns, "2001:db8::1", H::ipv6, 5349, T::tcp},
        {"turns:[::ffff:192.0.2.1]:443?transport=tcp", S::turns, "::ffff:192.0.2.1", H::ipv6, 443,
         T::tcp},
        {"stun:999.1.1.1:65535", S::stun, "999.1.1.1", H::name, 65535, T::udp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = parse_ice_url(c.url);
        ASSERT_TRUE(url.ok());
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->host_kind, c.kind);
        EXPECT_EQ(url->port, c.port);
        // The transport of a STUN URL is not checked, so T::udp in those rows states no rule.
        if (c.scheme != S::stun) {
            EXPECT_EQ(url->transport, c.transport);
        }
    }
}

// The two members are judged separately: a missing, repeated or non-string state leaves no reply
// at all, while a bad list changes just the kind and the state is still delivered.
TEST(StateReply, TheStateStaysStrictAndABadListNeverFailsIt) {
    struct Case {
        std::string body;
        std::optional<std::string> state;
        Kind kind;
    };
    // A one-string array is read as the state alone. A repeated "ice_servers" spoils the list even
    // though both copies are valid. In the rows without a state, Kind::absent is a filler that is
    // not compared.
    const Case cases[] = {
        {R"({"state":"consent_granted"})", "consent_granted", Kind::absent},
        {R"(["waiting"])", "waiting", Kind::absent},
        {R"({"state":"w","ice_servers":[]})", "w", Kind::valid},
        {R"({"ice_servers":[{"urls":"stun:192.0.2.1"}],"state":"w"})", "w", Kind::valid},
        {R"({"state":"w","ice_servers":[{"urls":"ftp:x"}]})", "w", Kind::invalid},
        {R"({"state":"w","ice_servers":"stun:192.0.2.1"})", "w", Kind::invalid},
        {R"({"state":"w","ice_servers":[],"ice_servers":[]})", "w", Kind::invalid},
        {R"({"ice_servers":[]})", std::nullopt, Kind::absent},
        {R"({"state":7,"ice_servers":[]})", std::nullopt, Kind::absent},
        {R"({"state":"a","state":"b"})", std::nullopt, Kind::absent},
        {R"({"state":"w","ice_servers":[]} x)", std::nullopt, Kind::absent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = read_state_reply(c.body);
        // Equality is asserted so that, past the `continue`, `*c.state` is known to hold a value.
        ASSERT_EQ(reply.has_value(), c.state.has_value());
        if (!reply) continue;
        EXPECT_EQ(reply->state, *c.state);
        EXPECT_EQ(reply->ice_servers.kind, c.kind);
    }
}

}  // namespace
}  // namespace tellura::protocol
