/*
 * Checks how a call to the assist service becomes an HTTPS request, and how the reply's status,
 * body, size and delay become a value or a Failure. The fixture wires a test CA, a local server, a
 * client that trusts the CA and the API under test. A test registers a reply by method and path,
 * makes the call, then compares the result or the recorded requests, which stand in the order of
 * the calls. The certificate and time-bound tests build their own clients, as they need other
 * trust or other bounds.
 */
#include "protocol/support_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/https_server.h"
#include "support/log_capture.h"

namespace tellura::protocol {
namespace {

using dev::DevCa;
using testing::HttpsServer;
using testing::LogCapture;
using testing::Reply;

// A setting of blanks alone selects the default, but blanks around a URL are not trimmed: a
// trailing space is kept, and a leading one hides the scheme, so the URL is refused.
TEST(BaseUrl, Rules) {
    const std::string def = "https://default.example";
    struct Case {
        std::string server;
        std::optional<std::string> expected;  // absent: the HTTPS message
    };
    // Trailing slashes are dropped in any number, while a base path such as "/base" stays. A URL
    // with nothing but slashes behind the scheme has no host left and is refused. The scheme has
    // to be in lower case.
    const Case cases[] = {
        {"", def},
        {"  \t ", def},
        {"https://a.example", "https://a.example"},
        {"https://a.example/", "https://a.example"},
        {"https://a.example///", "https://a.example"},
        {"https://a.example/base/", "https://a.example/base"},
        {"https://a.example ", "https://a.example "},
        {" https://a.example", std::nullopt},
        {"https://", std::nullopt},
        {"https:///", std::nullopt},
        {"https:////", std::nullopt},
        {"HTTPS://a.example", std::nullopt},
        {"http://a.example", std::nullopt},
        {"https:/a.example", std::nullopt},
        {"a.example", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("server \"" + c.server + "\"");
        auto r = base_url(c.server, def);
        if (c.expected) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), Failure::https_required);
        }
    }
}

