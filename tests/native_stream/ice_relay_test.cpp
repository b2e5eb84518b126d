// The publisher's TURN servers against a real coturn inside a private network namespace (see
// tests/support/netns-run): relayed candidates over UDP, TCP and "turns:" (TLS through the
// publisher's relay, with the certificate checked), with the time-limited usernames of the TURN
// REST scheme (they contain ':'), and no credential in the log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <gio/gio.h>
#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "certificates/certificates.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "native_stream/webrtc_publisher.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/process_footprint.h"
#include "support/temp_dir.h"

namespace tellura {
namespace {

using namespace std::chrono_literals;

// The TURN server's address, added to the namespace's first veth end (tests/support/netns-run)
// with a second one on the other end: libnice asks STUN and TURN servers nothing from a
// link-local address, and netns-run's are link-local.
constexpr const char* turn_ip = "100.70.9.1";
constexpr const char* client_ip = "100.70.9.2";
// The same in IPv6 (unique local addresses), for a TURN URL with a bracketed literal.
constexpr const char* turn_ip6 = "fd00:70:9::1";
constexpr const char* client_ip6 = "fd00:70:9::2";
constexpr const char* secret = "relay-test-secret";
constexpr const char* turnserver_path = "/usr/bin/turnserver";

// A username of the TURN REST scheme ("<expiry>:<anything>") and its credential,
// base64(HMAC-SHA1(secret, username)).
struct RestCredentials {
    std::string username;
    std::string credential;
};

RestCredentials rest_credentials(std::string_view key, std::string_view who) {
    const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch() + 1h)
                            .count();
    RestCredentials out{std::to_string(expiry) + ":" + std::string(who), {}};
    GHmac* hmac =
        g_hmac_new(G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(key.data()), key.size());
    g_hmac_update(hmac, reinterpret_cast<const guchar*>(out.username.data()),
                  static_cast<gssize>(out.username.size()));
    guint8 digest[20];
    gsize length = sizeof digest;
    g_hmac_get_digest(hmac, digest, &length);
    g_hmac_unref(hmac);
    gchar* encoded = g_base64_encode(digest, length);
    out.credential = encoded;
    g_free(encoded);
    return out;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// coturn on turn_ip: UDP and TCP on 3478, TLS (and plain TCP: coturn tells them apart) on 5349,
// with `cert`. Ready once it has logged every listener open.
class Turnserver {
public:
    Turnserver(const std::filesystem::path& dir, const dev::Certificate& cert) {
        write_file(dir / "cert.pem", cert.cert_pem);
        write_file(dir / "key.pem", cert.key_pem);
        process_ = std::make_unique<testing::PipedChildProcess>(
            std::vector<std::string>{turnserver_path,
                                     "-n",
                                     "-v",
                                     "--listening-ip=" + std::string(turn_ip),
                                     "--listening-ip=" + std::string(turn_ip6),
                                     "--relay-ip=" + std::string(turn_ip),
                                     "--relay-ip=" + std::string(turn_ip6),
                                     "--listening-port=3478",
                                     "--tls-listening-port=5349",
                                     "--use-auth-secret",
                                     "--static-auth-secret=" + std::string(secret),
                                     "--realm=test",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--cert=" + (dir / "cert.pem").string(),
                                     "--pkey=" + (dir / "key.pem").string(),
                                     "--min-port=49160",
                                     "--max-port=49400",
                                     "--log-file=stdout",
                                     "--simple-log",
                                     "--pidfile=" + (dir / "turnserver.pid").string(),
                                     "--userdb=" + (dir / "turndb").string()});
        const std::string at = std::string(turn_ip) + ":";
        std::set<std::string> waiting = {
            "UDP listener opened on: " + at + "3478", "TCP listener opened on : " + at + "3478",
            "TCP listener opened on : " + at + "5349",
            "UDP listener opened on: " + std::string(turn_ip6) + ":3478"};
        while (!waiting.empty()) {
            const auto line = process_->read_line(10s);
            if (!line)
                throw std::runtime_error("turnserver ended or went quiet before it was ready");
            std::erase_if(waiting,
                          [&](const std::string& w) { return line->find(w) != std::string::npos; });
        }
    }

