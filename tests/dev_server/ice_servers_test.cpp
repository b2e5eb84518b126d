// The STUN and TURN list the development server hands out: which URLs it takes, the TURN REST
// credentials against answers computed apart from this code (Python's hmac module), and the secret
// file's first line read without ever showing up in an error.
#include "dev_server/ice_servers.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace tellura::dev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;

// python3 -c 'import hmac,hashlib,base64;
//   print(base64.b64encode(hmac.new(SECRET, USERNAME, hashlib.sha1).digest()).decode())'
struct KnownAnswer {
    // The HMAC key, used as plain bytes: neither hex nor base64 is decoded first.
    std::string secret;
    // The message that is signed: the expiry in Unix seconds, a colon, then the session's code.
    std::string username;
    // Base64 of the 20-byte SHA-1 digest, so always 28 characters ending in one "=".
    std::string credential;
};
// The first two rows differ by one second of expiry and share no credential. Later tests repeat
// both as literals, so a change here must be carried over to them.
const KnownAnswer known_answers[] = {
    {"north-wind-7", "1766000000:ABCD-EF23", "TxD5DLpXnUNF8xMInjzFRUCuFQn="},
    {"north-wind-7", "1766000001:ABCD-EF23", "D/e8kHmllKN3Q4xBFgSEdqsBOcA="},
    // Longer than SHA-1's 64-byte block: HMAC hashes such a key first.
    {std::string(80, 'x'), "1766003600:WXYZ-2345", "kLpatPa2SWDNVzHdaZ0rVaWC/Aw="},
};

TEST(IceServers, CredentialsMatchAnIndependentHmac) {
    for (const KnownAnswer& k : known_answers) {
        SCOPED_TRACE(k.username);
        EXPECT_EQ(turn_rest_credential(k.secret, k.username), k.credential);
    }
}

TEST(IceServers, UrlsAreCheckedByKind) {
    struct Case {
        const char* url;
        // The list the URL is meant for, not its scheme: `turns:` URLs are checked as `turn`,
        // while `stuns:` is refused even as `stun`.
        IceUrlKind kind;
        bool accepted;
    };
    const IceUrlKind stun = IceUrlKind::stun, turn = IceUrlKind::turn;
    const Case cases[] = {
        {"stun:100.70.9.9:3478", stun, true},
        {"stun:100.70.9.9", stun, true},
        {"stun:stun.example.test:3478", stun, true},
        {"stun:[fd00::9]:3478", stun, true},
        {"turn:100.70.9.9:3478?transport=udp", turn, true},
        {"turn:100.70.9.9:3478?transport=tcp", turn, true},
        {"turn:100.70.9.9", turn, true},
        {"turns:100.70.9.9:443?transport=tcp", turn, true},
        {"turns:turn.example.test", turn, true},
        // The wrong scheme for the option, or none.
        {"turn:100.70.9.9:3478", stun, false},
        {"stuns:100.70.9.9:5349", stun, false},
        {"stun:100.70.9.9:3478", turn, false},
        {"http://100.70.9.9:3478", turn, false},
        {"100.70.9.9:3478", stun, false},
        {"", turn, false},
        // A transport belongs to TURN only, and is udp or tcp.
        {"stun:100.70.9.9:3478?transport=udp", stun, false},
        {"turn:100.70.9.9:3478?transport=sctp", turn, false},
        {"turn:100.70.9.9:3478?transport=UDP", turn, false},
        {"turn:100.70.9.9:3478?transport=udp&x=1", turn, false},
        {"turn:100.70.9.9:3478?", turn, false},
        {"turns:100.70.9.9:443?transport=udp", turn, false},
        // The host and port.
        {"stun://100.70.9.9:3478", stun, false},
        {"turn:", turn, false},
        {"turn::3478", turn, false},
        {"turn:100.70.9.9:0", turn, false},
        {"turn:100.70.9.9:65536", turn, false},
        {"turn:100.70.9.9:34a", turn, false},
        {"turn:100.70.9.9:", turn, false},
        {"turn:100.70.9.300:3478", turn, false},
        {"turn:user:pass@100.70.9.9:3478", turn, false},
        {"turn:100.70.9.9:3478/path", turn, false},
        {"turn:[fd00::9:3478", turn, false},
        {"turn:[not-v6]:3478", turn, false},
        {"turn:host name:3478", turn, false},
        {"turn:-bad.test", turn, false},
        {"turn:100.70.9.9:3478\n", turn, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Holds the reason for a refusal, or nothing when the URL is accepted; a mismatch prints
        // that reason.
        const std::optional<std::string> problem = ice_url_problem(c.url, c.kind);
        EXPECT_EQ(!problem.has_value(), c.accepted) << problem.value_or("accepted");
    }
    // The host is 600 plain letters, so no character in it is at fault: this is about length.
    EXPECT_TRUE(ice_url_problem("turn:" + std::string(600, 'a'), turn).has_value());
}

TEST(IceServers, ListHasTheRtcIceServerShapeWithAnHourLongCredential) {
    // 1765996400 + 3600 = 1766000000, the expiry in the first known answer, so its credential can
    // be expected below.
    const auto now = std::chrono::system_clock::time_point(1765996400s);
    IceServers ice({{"stun:100.70.9.9:3478"},
                    {"turn:100.70.9.9:3478?transport=udp", "turns:100.70.9.9:443?transport=tcp"},
                    "north-wind-7"},
                   [now] { return now; });
    // Compared as parsed JSON: the order of keys in an object does not matter, but the order of
    // entries and of URLs does. Both TURN URLs share one entry and so one credential.
    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"urls": ["stun:100.70.9.9:3478"]},
        {"urls": ["turn:100.70.9.9:3478?transport=udp", "turns:100.70.9.9:443?transport=tcp"],
         "username": "1766000000:ABCD-EF23", "credential": "TxD5DLpXnUNF8xMInjzFRUCuFQn="}])");
    EXPECT_EQ(ice.for_session("ABCD-EF23"), expected);
    EXPECT_FALSE(ice.empty());

    // STUN alone: one entry, no credentials; nothing at all: an empty list.
    const IceServers stun_only({{"stun:100.70.9.9:3478"}, {}, ""});
    EXPECT_EQ(stun_only.for_session("ABCD-EF23"), nlohmann::json::array({expected[0]}));
    EXPECT_TRUE(IceServers().empty());
    // An empty array, not null: a default-constructed json value would compare unequal here.
    EXPECT_EQ(IceServers().for_session("ABCD-EF23"), nlohmann::json::array());
}