// Reading gives the string or nothing: an empty string is a valid state and is told apart from a
// missing one.
TEST(ReplyRecord, StrictReading) {
    struct Case {
        std::string body;
        std::optional<std::string> state;
    };
    // The name is matched by case and only at the top level, so the "state" inside "extra" is no
    // duplicate. An array is accepted if it holds exactly one string, which then stands for the
    // member asked for. A byte order mark before the object or a second document behind it makes
    // the whole body unreadable.
    const Case cases[] = {
        {R"({"state":"consent_requested"})", "consent_requested"},
        {R"({"code":"X","state":"declined","extra":[1,{"state":2}]})", "declined"},
        {R"( ["consent_granted"] )", "consent_granted"},
        {R"({"state":""})", ""},
        {R"({"State":"x"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"state":null})", std::nullopt},
        {R"({"state":7})", std::nullopt},
        {R"({"state":"a","state":"b"})", std::nullopt},
        {"", std::nullopt},
        {"not json", std::nullopt},
        {R"({"state":"a"} {})", std::nullopt},
        {R"(["a","b"])", std::nullopt},
        {R"([])", std::nullopt},
        {R"([7])", std::nullopt},
        {R"("a")", std::nullopt},
        {"\xEF\xBB\xBF{\"state\":\"a\"}", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(read_reply_member(c.body, "state"), c.state);
    }
}

class SupportServerTest : public ::testing::Test {
protected:
    using Call = std::function<std::optional<Failure>()>;  // absent: success

    struct Endpoint {
        const char* method;
        const char* path;
        Call call;
        Failure failed;
        Failure invalid;  // for a reply that is not read: `failed`
        // True where a 404 counts as a success with an empty optional inside; elsewhere it is a
        // failure like the other error codes.
        bool nothing_yet_on_404;
        // False where the status alone decides success; `invalid` then repeats `failed`, and a bad
        // body cannot fail the call.
        bool reads_body = true;
    };

    // The calls return results of different types. This reduces them to one comparable form by
    // dropping the value, so an offer that arrived and "nothing yet" look the same and need a
    // check of their own.
    template <class R>
    static std::optional<Failure> error_of(const R& r) {
        if (r.ok()) return std::nullopt;
        return r.error();
    }

    // Every endpoint, called for the session "S-1".
    std::vector<Endpoint> endpoints() {
        using enum Failure;
        // The paths hold the code of `peer`, so the two must change together. The calls capture
        // `this` and run only when invoked, so a test can register another reply before each one.
        return {
            {"POST", "/v1/assist/start", [this] { return error_of(api.start(base, {})); },
             start_failed, invalid_response, false},
            {"GET", "/v1/assist/S-1/status", [this] { return error_of(api.status(peer)); },
             status_failed, invalid_response, false},
            {"POST", "/v1/assist/S-1/consent", [this] { return error_of(api.consent(peer, true)); },
             consent_failed, invalid_response, false},
            {"GET", "/v1/assist/S-1/webrtc/offer", [this] { return error_of(api.offer(peer)); },
             offer_failed, invalid_offer, true},
            {"POST", "/v1/assist/S-1/webrtc/answer",
             [this] { return error_of(api.answer(peer, "a")); }, answer_failed, answer_failed,
             false, false},
            {"POST", "/v1/assist/S-1/webrtc/native-offer",
             [this] { return error_of(api.native_offer(peer, "o")); }, native_offer_failed,
             native_offer_failed, false, false},
            {"GET", "/v1/assist/S-1/webrtc/native-answer",
             [this] { return error_of(api.native_answer(peer)); }, native_answer_failed,
             invalid_native_answer, true},
        };
    }

    // Members are built in this order, and later ones rely on earlier ones: the CA issues the
    // server's certificate, the client trusts that CA, the API uses the client, and `base` needs
    // the server's address before `peer` takes it. Reordering them would read a member that does
    // not exist yet.
    DevCa ca;
    HttpsServer server{ca.issue({"localhost"}, {"127.0.0.1"})};
    HttpsClient client{ca.cert_pem()};
    SupportServer api{client};
    std::string base = server.base_url();
    SessionPeer peer{base, "S-1", "PK_-key"};
};

TEST_F(SupportServerTest, EveryEndpointSendsItsExactRequest) {
    server.on("POST", "/v1/assist/start", {200, R"({"code":"S-1"})"});
    server.on("GET", "/v1/assist/S-1/status", {200, R"({"state":"w"})"});
    server.on("POST", "/v1/assist/S-1/consent", {200, R"({"state":"consent_granted"})"});
    server.on("GET", "/v1/assist/S-1/webrtc/offer", {200, R"({"sdp":"v=0\r\no=-"})"});
    server.on("POST", "/v1/assist/S-1/webrtc/answer", {200, "ignored"});
    server.on("POST", "/v1/assist/S-1/webrtc/native-offer", {204, ""});
    server.on("GET", "/v1/assist/S-1/webrtc/native-answer", {200, R"(["v=0 answer"])"});

    // The braces give, in order, code, device id, name, platform and public key. The name carries
    // quotes and a non-ASCII letter to show that the first are escaped and the second is sent as
    // plain UTF-8.
    EXPECT_EQ(*api.start(base, {"ABCD-EF23", "dev-1", "Ada \"A\" é", "macos", "PK_-key"}), "S-1");
    EXPECT_EQ(api.status(peer)->state, "w");
    EXPECT_EQ(api.consent(peer, false)->state, "consent_granted");
    EXPECT_EQ(**api.offer(peer), "v=0\r\no=-");
    EXPECT_TRUE(api.answer(peer, "").ok());
    EXPECT_TRUE(api.native_offer(peer, "v=0\r\nm=video 9").ok());
    EXPECT_EQ(**api.native_answer(peer), "v=0 answer");

    struct Expected {
        const char* method;
        const char* target;
        const char* body;
    };
    // Bodies are compared byte for byte, so the order of members and the absence of spaces count.
    // A GET carries the key in its query, a POST in its body.
    const Expected expected[] = {
        {"POST", "/v1/assist/start",
         R"({"code":"ABCD-EF23","device_id":"dev-1","name":"Ada \"A\" é","platform":"macos","public_key":"PK_-key"})"},
        {"GET", "/v1/assist/S-1/status?public_key=PK_-key", ""},
        {"POST", "/v1/assist/S-1/consent", R"({"allow":false,"public_key":"PK_-key"})"},
        {"GET", "/v1/assist/S-1/webrtc/offer?public_key=PK_-key", ""},
        {"POST", "/v1/assist/S-1/webrtc/answer", R"({"public_key":"PK_-key","sdp":""})"},
        {"POST", "/v1/assist/S-1/webrtc/native-offer",
         R"({"public_key":"PK_-key","sdp":"v=0\r\nm=video 9"})"},
        {"GET", "/v1/assist/S-1/webrtc/native-answer?public_key=PK_-key", ""},
    };
    const auto requests = server.requests();
    // The counts have to match before `expected[i]` is indexed; an extra request, such as a retry,
    // fails here as well.
    ASSERT_EQ(requests.size(), std::size(expected));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(expected[i].target);
        const auto& r = requests[i];
        EXPECT_EQ(r.method, expected[i].method);
        EXPECT_EQ(r.target, expected[i].target);
        EXPECT_EQ(r.body, expected[i].body);
        const bool post = r.method == "POST";
        EXPECT_EQ(r.header("Content-Type"), post ? "application/json" : "");
        // libcurl can add "Expect: 100-continue" to a POST on its own, so its absence has to be
        // checked like that of cookies and credentials.
        for (const char* absent : {"Cookie", "Authorization", "Expect"}) {
            EXPECT_FALSE(r.has_header(absent)) << absent;
        }
    }
}

