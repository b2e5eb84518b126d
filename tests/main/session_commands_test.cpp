#include <atomic>
#include <cstdlib>
#include <future>
#include <filesystem>

#include <gtest/gtest.h>

#include "main/command_worker.h"
#include "main/dispatcher.h"
#include "main/messages.h"
#include "managed_identity.h"
#include "protocol/support_server.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace tellura {
namespace {

namespace msg = protocol::messages;
using testing::HttpsServer;
using testing::Reply;
using testing::TempDir;
using dev::DevCa;

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class SessionCommandsTest : public ::testing::Test {
protected:
    SessionCommandsTest() { server.on("POST", "/v1/assist/start", {200, R"({"code":"S-1"})"}); }

    CommandResult call(std::string_view name, std::string_view args = "{}") {
        auto parsed = json::parse(args);
        EXPECT_TRUE(parsed.ok());
        return dispatcher.dispatch(name, *parsed, context);
    }
    CommandResult start(const std::string& server_text = "", const std::string& name = "Ada") {
        return call("start_session", nlohmann::json{{"name", name}, {"server", server_text}}.dump());
    }
    std::filesystem::path identity_file() const {
        return home.path() / "Library/Application Support/Orvane/Tellura/remote-identity.json";
    }

    DevCa ca;
    HttpsServer server{ca.issue({"localhost"}, {"127.0.0.1"})};
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    AppState state;
    Settings settings{server.base_url(), ca.cert_pem()};
    CommandContext context{state, settings};
    Dispatcher dispatcher{all_commands()};
};

TEST_F(SessionCommandsTest, StartRegistersTheStoredIdentityAndReportsWaiting) {
    auto r = start("", "  Ada  ");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->dump(), R"({"code":"S-1","state":"waiting_for_technician"})");

    auto identity = orvane::ManagedIdentity::load_or_create(identity_file());
    ASSERT_TRUE(identity.ok());
    const std::string key = identity->identity.public_key_base64url();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/assist/start");
    EXPECT_EQ(requests[0].body, R"({"code":")" + identity->remote_id + R"(","device_id":")" +
                                    identity->device_id +
                                    R"(","name":"  Ada  ","platform":"macos","public_key":")" +
                                    key + R"("})");

    // The session is stored: later commands use its code and key.
    server.on("GET", "/v1/assist/S-1/status", {200, R"({"state":"consent_requested","code":"Z"})"});
    auto status = call("session_status");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->dump(), R"({"code":"S-1","state":"consent_requested"})");
    EXPECT_EQ(server.requests().back().target, "/v1/assist/S-1/status?public_key=" + key);
}

// The page polls every 2 s whatever the server does; the customer's click must not wait behind
// the polls that pile up while a slow server answers one.
TEST_F(SessionCommandsTest, TheCustomersClickReachesTheServerRightAfterTheExchangeInFlight) {
    ASSERT_TRUE(start().ok());
    server.on("GET", "/v1/assist/S-1/status",
              {200, R"({"state":"consent_requested"})", std::chrono::seconds(8)});
    server.on("POST", "/v1/assist/S-1/consent", {200, R"({"state":"consent_granted"})"});
    server.clear_requests();
    std::promise<void> poll_in_flight;
    std::atomic<bool> first{true};
    server.observe([&](const testing::RecordedRequest& r) {
        if (r.method == "GET" && first.exchange(false)) poll_in_flight.set_value();
    });

    CommandWorker worker(dispatcher, context);
    const auto ignore = [](CommandResult) {};
    worker.submit("session_status", json::Value(), ignore);
    poll_in_flight.get_future().wait();
    for (int i = 0; i < 3; ++i) worker.submit("session_status", json::Value(), ignore);
    std::promise<CommandResult> consent;
    worker.submit("answer_consent", *json::parse(R"({"allow":true})"),
                  [&consent](CommandResult r) { consent.set_value(std::move(r)); });
    const CommandResult answered = consent.get_future().get();
    server.on("GET", "/v1/assist/S-1/status", {200, R"({"state":"consent_granted"})"});
    worker.close();
    server.observe(nullptr);

    ASSERT_TRUE(answered.ok()) << answered.error();
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");  // the one exchange in flight at the click
    EXPECT_EQ(requests[1].target, "/v1/assist/S-1/consent");
}

TEST_F(SessionCommandsTest, BlankNameBecomesCustomerDevice) {
    for (const char* name : {"", "   ", "\t\n"}) {
        server.clear_requests();
        ASSERT_TRUE(start("", name).ok());
        EXPECT_NE(server.requests().at(0).body.find(R"("name":"Customer device")"),
                  std::string::npos);
    }
}