TEST(IceServers, ExpiryFollowsTheClockAnHourAhead) {
    auto now = std::chrono::system_clock::time_point(1765996400s);
    // The clock captures `now` by reference, so moving the variable moves the time that the same
    // object sees.
    IceServers ice({{}, {"turn:100.70.9.9:3478"}, "north-wind-7"}, [&now] { return now; });
    EXPECT_EQ(ice.for_session("ABCD-EF23")[0].at("username"), "1766000000:ABCD-EF23");
    now += 1500ms;  // whole seconds, rounded down
    // A second call on the same object must read the clock again: 1765996400 + 1.5 + 3600 is cut
    // to 1766000001, and the credential is signed anew for that username.
    const nlohmann::json later = ice.for_session("ABCD-EF23")[0];
    EXPECT_EQ(later.at("username"), "1766000001:ABCD-EF23");
    EXPECT_EQ(later.at("credential"), "D/e8kHmllKN3Q4xBFgSEdqsBOcA=");
}

TEST(IceServers, ConfigurationErrorsAreRefused) {
    // TURN URLs need a secret to sign with.
    EXPECT_THROW(IceServers({{}, {"turn:100.70.9.9:3478"}, ""}), std::invalid_argument);
    // No TURN URL is listed, so the empty secret is allowed and only the wrong scheme can be the
    // cause.
    EXPECT_THROW(IceServers({{"turn:100.70.9.9:3478"}, {}, ""}), std::invalid_argument);
    // A secret is given here so that its absence cannot be what throws.
    EXPECT_THROW(IceServers({{}, {"stun:100.70.9.9:3478"}, "s"}), std::invalid_argument);
}

TEST(IceServers, SecretIsTheFirstLineAndNeverInAnError) {
    TempDir tmp;
    struct Case {
        const char* why;
        std::string text;
        std::optional<std::string> secret;  // nothing: refused
    };
    // One byte over the longest accepted line of 1024, which is counted without its line end.
    const std::string long_line(1025, 's');
    const Case cases[] = {
        {"a line with its end", "north-wind-7\n", "north-wind-7"},
        {"a line without an end", "north-wind-7", "north-wind-7"},
        {"a DOS line end", "north-wind-7\r\n", "north-wind-7"},
        {"further lines are ignored", "north-wind-7\nsecond\n", "north-wind-7"},
        {"spaces are the secret's own", " north wind \n", " north wind "},
        {"the longest line", std::string(1024, 's') + "\n", std::string(1024, 's')},
        {"an empty file", "", std::nullopt},
        {"an empty first line", "\nnorth-wind-7\n", std::nullopt},
        {"a first line too long", long_line + "\n", std::nullopt},
        {"a first line too long, no end", long_line, std::nullopt},
    };
    const fs::path file = tmp.path() / "secret";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        write_text(file, c.text);
        if (c.secret) {
            EXPECT_EQ(read_turn_secret(file), *c.secret);
            continue;
        }
        try {
            read_turn_secret(file);
            // Not fatal, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // The message must name the file, whose own name `secret` contains neither of the
            // fragments searched for next.
            EXPECT_NE(what.find(file.string()), std::string::npos) << what;
            // Catches even a short excerpt of the overlong lines.
            EXPECT_EQ(what.find("sss"), std::string::npos) << what;
            // Covers the file whose first line is empty: the text on its second line must not be
            // quoted either.
            EXPECT_EQ(what.find("north"), std::string::npos) << what;
        }
    }
    // Nothing but a regular file: a FIFO would hang the start, a folder is a mistake.
    const fs::path fifo = tmp.path() / "fifo";
    // Fatal on failure, because with no FIFO there the next check would pass merely for a missing
    // file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(read_turn_secret(fifo), std::runtime_error);
    EXPECT_THROW(read_turn_secret(tmp.path()), std::runtime_error);
    EXPECT_THROW(read_turn_secret(tmp.path() / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace tellura::dev