TEST_F(SupportServerTest, StatusCodesMapToEachEndpointsMessage) {
    for (const Endpoint& e : endpoints()) {
        for (int status : {400, 403, 404, 410, 500, 503}) {
            SCOPED_TRACE(std::string(e.path) + " " + std::to_string(status));
            // The body is a valid record for every endpoint, so a failure can come from the status
            // alone. An endpoint that ignored the status would report success.
            server.on(e.method, e.path, {status, R"({"code":"c","state":"s","sdp":"x"})"});
            const auto result = e.call();
            if (status == 404 && e.nothing_yet_on_404) {
                EXPECT_EQ(result, std::nullopt);
            } else {
                EXPECT_EQ(result, e.failed);
            }
        }
    }
    // error_of() hides the value, so the loop cannot tell an empty offer from a real one; this
    // shows that a 404 leaves the optional empty.
    server.on("GET", "/v1/assist/S-1/webrtc/offer", {404, ""});
    EXPECT_FALSE(api.offer(peer)->has_value());
}

TEST_F(SupportServerTest, InvalidRepliesGiveTheInvalidMessages) {
    // A body names all three members or none, so one list serves the endpoints that read "code",
    // "state" and "sdp".
    const char* bodies[] = {"", "{}", R"({"state":null,"code":null,"sdp":null})",
                            R"({"state":1,"code":1,"sdp":1})"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        for (const char* path : {"/v1/assist/start", "/v1/assist/S-1/consent"}) {
            server.on("POST", path, {200, body});
        }
        for (const char* path : {"/v1/assist/S-1/status", "/v1/assist/S-1/webrtc/offer",
                                 "/v1/assist/S-1/webrtc/native-answer"}) {
            server.on("GET", path, {200, body});
        }
        EXPECT_EQ(api.start(base, {}).error(), Failure::invalid_response);
        EXPECT_EQ(api.status(peer).error(), Failure::invalid_response);
        EXPECT_EQ(api.consent(peer, true).error(), Failure::invalid_response);
        EXPECT_EQ(api.offer(peer).error(), Failure::invalid_offer);
        EXPECT_EQ(api.native_answer(peer).error(), Failure::invalid_native_answer);
    }
    // An empty 204 is a success whose record is missing.
    server.on("GET", "/v1/assist/S-1/status", {204, ""});
    EXPECT_EQ(api.status(peer).error(), Failure::invalid_response);
    // Bodies of the answer and native-offer endpoints are never read.
    server.on("POST", "/v1/assist/S-1/webrtc/answer", {201, "not json at all"});
    EXPECT_TRUE(api.answer(peer, "a").ok());
}