    // Whether a line of the log from here on holds `needle`, read for at most 5 s.
    bool logs(std::string_view needle) {
        while (const auto line = process_->read_line(5s)) {
            if (line->find(needle) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::unique_ptr<testing::PipedChildProcess> process_;
};

// The "a=candidate" lines of an SDP text.
std::vector<std::string> candidates(const std::string& sdp) {
    std::vector<std::string> out;
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("a=candidate:")) out.push_back(line);
    }
    return out;
}

// A relayed candidate on the TURN server's IPv4 address (coturn relays over IPv4 unless asked
// otherwise), reached from a local address that starts with `from` (raddr).
bool has_relay_candidate(const std::string& sdp, const std::string& from = "") {
    for (const std::string& c : candidates(sdp)) {
        if (c.find(" " + std::string(turn_ip) + " ") != std::string::npos &&
            c.find(" typ relay raddr " + from) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string escaped(const std::string& text) {
    gchar* e = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string out(e);
    g_free(e);
    return out;
}

// Runs `ip addr add ADDRESS dev DEVICE` in the test's namespace; its exit status. IPv6 addresses
// skip duplicate address detection, which would keep them unusable for a second or so.
int add_address(const std::string& address, const std::string& device) {
    const bool v6 = address.find(':') != std::string::npos;
    std::vector<std::string> argv = {"/usr/sbin/ip", "addr", "add", address + (v6 ? "/64" : "/24"),
                                     "dev",          device};
    if (v6) argv.emplace_back("nodad");
    testing::PipedChildProcess ip(argv);
    return ip.wait();
}

class IceRelayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        addresses_added = add_address(turn_ip, "tv0") == 0 && add_address(client_ip, "tv1") == 0 &&
                          add_address(turn_ip6, "tv0") == 0 && add_address(client_ip6, "tv1") == 0;
    }

    void SetUp() override {
        if (!std::filesystem::exists(turnserver_path)) {
            if (std::getenv("CI")) FAIL() << turnserver_path << " is missing (scripts/setup.sh)";
            GTEST_SKIP() << turnserver_path << " is missing: install coturn (scripts/setup.sh)";
        }
        ASSERT_TRUE(addresses_added) << "run this test under tests/support/netns-run";
        auto rt = StreamRuntime::create();
        ASSERT_TRUE(rt.ok()) << rt.error();
        runtime = std::move(rt.value());
    }

    Result<WebRtc::Created, std::string> publish(std::vector<IceServer> servers,
                                                 std::string extra_ca_pem = {}) {
        return WebRtc::create(*runtime, 640, 480, "{}", nullptr, std::move(servers),
                              std::move(extra_ca_pem));
    }

    // No line of the log holds the credential, as written or as it goes to webrtcbin.
    void expect_no_secret_in(const testing::LogCapture& log, const std::string& credential) {
        const std::string everything = log.everything();
        EXPECT_EQ(everything.find(credential), std::string::npos);
        EXPECT_EQ(everything.find(escaped(credential)), std::string::npos);
    }

    static inline bool addresses_added = false;
    const dev::DevCa ca{"Relay Test CA"};
    testing::TempDir dir;
    std::unique_ptr<StreamRuntime> runtime;
};

TEST_F(IceRelayTest, EachTurnTransportYieldsARelayedCandidate) {
    Turnserver turn(dir.path(), ca.issue({}, {turn_ip}));
    testing::LogCapture log;
    // The username's ':' and the credential's '+', '/' and '=' must reach the server unchanged.
    // (coturn answered 400 to "<expiry>:tech/7 @home", which libnice had unescaped correctly.)
    const RestCredentials rest = rest_credentials(secret, "tech-7");
    const std::string ip(turn_ip);
    // The extra CAs hold more than one certificate, the test CA's last.
    const dev::DevCa other("Another CA");
    for (const std::string& url :
         {"turn:" + ip + "?transport=udp", "turn:" + ip + ":3478?transport=tcp", "turns:" + ip}) {
        SCOPED_TRACE(url);
        auto created = publish({IceServer{{url}, rest.username, rest.credential}},
                               other.cert_pem() + ca.cert_pem());
        ASSERT_TRUE(created.ok()) << created.error();
        EXPECT_TRUE(has_relay_candidate(created->offer)) << created->offer;
    }
    // An IPv6 literal in brackets: the allocation is made over IPv6.
    auto created = publish({IceServer{
        {"turn:[" + std::string(turn_ip6) + "]?transport=udp"}, rest.username, rest.credential}});
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_TRUE(has_relay_candidate(created->offer, "fd00:70:9::")) << created->offer;
    // coturn names the cipher and protocol of a session that came over TLS.
    EXPECT_TRUE(turn.logs("method=TLS")) << "no TLS session in coturn's log";
    expect_no_secret_in(log, rest.credential);
}

// A turns: server whose certificate does not verify, or that cannot be reached, costs its
// relayed candidate only: the offer comes, with the host candidates, and the log says why.
TEST_F(IceRelayTest, ATurnsServerThatFailsTheCheckYieldsNoRelayedCandidate) {
    const dev::DevCa untrusted("Untrusted CA");
    struct Case {
        const char* what;
        std::optional<dev::Certificate> cert;  // none: nothing listens on the TLS port
        const char* logged;
    };
    const Case cases[] = {
        {"a certificate from an untrusted CA", untrusted.issue({}, {turn_ip}),
         "certificate refused: issued by an untrusted CA"},
        {"a certificate for another host", ca.issue({"turn.example.org"}, {"100.70.9.99"}),
         "certificate refused: issued for another host"},
        {"a refused connection", std::nullopt, "could not connect"},
    };
    const RestCredentials rest = rest_credentials(secret, "tech-7");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir scratch;
        std::optional<Turnserver> turn;
        if (c.cert) turn.emplace(scratch.path(), *c.cert);
        testing::LogCapture log;
        auto created =
            publish({IceServer{{"turns:" + std::string(turn_ip)}, rest.username, rest.credential}},
                    ca.cert_pem());
        ASSERT_TRUE(created.ok()) << created.error();
        EXPECT_FALSE(has_relay_candidate(created->offer)) << created->offer;
        EXPECT_NE(created->offer.find(" typ host"), std::string::npos);
        EXPECT_TRUE(log.find(c.logged)) << log.everything();
        expect_no_secret_in(log, rest.credential);
    }
}

// The relayed candidate comes from authentication, not from the server's mere presence.
TEST_F(IceRelayTest, AWrongCredentialYieldsNoRelayedCandidate) {
    Turnserver turn(dir.path(), ca.issue({}, {turn_ip}));
    testing::LogCapture log;
    RestCredentials rest = rest_credentials("another secret", "tech-7");
    auto created =
        publish({IceServer{{"turn:" + std::string(turn_ip)}, rest.username, rest.credential}});
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_FALSE(has_relay_candidate(created->offer)) << created->offer;
    EXPECT_NE(created->offer.find(" typ host"), std::string::npos);
    expect_no_secret_in(log, rest.credential);
}

// A publisher whose turns: session runs through its relay, torn down: the relay's thread, its
// listener and both ends of its connections are gone once the run time has ended.
TEST_F(IceRelayTest, ATornDownPublisherLeavesNoRelayBehind) {
    Turnserver turn(dir.path(), ca.issue({}, {turn_ip}));
    const RestCredentials rest = rest_credentials(secret, "tech-7");
    auto cycle = [&] {
        auto rt = StreamRuntime::create();
        ASSERT_TRUE(rt.ok()) << rt.error();
        auto created = WebRtc::create(
            **rt, 640, 480, "{}", nullptr,
            {IceServer{{"turns:" + std::string(turn_ip)}, rest.username, rest.credential}},
            ca.cert_pem());
        ASSERT_TRUE(created.ok()) << created.error();
        EXPECT_TRUE(has_relay_candidate(created->offer)) << created->offer;
        created->publisher->fire_shutdown();
    };
    // The first round loads GIO's TLS module and the system's roots, which stay; and the ICE
    // agent's thread runs out detached (see the publisher's own test of this).
    cycle();
    using testing::Footprint;
    const Footprint before =
        testing::footprint_once([](const Footprint& f) { return !f.ice_thread; });
    ASSERT_FALSE(before.ice_thread);
    cycle();
    const Footprint after =
        testing::footprint_once([&](const Footprint& f) { return f.within(before); });
    EXPECT_EQ(after.own, before.own);
    EXPECT_LE(after.descriptors, before.descriptors);
}

// What reaches a "turns:" server: the first bytes on the connection tell a TLS ClientHello
// (0x16 0x03) from a bare STUN Allocate request (0x00 0x03), which libnice alone would send. A
// server that then says nothing is given up on: the relay closes the connection.
TEST_F(IceRelayTest, TurnsReachesTheServerOverTlsAndASilentOneIsGivenUp) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.valid());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, turn_ip, &address.sin_addr), 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    const std::string url =
        std::string("turns:") + turn_ip + ":" + std::to_string(ntohs(address.sin_port));

