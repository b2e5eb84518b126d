/*
 * Drives the session registry directly through its calls and checks the HTTP status and JSON body
 * of each reply, with no server in between. The device's calls carry its public key, while the
 * technician console's calls name a session by code alone. Most tests share a fixture that has one
 * registered session and a clock moved by hand, so expiry is tested without waiting. A session
 * goes from waiting to a consent request and then to a decision, and an offer is accepted only
 * after consent is granted. The last tests cover the ICE server list, with and without servers
 * configured.
 */
#include "dev_server/assist_registry.h"

#include <chrono>

#include <gtest/gtest.h>

namespace tellura::dev {
namespace {

using namespace std::chrono_literals;

// The bad-input cases spell this value out inside raw JSON, and the session limit test numbers its
// further keys from KEY-2, so a change here must be carried over to both.
const std::string key = "KEY-1";

// Only the public key varies; the code and device id stay the same. Two bodies with different keys
// therefore show that the key decides whether a start replaces a session or adds one.
std::string start_body(const std::string& public_key = key) {
    return nlohmann::json{{"code", "ABCD-EF23"},
                          {"device_id", "d-1"},
                          {"name", "Ada"},
                          {"platform", "macos"},
                          {"public_key", public_key}}
        .dump();
}

// Uses the fixture's key throughout; cases that need a wrong key or malformed JSON write their
// body by hand.
std::string consent(bool allow) {
    return nlohmann::json{{"allow", allow}, {"public_key", key}}.dump();
}

class RegistryTest : public ::testing::Test {
protected:
    // The code is taken from the reply and not from the body sent, because the registry may hand
    // out a different one, as a second registration shows. A failed assertion here keeps the test
    // body from running without a session.
    void SetUp() override {
        HttpReply r = registry.start(start_body());
        ASSERT_EQ(r.status, 200);
        code = r.body.at("code");
    }
    // This is a device request, so reading the state also restarts the session's ten minutes; keep
    // that in mind when calling it between clock moves.
    std::string state() { return registry.status(code, key).body.at("state"); }