// Each failure's cause reaches the log at debug level as method and path, without the query
// that carries the public key, and without any request body (key, SDP).
TEST_F(SupportServerTest, FailuresLogTheirCauseWithoutKeyOrSdp) {
    // The checks below look for the tail of this key and for the session number in the SDP, not
    // for the full texts, so a log that cut off the front would still be caught.
    const std::string key = "PK_-Kq7zWm3T9xLr";
    const SessionPeer keyed{base, "S-1", key};
    const std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1";
    const HttpsClient refused_client;
    const std::string nobody = "https://127.0.0.1:1";  // privileged port nobody serves here
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* logged;
    };
    const Case cases[] = {
        {"start, HTTP 500",
         [&] {
             server.on("POST", "/v1/assist/start", {500, ""});
             (void)api.start(base, {"A", "B", "C", "macos", key});
         },
         "POST /v1/assist/start: HTTP 500"},
        {"status, HTTP 503",
         [&] {
             server.on("GET", "/v1/assist/S-1/status", {503, ""});
             (void)api.status(keyed);
         },
         "GET /v1/assist/S-1/status: HTTP 503"},
        {"offer, invalid record",
         [&] {
             server.on("GET", "/v1/assist/S-1/webrtc/offer", {200, R"({"sdp":1})"});
             (void)api.offer(keyed);
         },
         "GET /v1/assist/S-1/webrtc/offer: the reply holds no valid \"sdp\""},
        {"consent, invalid record",
         [&] {
             server.on("POST", "/v1/assist/S-1/consent", {200, "{}"});
             (void)api.consent(keyed, true);
         },
         "POST /v1/assist/S-1/consent: the reply holds no valid \"state\""},
        {"native offer, HTTP 400",
         [&] {
             // The server sends the SDP back as the error page, so the log must be free of the
             // reply's body as well as of the request's.
             server.on("POST", "/v1/assist/S-1/webrtc/native-offer", {400, sdp});
             (void)api.native_offer(keyed, sdp);
         },
         "POST /v1/assist/S-1/webrtc/native-offer: HTTP 400"},
        {"native answer, nothing listening",
         [&] {
             (void)SupportServer(refused_client).native_answer({nobody, "S-1", key});
         },
         "GET /v1/assist/S-1/webrtc/native-answer: "},
        {"answer, nothing listening",
         [&] {
             (void)SupportServer(refused_client).answer({nobody, "S-1", key}, sdp);
         },
         "POST /v1/assist/S-1/webrtc/answer: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Created anew before the call, so that a line left by an earlier case cannot satisfy this
        // one.
        LogCapture log;
        c.call();
        const auto line = log.find(c.logged);
        ASSERT_TRUE(line.has_value()) << log.everything();
        EXPECT_EQ(line->level, log::Level::debug);
        const std::string_view expected = c.logged;
        EXPECT_TRUE(line->message.starts_with(expected)) << line->message;
        if (expected.ends_with(": ")) {  // a transport failure: libcurl's text follows
            EXPECT_GT(line->message.size(), expected.size()) << line->message;
        }
        // The whole captured log is searched, not just the matching line. The name "public_key"
        // would give away a logged query or body even if the key were shortened.
        const std::string text = log.everything();
        EXPECT_EQ(text.find("Kq7zWm3T9xLr"), std::string::npos) << text;
        EXPECT_EQ(text.find("public_key"), std::string::npos) << text;
        EXPECT_EQ(text.find("4611731400430051336"), std::string::npos) << text;
    }
}

TEST_F(SupportServerTest, CodeAndKeyCannotChangeThePathOrQuery) {
    server.on("GET", "/v1/assist/a/b?c=d#e/status", {200, R"({"state":"s"})"});
    const SessionPeer odd{base, "a/b?c=d#e", "k&x=1 +/"};
    (void)api.status(odd);
    (void)api.native_offer(odd, "o");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Reserved characters in the code turn into %2F, %3F, %3D and %23, so "a/b?c=d#e" stays one
    // path segment. In the query the space becomes %20 and "+" becomes %2B, as a bare plus is
    // often read as a space.
    EXPECT_EQ(requests[0].target,
              "/v1/assist/a%2Fb%3Fc%3Dd%23e/status?public_key=k%26x%3D1%20%2B%2F");
    EXPECT_EQ(requests[1].target, "/v1/assist/a%2Fb%3Fc%3Dd%23e/webrtc/native-offer");
    EXPECT_EQ(requests[1].body, R"({"public_key":"k&x=1 +/","sdp":"o"})");

    // An empty code leaves an empty segment.
    server.clear_requests();
    (void)api.status({base, "", "k"});
    EXPECT_EQ(server.requests().at(0).target, "/v1/assist//status?public_key=k");
}

