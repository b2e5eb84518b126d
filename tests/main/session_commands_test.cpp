/*
 * Runs the session commands through the real dispatcher against a local HTTPS server, with a
 * temporary home folder. A start loads or creates the device identity, registers it and stores the
 * session; later commands take their server, code and key from that stored session. The tests
 * check what the server received, the exact JSON or error handed back, and which files changed. A
 * derived fixture also captures the log, to show that causes are recorded at debug level while
 * keys, SDP texts and credentials are not. The last part follows the ICE servers that replies
 * leave in the session.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>
#include <sodium.h>

#include "identity/managed_identity.h"
#include "main/command_worker.h"
#include "main/dispatcher.h"
#include "main/errors.h"
#include "platform/desktop.h"
#include "protocol/support_server.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tellura {
namespace {

using dev::DevCa;
using testing::HttpsServer;
using testing::LogCapture;
using testing::Reply;
using testing::TempDir;

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
public:
    // A null value removes the variable instead of setting it to an empty text. The old value is
    // copied into a string first, because the pointer from getenv may stop being valid once the
    // environment changes.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // An empty old_ means the variable did not exist before, which is different from existing with
    // an empty value, so it is removed again.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // The pointer is kept, not the text, so the name must outlive the object. The tests pass
    // string literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Members are built in the order they are declared and the later ones use the earlier: the server
// needs the CA, the environment needs the folder, the settings need the server's address, the
// context needs state, settings and desktop. Destruction runs backwards, so HOME is restored
// before the temporary folder object goes. Keep this order when adding members.
class SessionCommandsTest : public ::testing::Test {
protected:
    SessionCommandsTest() { server.on("POST", "/v1/assist/start", {200, R"({"code":"S-1"})"}); }

    // Dispatches on the calling thread and returns the finished result. The arguments are given as
    // JSON text, so a test can also pass members that are missing or of the wrong type.
    CommandResult call(std::string_view name, std::string_view args = "{}") {
        auto parsed = json::parse(args);
        EXPECT_TRUE(parsed.ok());
        return dispatcher.dispatch(name, *parsed, context);
    }
    // An empty server text selects the server from the settings, which is the fixture's own.
    // Building the arguments with nlohmann::json escapes names such as "\t\n" correctly.
    CommandResult start(const std::string& server_text = "", const std::string& name = "Ada") {
        return call("start_session",
                    nlohmann::json{{"name", name}, {"server", server_text}}.dump());
    }
    // Where the identity lies while XDG_DATA_HOME is unset and HOME is the temporary folder.
    std::filesystem::path identity_file() const {
        return home.path() / ".local/share/Orvane/Tellura/remote-identity.json";
    }
    // The earlier place, from which a start moves the file to identity_file() if there is none
    // there yet.
    std::filesystem::path legacy_identity_file() const {
        return home.path() / "Library/Application Support/Orvane/Tellura/remote-identity.json";
    }

    DevCa ca;
    HttpsServer server{ca.issue({"localhost"}, {"127.0.0.1"})};
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    // Removes a value inherited from the environment of the test run, so the data folder follows
    // from HOME.
    ScopedEnv xdg_env{"XDG_DATA_HOME", nullptr};
    AppState state;
    Settings settings{server.base_url(), ca.cert_pem()};
    const std::unique_ptr<platform::Desktop> desktop = platform::make_desktop();
    CommandContext context{state, settings, *desktop};
    Dispatcher dispatcher{all_commands()};
};

TEST_F(SessionCommandsTest, StartRegistersTheStoredIdentityAndReportsWaiting) {
    auto r = start("", "  Ada  ");
    ASSERT_TRUE(r.ok()) << r.error();
    // The server's reply holds just a code; the waiting state is added by the client.
    EXPECT_EQ(r->dump(), R"({"code":"S-1","state":"waiting_for_technician"})");

    // Loads the file the start has just written. If the start had not stored its identity, this
    // call would create a different one and the comparison with the request body would fail.
    auto identity = orvane::ManagedIdentity::load_or_create(identity_file());
    ASSERT_TRUE(identity.ok());
    const std::string key = identity->identity.public_key_base64url();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/assist/start");
    // The body is compared as a whole, so an added or renamed member fails here. The name keeps
    // its outer spaces, and "code" in this request is the device's remote id, not the session code
    // that comes back.
    EXPECT_EQ(requests[0].body,
              R"({"code":")" + identity->remote_id + R"(","device_id":")" + identity->device_id +
                  R"(","name":"  Ada  ","platform":"linux","public_key":")" + key + R"("})");

    // The session is stored: later commands use its code and key.
    server.on("GET", "/v1/assist/S-1/status", {200, R"({"state":"consent_requested","code":"Z"})"});
    auto status = call("session_status");
    ASSERT_TRUE(status.ok());
    // The "Z" in the reply is ignored: the code reported is the one stored at the start.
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
    // Several polls can reach the observer, but a promise may be set once and a second set_value
    // would throw. The exchange lets the first GET through alone, and the atomic makes that hold
    // across threads.
    std::atomic<bool> first{true};
    server.observe([&](const testing::RecordedRequest& r) {
        if (r.method == "GET" && first.exchange(false)) poll_in_flight.set_value();
    });

    CommandWorker worker(dispatcher, context);
    const auto ignore = [](CommandResult) {};
    worker.submit("session_status", json::Value(), ignore);
    // Waits until the server has seen the first poll. From here on one exchange is in flight, and
    // the three polls below have to queue behind it.
    poll_in_flight.get_future().wait();
    for (int i = 0; i < 3; ++i) worker.submit("session_status", json::Value(), ignore);
    std::promise<CommandResult> consent;
    worker.submit("answer_consent", *json::parse(R"({"allow":true})"),
                  [&consent](CommandResult r) { consent.set_value(std::move(r)); });
    // Blocks until the consent has its reply, which comes after the slow poll has been answered.
    const CommandResult answered = consent.get_future().get();
    // Replaces the slow reply, so a poll that still runs while the worker closes does not wait
    // eight seconds.
    server.on("GET", "/v1/assist/S-1/status", {200, R"({"state":"consent_granted"})"});
    worker.close();
    // The observer refers to local variables of this test while the server belongs to the fixture
    // and lives longer, so it is removed before they go.
    server.observe(nullptr);

    ASSERT_TRUE(answered.ok()) << answered.error();
    const auto requests = server.requests();
    // The record starts at the clear above. The consent in second place means it passed the three
    // polls queued before it.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");  // the one exchange in flight at the click
    EXPECT_EQ(requests[1].target, "/v1/assist/S-1/consent");
}

TEST_F(SessionCommandsTest, BlankNameBecomesCustomerDevice) {
    for (const char* name : {"", "   ", "\t\n"}) {
        // Clears the previous round's request, so at(0) is the one sent for this name.
        server.clear_requests();
        ASSERT_TRUE(start("", name).ok());
        EXPECT_NE(server.requests().at(0).body.find(R"("name":"Customer device")"),
                  std::string::npos);
    }
}

TEST_F(SessionCommandsTest, EveryCommandNeedsASessionFirst) {
    // The arguments are complete for each command, so the missing session is what makes the call
    // fail, and it does so before a request is sent.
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
        EXPECT_EQ(r.error(), (CommandError{ErrorCode::start_first, "Start Tellura Assist first."}));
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

    // No offer yet is a normal state while the page polls, so a 404 becomes null and not an error.
    // A 200 whose "sdp" is null is different: that reply is broken and gives invalid_offer.
    auto none = call("session_offer");  // the server has no offer: 404
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->is_null());
    server.on("GET", "/v1/assist/S-1/webrtc/offer", {200, R"({"sdp":"v=0\r\n"})"});
    auto offer = call("session_offer");
    ASSERT_TRUE(offer.ok());
    EXPECT_EQ(*offer, "v=0\r\n");
    server.on("GET", "/v1/assist/S-1/webrtc/offer", {200, R"({"sdp":null})"});
    EXPECT_EQ(call("session_offer").error(),
              (CommandError{ErrorCode::invalid_offer,
                            "The support service returned an invalid session offer."}));

    // An empty SDP is a valid string argument and is passed on unchanged; its content is left to
    // the server.
    auto answered = call("submit_session_answer", R"({"sdp":""})");
    ASSERT_TRUE(answered.ok());
    EXPECT_TRUE(answered->is_null());
    EXPECT_NE(server.requests().back().body.find(R"("sdp":"")"), std::string::npos);

    // Unlike for the offer, a 404 here is an error: the answer did not arrive.
    server.on("POST", "/v1/assist/S-1/webrtc/answer", {404, ""});
    EXPECT_EQ(
        call("submit_session_answer", R"({"sdp":"a"})").error(),
        (CommandError{ErrorCode::answer_not_sent, "Could not send the secure session answer."}));
}

TEST_F(SessionCommandsTest, SecondStartMovesLaterCallsToTheNewServerAndCode) {
    ASSERT_TRUE(start().ok());
    // Issued by the same CA as the first server, whose certificate is in the settings, so the
    // client accepts both. The two slashes added to its address below must not end up in the
    // request paths.
    HttpsServer second(ca.issue({"localhost"}, {"127.0.0.1"}));
    second.on("POST", "/v1/assist/start", {200, R"({"code":"T-2"})"});
    second.on("GET", "/v1/assist/T-2/status", {200, R"({"state":"declined"})"});
    ASSERT_TRUE(start(second.base_url() + "//").ok());
    // Drops the first start's request, so the empty list below proves that the status call went to
    // the second server alone.
    server.clear_requests();

    auto status = call("session_status");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->dump(), R"({"code":"T-2","state":"declined"})");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(second.requests().back().method, "GET");
}

TEST_F(SessionCommandsTest, FailedStartKeepsThePreviousSession) {
    ASSERT_TRUE(start().ok());
    // The body holds a usable code, but the 500 decides: "NEW" must not be stored. The second
    // attempt succeeds as HTTP and fails on a code that is a number.
    server.on("POST", "/v1/assist/start", {500, R"({"code":"NEW"})"});
    EXPECT_EQ(start().error(),
              (CommandError{ErrorCode::support_unreachable,
                            "Could not reach Orvane Tellura. Check your internet connection."}));
    server.on("POST", "/v1/assist/start", {200, R"({"code":7})"});
    EXPECT_EQ(start().error(), (CommandError{ErrorCode::invalid_response,
                                             "The support service returned an invalid response."}));
    // Only the path with the first code gets this reply, so a session replaced by a failed start
    // would show up here.
    server.on("GET", "/v1/assist/S-1/status", {200, R"({"state":"w"})"});
    EXPECT_EQ(call("session_status")->at("code"), "S-1");
}

TEST_F(SessionCommandsTest, StartChecksRunInOrder) {
    // A bad server text is reported before HOME is read or the identity touched.
    for (const char* bad_home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        SCOPED_TRACE(bad_home ? bad_home : "unset");
        // Hides the fixture's HOME for one round and puts it back at the end of the loop body.
        // Unset, empty and relative values are all refused as a data folder.
        ScopedEnv no_home("HOME", bad_home);
        EXPECT_EQ(start("http://127.0.0.1").error(),
                  (CommandError{ErrorCode::https_required,
                                "Tellura Assist requires a secure HTTPS support server."}));
        // The server text is acceptable this time, so the start gets as far as the folder check
        // and reports that instead.
        EXPECT_EQ(start().error(),
                  (CommandError{ErrorCode::data_folder_missing,
                                "Tellura could not locate its application-data folder."}));
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".local"));
    EXPECT_TRUE(server.requests().empty());

    std::filesystem::create_directories(identity_file().parent_path());
    // Valid JSON with a device_id of the wrong type. The start must report it and leave the file
    // as it is, since writing a new identity over it would give the device another id.
    testing::write_text(identity_file(), "{\"device_id\":1}");
    EXPECT_EQ(start().error(),
              (CommandError{ErrorCode::identity_failed,
                            "Tellura could not securely create its device identity."}));
    EXPECT_EQ(testing::read_text(identity_file()), "{\"device_id\":1}");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SessionCommandsTest, StartKeepsTheIdentityInAnAbsoluteXdgDataHome) {
    const auto data = home.path() / "data";
    // Set on top of the fixture's unset value. The identity then goes below this folder, and the
    // default .local folder is not created at all.
    ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
    ASSERT_TRUE(start().ok());
    auto identity =
        orvane::ManagedIdentity::load_or_create(data / "Orvane/Tellura/remote-identity.json");
    ASSERT_TRUE(identity.ok());
    EXPECT_NE(server.requests().at(0).body.find(identity->identity.public_key_base64url()),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".local"));
}

// A file that cannot be moved leaves both places alone and the customer sees the identity text.
TEST_F(SessionCommandsTest, AnEarlierIdentityThatCannotMoveStopsTheStart) {
    std::filesystem::create_directories(legacy_identity_file().parent_path());
    testing::write_text(legacy_identity_file(), "earlier identity");
    // A plain file at .local means the folders for the new place cannot be created, so the move
    // has no target. The start then stops without creating a new identity, and no request is sent.
    testing::write_text(home.path() / ".local", "a file where a folder should be");
    EXPECT_EQ(start().error(),
              (CommandError{ErrorCode::identity_failed,
                            "Tellura could not securely create its device identity."}));
    EXPECT_EQ(testing::read_text(legacy_identity_file()), "earlier identity");
    EXPECT_EQ(testing::read_text(home.path() / ".local"), "a file where a folder should be");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SessionCommandsTest, StatusAndConsentFailuresKeepTheirMessages) {
    ASSERT_TRUE(start().ok());
    // The same HTTP status gives a different sentence for each command, so the page can tell a
    // lost session from a request that has gone.
    server.on("GET", "/v1/assist/S-1/status", {404, ""});
    server.on("POST", "/v1/assist/S-1/consent", {404, ""});
    EXPECT_EQ(call("session_status").error(),
              (CommandError{ErrorCode::session_unavailable,
                            "The support session is no longer available."}));
    EXPECT_EQ(call("answer_consent", R"({"allow":false})").error(),
              (CommandError{ErrorCode::request_unavailable,
                            "The support request is no longer available."}));
    // 204 counts as success, so the call gets past the status check and fails because an empty
    // body has no state.
    server.on("GET", "/v1/assist/S-1/status", {204, ""});
    EXPECT_EQ(call("session_status").error(),
              (CommandError{ErrorCode::invalid_response,
                            "The support service returned an invalid response."}));
}

TEST_F(SessionCommandsTest, ArgumentErrorsSendNothing) {
    EXPECT_FALSE(call("start_session", R"({"name":"x"})").ok());
    EXPECT_FALSE(call("start_session", R"({"name":1,"server":""})").ok());
    ASSERT_TRUE(start().ok());
    // Removes the start's own request, so the final check covers the three calls below. Each has a
    // session by now, which leaves the arguments as the reason for the failure.
    server.clear_requests();
    EXPECT_FALSE(call("answer_consent", "{}").ok());
    EXPECT_FALSE(call("answer_consent", R"({"allow":"yes"})").ok());
    EXPECT_FALSE(call("submit_session_answer", R"({"sdp":null})").ok());
    EXPECT_TRUE(server.requests().empty());
}

// A device key as the identity file holds it (seed) and as the server sees it (public key).
constexpr const char* stored_seed = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
// The public half of the seed above. Tests that store the seed expect this text in the request and
// search the log for both.
constexpr const char* stored_public_key = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";

// The texts a key may take in a log: base64url, standard base64 (padded or not), hex.
std::vector<std::string> key_forms(const std::string& base64url) {
    // libsodium has to be initialised before its other functions are used. Repeated calls are
    // allowed: they return 1, and a negative result is the failure.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    unsigned char raw[32];
    std::size_t length = 0;
    // Decoding to raw bytes checks the input and gives one source for the other forms. The length
    // is tested as well, because a shorter text can decode without an error.
    if (sodium_base642bin(raw, sizeof raw, base64url.data(), base64url.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        length != sizeof raw) {
        throw std::runtime_error("not a 32-byte base64url key: " + base64url);
    }
    std::vector<std::string> forms{base64url};
    // Both variants add padding, so 32 bytes give 44 characters with one "=" at the end. The
    // unpadded standard form needs no entry of its own: its 12-character pieces all occur in the
    // padded one.
    for (const int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_URLSAFE}) {
        // The length macro counts the terminating zero, 45 for 32 bytes, so the text is cut at
        // that zero afterwards. Left in, it would be part of the last piece searched for, which
        // could then never match.
        std::string text(sodium_base64_ENCODED_LEN(sizeof raw, variant), '\0');
        sodium_bin2base64(text.data(), text.size(), raw, sizeof raw, variant);
        text.resize(text.find('\0'));
        forms.push_back(text);
    }
    std::string hex(sizeof raw * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), raw, sizeof raw);
    hex.pop_back();
    forms.push_back(hex);
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    forms.push_back(hex);
    return forms;
}

// Every line the session commands log, debug included (as with G_MESSAGES_DEBUG=Tellura).
class SessionLogTest : public SessionCommandsTest {
protected:
    // Fails when any logged field, of any domain, holds 12 characters in a row of any form of
    // the key (a cut or partial key counts).
    void expect_never_logged(const std::string& base64url_key, const char* what) {
        const std::string text = log.everything();
        for (const std::string& form : key_forms(base64url_key)) {
            // A window of 12 characters moves over the form one step at a time: a key of 43
            // characters gives 32 pieces. A form shorter than 12 would be skipped without a
            // failure.
            for (std::size_t at = 0; at + 12 <= form.size(); ++at) {
                const std::string piece = form.substr(at, 12);
                ASSERT_EQ(text.find(piece), std::string::npos)
                    << what << " (" << form << ") in the log:\n"
                    << text;
            }
        }
    }
    // Looks for the needle in the captured lines and requires debug level of the line found.
    // ASSERT leaves this helper but not the calling test, which goes on with its next step.
    void expect_logged_at_debug(const std::string& needle) {
        const auto line = log.find(needle);
        ASSERT_TRUE(line.has_value()) << "no line with \"" << needle << "\" in:\n"
                                      << log.everything();
        EXPECT_EQ(line->level, tellura::log::Level::debug) << line->message;
    }
    void store_identity(const std::string& seed) { store_identity(seed, identity_file()); }
    void store_identity(const std::string& seed, const std::filesystem::path& file) {
        std::filesystem::create_directories(file.parent_path());
        // The seed is inserted as it is, without a check, so a test can also store a key that is
        // malformed.
        testing::write_text(file, R"({"device_id":"0b9c3f4e-7a1d-4c2e-9f00-123456789abc",)"
                                  R"("remote_id":"ABCD-EF23","signing_key":")" +
                                      seed + R"("})");
    }

    // Declared before the log, so debug output is enabled by the time the capture begins.
    ScopedEnv debug_env{"G_MESSAGES_DEBUG", "Tellura"};
    LogCapture log;
};

TEST_F(SessionLogTest, TheSessionsStepsAndFailuresLogNeitherKeyNorSdp) {
    store_identity(stored_seed);
    // Each SDP carries its own long number. Searching for the number alone finds the text in the
    // log even if its line breaks were escaped or it was cut into lines.
    const std::string offer_sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n";
    const std::string answer_sdp = "v=0\r\no=- 7712093485520193847 2 IN IP4 127.0.0.1\r\n";
    ASSERT_TRUE(start().ok());
    expect_logged_at_debug("session S-1 started");

    server.on("GET", "/v1/assist/S-1/status", {200, R"({"state":"consent_requested"})"});
    ASSERT_TRUE(call("session_status").ok());
    // The customer sees one general sentence, while the HTTP status appears in the debug line. The
    // same split holds for the wrong "state" type and the refused consent below.
    server.on("GET", "/v1/assist/S-1/status", {500, ""});
    EXPECT_EQ(call("session_status").error(),
              (CommandError{ErrorCode::session_unavailable,
                            "The support session is no longer available."}));
    expect_logged_at_debug("GET /v1/assist/S-1/status: HTTP 500");
    server.on("GET", "/v1/assist/S-1/status", {200, R"({"state":7})"});
    EXPECT_EQ(call("session_status").error(),
              (CommandError{ErrorCode::invalid_response,
                            "The support service returned an invalid response."}));
    expect_logged_at_debug(R"(GET /v1/assist/S-1/status: the reply holds no valid "state")");

    server.on("POST", "/v1/assist/S-1/consent", {403, ""});
    EXPECT_EQ(call("answer_consent", R"({"allow":true})").error(),
              (CommandError{ErrorCode::request_unavailable,
                            "The support request is no longer available."}));
    expect_logged_at_debug("POST /v1/assist/S-1/consent: HTTP 403");
    server.on("POST", "/v1/assist/S-1/consent", {200, R"({"state":"consent_granted"})"});
    ASSERT_TRUE(call("answer_consent", R"({"allow":true})").ok());
    expect_logged_at_debug("session S-1: consent given, state consent_granted");

    server.on("GET", "/v1/assist/S-1/webrtc/offer",
              {200, nlohmann::json{{"sdp", offer_sdp}}.dump()});
    ASSERT_EQ(*call("session_offer"), offer_sdp);
    server.on("POST", "/v1/assist/S-1/webrtc/answer", {200, ""});
    ASSERT_TRUE(call("submit_session_answer", nlohmann::json{{"sdp", answer_sdp}}.dump()).ok());
    expect_logged_at_debug("session S-1: answer sent");

    // Checked at the end, because the log has collected all the steps by then, the failed ones
    // included.
    expect_never_logged(stored_seed, "the identity's seed");
    expect_never_logged(stored_public_key, "the public key");
    const std::string text = log.everything();
    for (const char* sdp_part : {"4611731400430051336", "7712093485520193847"}) {
        EXPECT_EQ(text.find(sdp_part), std::string::npos) << "an SDP in the log:\n" << text;
    }
    // The status request carries the key in its query, so even the parameter's name must be
    // absent: the logged address ends at the path.
    EXPECT_EQ(text.find("public_key"), std::string::npos) << text;
}

// An installed client keeps its Tellura ID: the earlier file becomes the new one, byte for byte.
TEST_F(SessionLogTest, StartMovesTheEarlierIdentityFileOnce) {
    store_identity(stored_seed, legacy_identity_file());
    const std::string stored = testing::read_text(legacy_identity_file());
    std::filesystem::permissions(legacy_identity_file(), std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write);
    ASSERT_TRUE(start().ok());
    // The request shows the stored remote id and public key, so the moved record was used and not
    // a fresh one.
    EXPECT_NE(server.requests().at(0).body.find(R"("code":"ABCD-EF23")"), std::string::npos);
    EXPECT_NE(server.requests().at(0).body.find(stored_public_key), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(legacy_identity_file()));
    EXPECT_EQ(testing::read_text(identity_file()), stored);
    expect_logged_at_debug("identity store: moved " + legacy_identity_file().string());

    // Later starts find the new file only; a file that reappears at the old place stays there.
    store_identity("_other-seed_", legacy_identity_file());
    // The file now at the old place holds text that is no valid key. Had this start read it, it
    // could not have sent the stored public key again. The requests were not cleared, so this
    // start's request is at(1).
    ASSERT_TRUE(start().ok());
    EXPECT_NE(server.requests().at(1).body.find(stored_public_key), std::string::npos);
    EXPECT_EQ(testing::read_text(identity_file()), stored);
    EXPECT_TRUE(std::filesystem::exists(legacy_identity_file()));
}

TEST_F(SessionLogTest, ACreatedIdentityAndAnUnreachableServerLogNoKey) {
    // The identity is created by this start; the server behind it is then gone, so the next
    // status request (its URL carries the key) fails in transport.
    std::string base;
    {
        HttpsServer short_lived(ca.issue({"localhost"}, {"127.0.0.1"}));
        short_lived.on("POST", "/v1/assist/start", {200, R"({"code":"T-2"})"});
        base = short_lived.base_url();
        ASSERT_TRUE(start(base).ok());
    }
    // The stored session still points at the server that went away with the block above. A
    // transport failure gives the customer the same sentence as an HTTP error.
    EXPECT_EQ(call("session_status").error(),
              (CommandError{ErrorCode::session_unavailable,
                            "The support session is no longer available."}));
    const auto failure = log.find("GET /v1/assist/T-2/status: ");
    ASSERT_TRUE(failure.has_value()) << log.everything();
    // A message longer than its prefix shows that a cause follows the colon.
    EXPECT_GT(failure->message.size(), std::string("GET /v1/assist/T-2/status: ").size())
        << "libcurl's text is missing";

    // Reads back the identity which the start created, to learn the generated keys that the log
    // must not hold.
    auto identity = orvane::ManagedIdentity::load_or_create(identity_file());
    ASSERT_TRUE(identity.ok());
    expect_never_logged(std::string(identity->identity.private_key_base64url().view()),
                        "the created identity's seed");
    expect_never_logged(identity->identity.public_key_base64url(), "the created public key");
}

TEST_F(SessionLogTest, AnUnusableIdentityFileLogsItsCauseButNotItsKey) {
    const std::string seed = stored_seed;
    struct Case {
        const char* what;
        // Puts the unusable file in place. It runs inside the loop and not while the table is
        // built, because each round first removes what the one before left behind.
        std::function<void()> prepare;
        const char* cause;
    };
    const Case cases[] = {
        {"the file is a folder", [&] { std::filesystem::create_directories(identity_file()); },
         ": file access: "},
        {"a member of the wrong type",
         [&] {
             std::filesystem::create_directories(identity_file().parent_path());
             testing::write_text(identity_file(),
                                 R"({"device_id":1,"signing_key":")" + seed + R"("})");
         },
         ": invalid record: member device_id is"},
        {"a record cut after the key",
         [&] {
             std::filesystem::create_directories(identity_file().parent_path());
             testing::write_text(identity_file(),
                                 R"({"device_id":"d","signing_key":")" + seed + R"(")");
         },
         ": invalid record: "},
        {"a key one character short", [&] { store_identity(seed.substr(0, seed.size() - 1)); },
         ": invalid key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case leaves a folder where the file belongs, and writing the next case's file
        // would fail on it.
        std::filesystem::remove_all(home.path() / ".local");
        c.prepare();
        EXPECT_EQ(start().error(),
                  (CommandError{ErrorCode::identity_failed,
                                "Tellura could not securely create its device identity."}));
        expect_logged_at_debug("identity store " + identity_file().string() + c.cause);
        // Two of the cases hold the complete seed beside the error, so a cause that quoted the
        // file's content would be caught here.
        expect_never_logged(seed, "the seed in the identity file");
        expect_never_logged(stored_public_key, "the public key");
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tellura

namespace tellura {
namespace {

// Copies the list out while the slot is held by with(), so the caller can examine it afterwards
// without the session. No session and a session without servers both give an empty list.
std::vector<IceServer> kept_servers(AppState& state) {
    std::vector<IceServer> out;
    EXPECT_EQ(state.session.with([&](const std::optional<Session>& s) {
        if (s) out = s->ice_servers;
    }),
              SlotAccess::done);
    return out;
}

// Each status or consent reply's servers are kept for the session: a valid list replaces them,
// a reply without a list leaves none, a bad list changes nothing and never fails the command.
TEST_F(SessionCommandsTest, TheSessionKeepsTheLatestValidIceServers) {
    ASSERT_TRUE(start().ok());
    LogCapture log;
    const std::string credential = "c2JuzuP7NVMwHWBvofVgNZj=";
    // Shows the two accepted shapes of "urls": a list in the first entry, a single text in the
    // second. Both are kept as a list, which the check of kept[1] relies on.
    const std::string turn = R"([{"urls":["turn:192.0.2.1?transport=udp","turns:192.0.2.1"],)"
                             R"("username":"1766000000:tech-7","credential":")" +
                             credential + R"("},{"urls":"stun:192.0.2.1"}])";
    struct Step {
        const char* method;
        std::string body;
        std::size_t servers_after;  // 2: the TURN list, 1: the STUN list, 0: none
    };
    // The first entry is well formed and the second is the number 7, so the list has to be
    // rejected as a whole. Its user name and credential differ from those already kept, so a
    // partial takeover would show.
    const std::string bad_turn =
        R"([{"urls":"turn:192.0.2.1","username":"u","credential":")" + credential + "x\"}, 7]";
    const Step steps[] = {
        {"GET", R"({"state":"consent_requested","ice_servers":)" + turn + "}", 2},
        {"GET", R"({"state":"consent_requested","ice_servers":)" + bad_turn + "}", 2},
        {"POST", R"({"state":"consent_granted","ice_servers":[{"urls":"ftp:x"}]})", 2},
        {"POST", R"({"state":"consent_granted","ice_servers":[{"urls":"stun:192.0.2.9"}]})", 1},
        {"GET", R"({"state":"consent_granted"})", 0},
        {"GET", R"({"state":"consent_granted","ice_servers":)" + turn + "}", 2},
    };
    // The steps build on each other, as all of them use the one session. The two rejected lists
    // still expect 2 because the first step's servers stay; the reply without a list brings the
    // count to 0, and the last step fills it again.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.body);
        const bool post = std::string_view(step.method) == "POST";
        server.on(step.method, post ? "/v1/assist/S-1/consent" : "/v1/assist/S-1/status",
                  {200, step.body});
        auto r = post ? call("answer_consent", R"({"allow":false})") : call("session_status");
        ASSERT_TRUE(r.ok()) << r.error();
        // The state comes back normally even when the list beside it was rejected.
        EXPECT_NE(r->dump().find("consent_"), std::string::npos);
        const auto kept = kept_servers(state);
        ASSERT_EQ(kept.size(), step.servers_after);
        if (step.servers_after == 2) {
            EXPECT_EQ(kept[0].urls.size(), 2u);
            EXPECT_EQ(kept[0].username, "1766000000:tech-7");
            EXPECT_EQ(kept[0].credential, credential);
            EXPECT_EQ(kept[1].urls, std::vector<std::string>{"stun:192.0.2.1"});
        } else if (step.servers_after == 1) {
            EXPECT_EQ(kept[0].urls, std::vector<std::string>{"stun:192.0.2.9"});
        }
    }
    // One line for each ignored list, saying why, and no credential anywhere.
    std::size_t ignored = 0;
    for (const auto& line : log.product_lines()) {
        if (line.message.find("\"ice_servers\" ignored") != std::string::npos) ++ignored;
    }
    // Two of the six replies carry a bad list: the one ending in 7 and the one with an "ftp:"
    // address. A reply with no list at all is not counted as ignored.
    EXPECT_EQ(ignored, 2u);
    EXPECT_EQ(log.everything().find(credential), std::string::npos);

    // A new session starts without servers.
    ASSERT_TRUE(start().ok());
    // The last step left two servers in the old session, so an empty list shows that the new start
    // did not carry them over.
    EXPECT_TRUE(kept_servers(state).empty());
}

}  // namespace
}  // namespace tellura