    testing::LogCapture log;
    auto publishing = std::async(std::launch::async, [&] {
        return publish({IceServer{{url}, "1:u", "c"}});
    });
    pollfd ready{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 4000), 1) << "nothing connected to the turns: server";
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(connection.valid());
    pollfd readable{connection.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 4000), 1) << "nothing sent to the turns: server";
    unsigned char first[2] = {0, 0};
    ASSERT_EQ(::recv(connection.get(), first, sizeof first, MSG_WAITALL), 2);
    EXPECT_EQ(first[0], 0x16) << "not a TLS handshake record";
    EXPECT_EQ(first[1], 0x03);
    auto created = publishing.get();
    EXPECT_TRUE(created.ok()) << created.error();
    EXPECT_FALSE(has_relay_candidate(created->offer));
    // The rest of the ClientHello, then the end (the relay gives up after 5 s).
    char rest[4096];
    ssize_t got = 1;
    while (got > 0) {
        ASSERT_EQ(::poll(&readable, 1, 10000), 1) << "the relay kept the connection open";
        got = ::recv(connection.get(), rest, sizeof rest, 0);
    }
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(log.find("handshake failed: no answer within 5 s")) << log.everything();
}

// Without GIO's TLS module the publisher leaves turns: servers out, with a line saying why,
// rather than sending them TURN in the clear. CTest runs this case with GIO_MODULE_DIR naming a
// directory without modules.
TEST_F(IceRelayTest, WithoutATlsBackendTurnsIsLeftOut) {
    if (g_tls_backend_supports_tls(g_tls_backend_get_default())) {
        GTEST_SKIP() << "GIO has a TLS backend here: run with GIO_MODULE_DIR=/nonexistent";
    }
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.valid());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, turn_ip, &address.sin_addr), 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    const std::string url =
        std::string("turns:") + turn_ip + ":" + std::to_string(ntohs(address.sin_port));

    testing::LogCapture log;
    auto created = publish({IceServer{{url}, "1:u", "c"}});
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_TRUE(log.find("GIO has no TLS backend")) << log.everything();
    EXPECT_TRUE(log.find("1 turns: URLs unused")) << log.everything();
    // Gathering is over: nothing has connected to the server.
    pollfd ready{listener.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 0) << "the turns: server was reached without TLS";
}

}  // namespace
}  // namespace tellura

int main(int argc, char** argv) {
    // The log picks its output on its first line, which GLib allows only before any thread.
    tellura::log::debug("ice_relay_test");
    gst_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    gst_deinit();
    return failed;
}