// Removing dot segments, as URL parsers do, would turn /v1/assist/../status into /v1/status and so
// leave the assist path. Percent-encoding normally leaves dots alone, so "." and ".." need
// handling of their own.
TEST_F(SupportServerTest, DotSegmentCodesStayUnderTheAssistPath) {
    struct Case {
        const char* code;
        const char* segment;  // as it must arrive
    };
    // Dots are encoded only where they are the whole code. In "../.." the slash becomes %2F, so
    // the segment as a whole is no dot segment and its dots stay.
    const Case cases[] = {
        {"..", "%2E%2E"}, {".", "%2E"},         {"...", "..."},  // not a dot segment
        {"a..b", "a..b"}, {"../..", "..%2F.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        server.clear_requests();
        const SessionPeer dotted{base, c.code, "k"};
        (void)api.status(dotted);
        (void)api.consent(dotted, false);
        (void)api.native_answer(dotted);
        const std::string prefix = std::string("/v1/assist/") + c.segment;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].target, prefix + "/status?public_key=k");
        EXPECT_EQ(requests[1].target, prefix + "/consent");
        EXPECT_EQ(requests[2].target, prefix + "/webrtc/native-answer?public_key=k");
    }
}

// A record body of exactly `bytes` bytes holding `member` = "v".
std::string padded_record(const char* member, std::size_t bytes) {
    std::string body = std::string(R"({")") + member + R"(":"v","pad":")";
    // For "state" the text so far is 20 bytes, and 2 are kept for the closing quote and brace:
    // 65536 - 20 - 2 = 65514 letters. `bytes` must cover that fixed part, or the unsigned
    // subtraction wraps to a huge count.
    body.append(bytes - body.size() - 2, 'x');
    return body + R"("})";
}

TEST_F(SupportServerTest, RepliesUpToTheirBoundAreRead) {
    // Records are bounded at 65536 bytes and replies that carry an SDP at 1048576; a body of
    // exactly that size is still read.
    const std::size_t record_bound = 64 * 1024;
    const std::size_t sdp_bound = 1024 * 1024;
    server.on("GET", "/v1/assist/S-1/status", {200, padded_record("state", record_bound)});
    server.on("GET", "/v1/assist/S-1/webrtc/offer", {200, padded_record("sdp", sdp_bound)});
    EXPECT_EQ(api.status(peer)->state, "v");
    EXPECT_EQ(**api.offer(peer), "v");

    // One byte more and the reply counts as invalid, not as a failed request, since the status was
    // 200. The value sits in the first bytes, but an overlong body is refused whole.
    server.on("GET", "/v1/assist/S-1/status", {200, padded_record("state", record_bound + 1)});
    server.on("GET", "/v1/assist/S-1/webrtc/offer", {200, padded_record("sdp", sdp_bound + 1)});
    EXPECT_EQ(api.status(peer).error(), Failure::invalid_response);
    EXPECT_EQ(api.offer(peer).error(), Failure::invalid_offer);
}

// A hostile server answers with a body far larger than any reply, declared or endless: each
// exchange ends while the body arrives, long before the server could send it all.
TEST_F(SupportServerTest, HugeAndEndlessRepliesEndTheExchange) {
    // 256 MiB; the check below allows an eighth of it, 32 MiB, which is far above both reply
    // bounds and far below the full body.
    constexpr std::uint64_t huge = 256ull * 1024 * 1024;
    for (const bool endless : {false, true}) {
        // Bodies that are never read (answer, native offer) end the exchange all the same.
        for (const Endpoint& e : endpoints()) {
            SCOPED_TRACE(std::string(e.path) + (endless ? " endless" : " huge"));
            Reply reply{200, {}};
            reply.filler_bytes = endless ? 0 : huge;
            reply.endless = endless;
            server.on(e.method, e.path, reply);
            const std::uint64_t sent_before = server.filler_bytes_sent();
            // A body that is never read does not turn the success into a failure.
            EXPECT_EQ(e.call(), e.reads_body ? std::optional<Failure>(e.invalid) : std::nullopt);
            // What the kernel's socket buffers took in before the client hung up, at most.
            EXPECT_LT(server.filler_bytes_sent() - sent_before, huge / 8);
        }
    }
}