TEST_F(SessionCommandsTest, EveryCommandNeedsASessionFirst) {
    const std::pair<const char*, const char*> calls[] = {
        {"session_status", "{}"},
        {"answer_consent", R"({"allow":true})"},
        {"stop_native_stream", "{}"},
        {"session_offer", "{}"},
        {"submit_session_answer", R"({"sdp":""})"},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        auto r = call(name, args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), messages::start_first);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SessionCommandsTest, ConsentOfferAndAnswerUseTheSession) {
    ASSERT_TRUE(start().ok());
    server.on("POST", "/v1/assist/S-1/consent", {200, R"({"state":"consent_granted"})"});
    server.on("POST", "/v1/assist/S-1/webrtc/answer", {200, ""});

    auto consent = call("answer_consent", R"({"allow":true})");
    ASSERT_TRUE(consent.ok());
    EXPECT_EQ(consent->dump(), R"({"code":"S-1","state":"consent_granted"})");

    auto none = call("session_offer");  // the server has no offer: 404
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->is_null());
    server.on("GET", "/v1/assist/S-1/webrtc/offer", {200, R"({"sdp":"v=0\r\n"})"});
    auto offer = call("session_offer");
    ASSERT_TRUE(offer.ok());
    EXPECT_EQ(*offer, "v=0\r\n");
    server.on("GET", "/v1/assist/S-1/webrtc/offer", {200, R"({"sdp":null})"});
    EXPECT_EQ(call("session_offer").error(), msg::invalid_offer);

    auto answered = call("submit_session_answer", R"({"sdp":""})");
    ASSERT_TRUE(answered.ok());
    EXPECT_TRUE(answered->is_null());
    EXPECT_NE(server.requests().back().body.find(R"("sdp":"")"), std::string::npos);

    server.on("POST", "/v1/assist/S-1/webrtc/answer", {404, ""});
    EXPECT_EQ(call("submit_session_answer", R"({"sdp":"a"})").error(), msg::answer_failed);
}

TEST_F(SessionCommandsTest, SecondStartMovesLaterCallsToTheNewServerAndCode) {
    ASSERT_TRUE(start().ok());
    HttpsServer second(ca.issue({"localhost"}, {"127.0.0.1"}));
    second.on("POST", "/v1/assist/start", {200, R"({"code":"T-2"})"});
    second.on("GET", "/v1/assist/T-2/status", {200, R"({"state":"declined"})"});
    ASSERT_TRUE(start(second.base_url() + "//").ok());
    server.clear_requests();

    auto status = call("session_status");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->dump(), R"({"code":"T-2","state":"declined"})");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(second.requests().back().method, "GET");
}

TEST_F(SessionCommandsTest, FailedStartKeepsThePreviousSession) {
    ASSERT_TRUE(start().ok());
    server.on("POST", "/v1/assist/start", {500, R"({"code":"NEW"})"});
    EXPECT_EQ(start().error(), msg::start_failed);
    server.on("POST", "/v1/assist/start", {200, R"({"code":7})"});
    EXPECT_EQ(start().error(), msg::invalid_response);
    server.on("GET", "/v1/assist/S-1/status", {200, R"({"state":"w"})"});
    EXPECT_EQ(call("session_status")->at("code"), "S-1");
}

TEST_F(SessionCommandsTest, StartChecksRunInOrder) {
    // A bad server text is reported before HOME is read or the identity touched.
    {
        ScopedEnv no_home("HOME", nullptr);
        EXPECT_EQ(start("http://127.0.0.1").error(), msg::https_required);
        EXPECT_EQ(start().error(), "Tellura could not locate its application-data folder.");
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Library"));
    EXPECT_TRUE(server.requests().empty());

    std::filesystem::create_directories(identity_file().parent_path());
    testing::write_text(identity_file(), "{\"device_id\":1}");
    EXPECT_EQ(start().error(), "Tellura could not securely create its device identity.");
    EXPECT_EQ(testing::read_text(identity_file()), "{\"device_id\":1}");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SessionCommandsTest, StatusAndConsentFailuresKeepTheirMessages) {
    ASSERT_TRUE(start().ok());
    server.on("GET", "/v1/assist/S-1/status", {404, ""});
    server.on("POST", "/v1/assist/S-1/consent", {404, ""});
    EXPECT_EQ(call("session_status").error(), msg::status_failed);
    EXPECT_EQ(call("answer_consent", R"({"allow":false})").error(), msg::consent_failed);
    server.on("GET", "/v1/assist/S-1/status", {204, ""});
    EXPECT_EQ(call("session_status").error(), msg::invalid_response);
}

TEST_F(SessionCommandsTest, ArgumentErrorsSendNothing) {
    EXPECT_FALSE(call("start_session", R"({"name":"x"})").ok());
    EXPECT_FALSE(call("start_session", R"({"name":1,"server":""})").ok());
    ASSERT_TRUE(start().ok());
    server.clear_requests();
    EXPECT_FALSE(call("answer_consent", "{}").ok());
    EXPECT_FALSE(call("answer_consent", R"({"allow":"yes"})").ok());
    EXPECT_FALSE(call("submit_session_answer", R"({"sdp":null})").ok());
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tellura