    // Declared before the registry so that it is initialised first. The lambda reads it afresh at
    // each call, so adding to it takes effect on the registry's next look at the time.
    std::chrono::steady_clock::time_point now;  // the registry's clock; tests move it on
    AssistRegistry registry{{}, [this] { return now; }};
    std::string code;
};

TEST_F(RegistryTest, ConsentFlow) {
    EXPECT_EQ(state(), "waiting_for_technician");
    // Consent given before a technician has asked is not stored: the reply still says waiting.
    EXPECT_EQ(registry.consent(code, consent(true)).body.at("state"), "waiting_for_technician");
    registry.request_connection(code);
    EXPECT_EQ(state(), "consent_requested");
    EXPECT_EQ(registry.consent(code, consent(false)).body.at("state"), "declined");
    // After a refusal a new request is needed before consent can be granted.
    registry.request_connection(code);
    EXPECT_EQ(registry.consent(code, consent(true)).body.at("state"), "consent_granted");
    // Granting twice is harmless and leaves the state as it was.
    EXPECT_EQ(registry.consent(code, consent(true)).body.at("state"), "consent_granted");
    // The customer stops sharing: the consent is withdrawn, and the technician may ask again.
    EXPECT_EQ(registry.consent(code, consent(false)).body.at("state"), "declined");
    registry.request_connection(code);
    EXPECT_EQ(state(), "consent_requested");
}

TEST_F(RegistryTest, StreamOfferAndAnswerAreRelayed) {
    const std::string offer = nlohmann::json{{"public_key", key}, {"sdp", "offer-1"}}.dump();
    EXPECT_EQ(registry.native_offer(code, offer).status, 409);  // no consent yet
    registry.request_connection(code);
    registry.consent(code, consent(true));
    // Consent alone publishes nothing: until the device has sent an offer, both sides get 404.
    EXPECT_EQ(registry.native_answer(code, key).status, 404);
    EXPECT_EQ(registry.stream_offer(code).status, 404);
    ASSERT_EQ(registry.native_offer(code, offer).status, 200);

    const HttpReply published = registry.stream_offer(code);
    ASSERT_EQ(published.status, 200);
    EXPECT_EQ(published.body.at("sdp"), "offer-1");
    const std::uint64_t serial = published.body.at("serial");
    const std::string answer = nlohmann::json{{"sdp", "answer-1"}, {"serial", serial}}.dump();

    // A newer offer makes an answer to the older one stale.
    ASSERT_EQ(registry.native_offer(code, offer).status, 200);
    // The answer carries the first offer's serial, which the second offer has replaced even though
    // its SDP text is the same.
    EXPECT_EQ(registry.stream_answer(code, answer).status, 409);
    const std::uint64_t newer = registry.stream_offer(code).body.at("serial");
    ASSERT_EQ(
        registry.stream_answer(code, nlohmann::json{{"sdp", "answer-2"}, {"serial", newer}}.dump())
            .status,
        200);
    EXPECT_EQ(registry.native_answer(code, key).body.at("sdp"), "answer-2");
}

TEST_F(RegistryTest, RefusesBadInput) {
    struct Case {
        const char* why;
        HttpReply reply;
        int status;
    };
    // All the calls run here, in the order listed and against the same session, before the loop
    // checks any status. A case that changed the session would therefore affect those after it.
    const Case cases[] = {
        {"status, wrong key", registry.status(code, "OTHER"), 403},
        {"status, unknown code", registry.status("NOPE", key), 404},
        {"consent, wrong key", registry.consent(code, R"({"allow":true,"public_key":"x"})"), 403},
        {"consent, not JSON", registry.consent(code, "{allow"), 400},
        {"consent, allow as text",
         registry.consent(code, R"({"allow":"yes","public_key":"KEY-1"})"), 400},
        {"start, missing member", registry.start(R"({"code":"A","name":"n"})"), 400},
        {"start, repeated member",
         registry.start(
             R"({"code":"A","code":"B","device_id":"d","name":"n","platform":"p","public_key":"k"})"),
         400},
        {"start, array", registry.start("[]"), 400},
        {"answer, wrong key", registry.answer(code, R"({"public_key":"x","sdp":""})"), 403},
        {"native offer, unknown code",
         registry.native_offer("NOPE", R"({"public_key":"KEY-1","sdp":""})"), 404},
        {"native answer, wrong key", registry.native_answer(code, ""), 403},
        {"request, unknown code", registry.request_connection("NOPE"), 404},
        {"stream answer, bad serial", registry.stream_answer(code, R"({"sdp":"a","serial":-1})"),
         400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.reply.status, c.status);
    }
    // None of the refused calls may have moved the session on.
    EXPECT_EQ(state(), "waiting_for_technician");
}

TEST_F(RegistryTest, ReRegistrationReplacesTheDevicesSession) {
    const std::string again = registry.start(start_body()).body.at("code");
    EXPECT_NE(again, code);
    EXPECT_EQ(registry.status(code, key).status, 404);
    EXPECT_EQ(registry.sessions().size(), 1u);
    // Same device id but another key: this counts as a second device, so the first session stays.
    registry.start(start_body("KEY-2"));
    EXPECT_EQ(registry.sessions().size(), 2u);
}

TEST_F(RegistryTest, SessionIsForgottenAfterTenMinutesWithoutARequestFromItsDevice) {
    // Each request of the device starts the ten minutes again.
    for (int i = 0; i < 3; ++i) {
        // Three rounds add up to 29 min 57 s, well past the limit counted from registration, so
        // the session survives only if each status call renews it.
        now += 10min - 1s;
        ASSERT_EQ(registry.status(code, key).status, 200) << "round " << i;
    }
    // The console's calls do not count: a device that stopped calling is forgotten even while a
    // technician watches it.
    now += 9min;
    EXPECT_EQ(registry.request_connection(code).status, 200);
    EXPECT_EQ(registry.sessions().size(), 1u);
    now += 1min;
    // Exactly ten minutes after the last status call the session is already gone, so the limit
    // itself counts as expired. The request made at nine minutes did not extend it.
    EXPECT_EQ(registry.sessions().size(), 0u);
    EXPECT_EQ(registry.status(code, key).status, 404);
    EXPECT_EQ(registry.request_connection(code).status, 404);
    EXPECT_EQ(registry.stream_offer(code).status, 404);
    // The device can register again.
    EXPECT_EQ(registry.start(start_body()).status, 200);
}

TEST_F(RegistryTest, NumberOfSessionsIsBounded) {
    // Starts at 2 because the fixture's session is the first; 63 more make 64.
    for (int i = 2; i <= 64; ++i) {
        ASSERT_EQ(registry.start(start_body("KEY-" + std::to_string(i))).status, 200) << i;
    }
    ASSERT_EQ(registry.sessions().size(), 64u);
    const HttpReply refused = registry.start(start_body("KEY-65"));
    EXPECT_EQ(refused.status, 503);
    // The text contains both the session limit and the idle time in seconds, so changing either
    // one changes this string.
    EXPECT_EQ(refused.body.at("error"),
              "the server holds 64 sessions already; one is freed when its device has made no "
              "request for 600 s");
    EXPECT_EQ(registry.sessions().size(), 64u);

    // A device that is registered already may register again: it replaces its own session.
    EXPECT_EQ(registry.start(start_body("KEY-64")).status, 200);
    EXPECT_EQ(registry.sessions().size(), 64u);

    // Once the others have been silent for ten minutes, only the device that kept calling stays
    // and new ones are taken again.
    now += 5min;
    // Renews only the fixture's session. Five minutes later it has been silent for five minutes
    // and the other 63 for ten, so they go and KEY-65 brings the total to two.
    ASSERT_EQ(registry.status(code, key).status, 200);
    now += 5min;
    EXPECT_EQ(registry.start(start_body("KEY-65")).status, 200);
    EXPECT_EQ(registry.sessions().size(), 2u);
    EXPECT_EQ(state(), "waiting_for_technician");
}

// Both ends of a session get the same STUN and TURN list, with TURN credentials for that
// session's code; without servers configured, the device's replies are as they always were.
TEST(RegistryIceServers, StatusConsentAndConsoleCarryTheSessionsList) {
    // A fixed wall clock makes the credentials reproducible. The username starts with a time one
    // hour later: 1765996400 + 3600 = 1766000000.
    const auto wall = std::chrono::system_clock::time_point(1765996400s);
    IceServers ice(
        {{"stun:100.70.9.9:3478"}, {"turn:100.70.9.9:3478?transport=udp"}, "north-wind-7"},
        [wall] { return wall; });
    AssistRegistry registry({}, std::chrono::steady_clock::now, std::move(ice));
    const std::string code = registry.start(start_body()).body.at("code");
    const std::string other = registry.start(start_body("KEY-2")).body.at("code");
    // The first object was moved into the registry, so an equal one, built from the same servers,
    // secret and time, works out the expected list.
    const IceServers same(
        {{"stun:100.70.9.9:3478"}, {"turn:100.70.9.9:3478?transport=udp"}, "north-wind-7"},
        [wall] { return wall; });
    const nlohmann::json expected = same.for_session(code);
    ASSERT_EQ(expected[1].at("username"), "1766000000:" + code);

    const HttpReply status = registry.status(code, key);
    EXPECT_EQ(status.body.at("state"), "waiting_for_technician");
    EXPECT_EQ(status.body.at("ice_servers"), expected);
    registry.request_connection(code);
    const HttpReply consented = registry.consent(code, consent(true));
    EXPECT_EQ(consented.body.at("state"), "consent_granted");
    EXPECT_EQ(consented.body.at("ice_servers"), expected);
    EXPECT_EQ(registry.ice_servers(code).body, (nlohmann::json{{"ice_servers", expected}}));
    // Another session's credentials name its own code.
    EXPECT_EQ(registry.ice_servers(other).body.at("ice_servers")[1].at("username"),
              "1766000000:" + other);

    // Refusals stay refusals, with nothing in them.
    for (const HttpReply& refused :
         {registry.status(code, "OTHER"), registry.consent("NOPE-NOPE", consent(true)),
          registry.ice_servers("NOPE-NOPE")}) {
        EXPECT_GE(refused.status, 400);
        EXPECT_FALSE(refused.body.contains("ice_servers")) << refused.body;
    }
}

TEST_F(RegistryTest, WithoutIceServersRepliesHaveNoList) {
    // Compares the whole body, so an empty ice_servers member in the device's reply would fail
    // too.
    EXPECT_EQ(registry.status(code, key).body,
              (nlohmann::json{{"state", "waiting_for_technician"}}));
    registry.request_connection(code);
    EXPECT_EQ(registry.consent(code, consent(true)).body,
              (nlohmann::json{{"state", "consent_granted"}}));
    // The console still gets a list to hand to its peer connection: an empty one.
    const HttpReply console = registry.ice_servers(code);
    EXPECT_EQ(console.status, 200);
    EXPECT_EQ(console.body, (nlohmann::json{{"ice_servers", nlohmann::json::array()}}));
}

}  // namespace
}  // namespace tellura::dev