// The status is read before any body bound applies: a long error page reads as its status, a
// long 404 as "nothing yet", and a long body that is never read leaves the success alone.
TEST_F(SupportServerTest, TheStatusDecidesBeforeTheBodyBound) {
    using enum Failure;
    constexpr std::uint64_t over_sdp_bound = 1024 * 1024 + 1;
    // These calls are reduced to text rather than to an optional Failure, so that an empty answer
    // and a received one can be told apart.
    const auto native_answer = [this]() -> std::string {
        auto r = api.native_answer(peer);
        if (!r) return failure_name(r.error());
        return r->has_value() ? "an answer" : "no answer yet";
    };
    const auto answer = [this]() -> std::string {
        auto r = api.answer(peer, "a");
        return r ? "sent" : failure_name(r.error());
    };
    const auto native_offer = [this]() -> std::string {
        auto r = api.native_offer(peer, "o");
        return r ? "sent" : failure_name(r.error());
    };
    const auto status = [this]() -> std::string {
        auto r = api.status(peer);
        return r ? "state " + r->state : failure_name(r.error());
    };
    struct Case {
        const char* method;
        const char* path;
        int status;
        std::uint64_t filler_bytes;  // 0: endless
        std::function<std::string()> call;
        std::string expected;
    };
    // 100 * 1024 bytes exceed the 65536 allowed for a status record. Were the bound applied first,
    // the 502 would give invalid_response in place of status_failed, and the long 404
    // invalid_native_answer in place of "no answer yet".
    const Case cases[] = {
        {"GET", "/v1/assist/S-1/status", 502, 100 * 1024, status, failure_name(status_failed)},
        {"GET", "/v1/assist/S-1/status", 503, 0, status, failure_name(status_failed)},
        {"GET", "/v1/assist/S-1/webrtc/native-answer", 404, over_sdp_bound, native_answer,
         "no answer yet"},
        {"GET", "/v1/assist/S-1/webrtc/native-answer", 404, 0, native_answer, "no answer yet"},
        {"POST", "/v1/assist/S-1/webrtc/answer", 200, over_sdp_bound, answer, "sent"},
        {"POST", "/v1/assist/S-1/webrtc/native-offer", 201, 0, native_offer, "sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status) + " " +
                     (c.filler_bytes ? std::to_string(c.filler_bytes) + " bytes" : "endless"));
        Reply reply{c.status, {}};
        reply.filler_bytes = c.filler_bytes;
        reply.endless = c.filler_bytes == 0;
        server.on(c.method, c.path, reply);
        EXPECT_EQ(c.call(), c.expected);
    }
}

TEST(SupportServerSecurity, UntrustedOrMisnamedCertificatesSendNothing) {
    DevCa trusted;
    DevCa stranger("Someone Else's CA");
    // The first case breaks only the issuer, the others only the name, so each check is shown to
    // work by itself. A name in the certificate does not cover the address, nor the other way
    // round, though both reach the same server.
    struct Case {
        const char* why;
        dev::Certificate cert;
        const char* host;  // as the URL names the server
    };
    // libcurl answers "localhost" itself, so no name is looked up anywhere.
    const Case cases[] = {
        {"issued by an untrusted CA", stranger.issue({"localhost"}, {"127.0.0.1"}), "127.0.0.1"},
        {"issued for another host", trusted.issue({"other.example"}, {"10.9.9.9"}), "127.0.0.1"},
        {"issued for the address, reached by name", trusted.issue({}, {"127.0.0.1"}), "localhost"},
        {"issued for the name, reached by address", trusted.issue({"localhost"}, {}), "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        HttpsServer server(c.cert);
        // Both endpoints would answer with success, so a client that skipped a certificate check
        // would return values and leave requests behind.
        server.on("POST", "/v1/assist/start", {200, R"({"code":"S"})"});
        server.on("POST", "/v1/assist/S/webrtc/native-offer", {200, ""});
        const HttpsClient client(trusted.cert_pem());
        const SupportServer api(client);
        const std::string base =
            std::string("https://") + c.host + ":" + std::to_string(server.port());
        EXPECT_EQ(api.start(base, {"A", "B", "C", "macos", "K"}).error(), Failure::start_failed);
        // The peer is made by hand, as start() gave no code, so that a call that carries an SDP is
        // tried too.
        EXPECT_EQ(api.native_offer({base, "S", "K"}, "secret sdp").error(),
                  Failure::native_offer_failed);
        EXPECT_TRUE(server.requests().empty());
    }
}

// Accepts TCP connections and never says a word.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and bind() picks a free one, which getsockname() reads back.
        // accept() is never called: after listen() the kernel completes connections by itself, up
        // to the backlog.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 8) != 0) {
            throw std::runtime_error("silent listener");
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { close(); }
    int port() const { return port_; }
    // Connections still waiting in the backlog are reset.
    void close() {
        // Resetting fd_ makes a second call do nothing: the destructor also runs after an early
        // close() and must not close a descriptor number that has been given out again since.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Bounds a test can wait out; the product's own are 4 s to connect and 10 s in all. Each test
// makes only the bound under test short, so that the exchange can end by no other.
constexpr std::chrono::milliseconds short_bound{300};
// Twice the hang guard below, so in the handshake test a call that only this bound would end is
// reported as hanging first.
constexpr std::chrono::milliseconds long_bound{120'000};
// Room for a whole TLS handshake and request (loading the system's trusted roots included) on
// a loaded machine under a sanitizer, so that the request surely arrives before the bound ends.
constexpr std::chrono::milliseconds handshake_room{3000};
// A call still running after this is taken to hang (it only guards against that).
constexpr std::chrono::seconds hang_guard{60};

TEST(SupportServerBounds, TheConnectBoundCoversATlsHandshakeThatNeverComes) {
    // The kernel completes the TCP handshake from the backlog; the TLS handshake never comes.
    SilentListener silent;
    // The last two arguments are the connect bound and the total bound. With 300 ms and 120 s, a
    // call that returns within the 60 s guard was ended by the connect bound.
    const HttpsClient client({}, {}, short_bound, long_bound);
    const SupportServer api(client);
    const std::string base = "https://127.0.0.1:" + std::to_string(silent.port());
    // The call runs on its own thread so that this one can time it. It uses `api` and `base` by
    // reference, so it has to finish before they go out of scope.
    auto call = std::async(std::launch::async, [&] { return api.start(base, {}); });
    if (call.wait_for(hang_guard) != std::future_status::ready) {
        silent.close();  // ends the call, so that the test fails rather than hangs
        call.wait();
        FAIL() << "the connect bound did not end the TLS handshake";
    }
    const auto started = call.get();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), Failure::start_failed);
}

TEST(SupportServerBounds, TheTotalBoundEndsAReplyThatNeverComes) {
    // TLS completes and the request arrives; the reply would come only after the hang guard,
    // and a call that the total bound did not end would receive it.
    DevCa ca;
    HttpsServer server(ca.issue({}, {"127.0.0.1"}));
    // The third field delays the reply by 60 s. Even without a working bound the call ends when
    // the reply comes, so it needs no thread of its own.
    server.on("GET", "/v1/assist/S/status", {200, R"({"state":"late"})", hang_guard});
    // The connect bound is 120 s and the total 3 s, so just the total can end the call before the
    // reply is sent.
    const HttpsClient client(ca.cert_pem(), {}, long_bound, handshake_room);
    const auto status = SupportServer(client).status({server.base_url(), "S", "K"});
    ASSERT_FALSE(status.ok()) << "the late reply arrived: the total bound did not end the call";
    EXPECT_EQ(status.error(), Failure::status_failed);
    // The recorded request proves that the handshake and the sending were done, so the time ran
    // out while waiting for the reply.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(SupportServerBounds, NothingListeningIsATransportFailure) {
    const HttpsClient client({}, {}, short_bound, short_bound);
    // Privileged port 1, which nobody serves here; "localhost" is answered by libcurl itself.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const std::string base = std::string("https://") + host + ":1";
        // A transport failure gives the same Failure as an HTTP error status on that endpoint, so
        // a caller cannot tell the two apart by the value.
        EXPECT_EQ(SupportServer(client).status({base, "S", "K"}).error(), Failure::status_failed);
        EXPECT_EQ(SupportServer(client).start(base, {}).error(), Failure::start_failed);
    }
}

}  // namespace
}  // namespace tellura::protocol
