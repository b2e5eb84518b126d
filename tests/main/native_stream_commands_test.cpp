// start_native_stream and native_session_answer with the real publisher, capture loop and
// encoder, a scripted capture service and a real HTTPS server. Runs in a private network
// namespace because the publisher gathers candidates.
#include "main/native_stream_commands.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "fakes/fake_input.h"
#include "main/command_worker.h"
#include "main/dispatcher.h"
#include "main/errors.h"
#include "native_stream/native_stream.h"
#include "native_stream/webrtc_publisher.h"
#include "platform/desktop.h"
#include "protocol/support_server.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "json/strict_json.h"

namespace tellura {
namespace {

using testing::HttpsServer;
using testing::Reply;

// Counts its live screenshot sources, so a test can tell that a capture thread (their owner)
// has ended.
struct SourceCount {
    // Goes up with a source's constructor and down with its destructor, while made only goes up.
    // made 1 with alive 0 thus means that a capture did begin and has ended, and made 0 that none
    // was tried. Both are atomic because the test, the server's observers and the capture thread
    // use them without a common lock.
    std::atomic<int> alive{0};
    std::atomic<int> made{0};
};

// A screen that does not change: the same grey picture for each capture, with its lifetime
// reported to the shared count.
class GreySource final : public platform::ScreenshotSource {
public:
    // The size is widened to std::size_t before the multiplication, so it is not computed in 32
    // bits. A 640 x 360 source holds 640 * 360 * 4 = 921600 bytes, each 0x80.
    GreySource(std::shared_ptr<SourceCount> count, std::uint32_t w, std::uint32_t h)
        : count_(std::move(count)), w_(w), h_(h), pixels_(std::size_t{w} * h * 4, 0x80) {
        ++count_->alive;
        ++count_->made;
    }
    ~GreySource() override { --count_->alive; }
    // Hands out a pointer into pixels_, not a copy, with a stride of w * 4 bytes and no padding.
    // The picture is valid only as long as this source lives.
    Result<BgraImage, platform::CaptureError> capture() override {
        return BgraImage{pixels_.data(), w_ * 4, w_, h_};
    }

private:
    // Shared, so that the destructor can still count down if the source outlives the other
    // holders.
    std::shared_ptr<SourceCount> count_;
    std::uint32_t w_, h_;
    std::vector<std::uint8_t> pixels_;
};

// Stands in for the desktop's capture service: the display list is whatever the test has put in
// display_list, and the sources report to the count given here.
class ScriptedCapture final : public platform::ScreenCapture {
public:
    explicit ScriptedCapture(std::shared_ptr<SourceCount> count) : count_(std::move(count)) {}
    // One display of 640 x 360 unless a test assigns another list or a failure. A change takes
    // effect at the next call of displays, since the field is read each time.
    Result<std::vector<platform::CaptureDisplay>, platform::CaptureError> display_list =
        std::vector<platform::CaptureDisplay>{{0, 0, 0, 640, 360}};

    Result<std::vector<platform::CaptureDisplay>, platform::CaptureError> displays() override {
        return display_list;
    }
    // Sources of successive streams share one count, so alive covers an old and a new stream
    // together.
    std::unique_ptr<platform::ScreenshotSource> screenshot_source(const platform::CaptureDisplay&,
                                                                  std::uint32_t w,
                                                                  std::uint32_t h) override {
        return std::make_unique<GreySource>(count_, w, h);
    }
    // The interface requires it. A caller would get a refusal, not a capture that delivers
    // nothing.
    Result<std::unique_ptr<platform::TestCapture>, platform::CaptureError> start_test_capture(
        const platform::CaptureDisplay&, std::uint32_t, std::uint32_t,
        std::shared_ptr<std::atomic<std::uint64_t>>) override {
        return fail(platform::CaptureError{platform::CaptureErrorKind::refused, "unused"});
    }

private:
    std::shared_ptr<SourceCount> count_;
};

// Joins the commands to a local HTTPS server and to fakes for the screen and the input. Commands
// that need no fake go through call and the dispatcher; start_native_stream is called directly,
// because the dispatcher's context holds the real desktop while the tests have to pass in capture
// and injector. Tests set up a session with store_session, script the server's replies and then
// look at the stored stream, its publisher and the source count.
class StreamCommandsTest : public ::testing::Test {
protected:
    // A session whose request the customer has allowed in this process, unless told otherwise.
    void store_session(bool customer_allowed = true) {
        // Assigns a whole new Session, so an earlier Allow, ICE servers or other fields do not
        // carry over. Changes to the session therefore have to come after this call.
        ASSERT_EQ(state.session.with([&](std::optional<Session>& s) {
            s = Session{server.base_url(), "S-1", "KEY"};
            s->customer_allowed = customer_allowed;
        }),
                  SlotAccess::done);
    }
    // Arguments that are not valid JSON are a mistake in the test, so they throw and fail it at
    // once and do not reach the command.
    CommandResult call(std::string_view name, std::string_view args = "{}") {
        auto parsed = json::parse(args);
        if (!parsed) throw std::runtime_error(parsed.error());
        return dispatcher.dispatch(name, *parsed, context);
    }
    // Needs a session with the customer's Allow. It leaves the offer scripted to succeed, and it
    // expects exactly one live source, so it also fails if an earlier stream's capture thread were
    // still running.
    void start_streaming() {
        server.on("POST", "/v1/assist/S-1/webrtc/native-offer", {200, ""});
        auto started = start_native_stream(state, https, {}, capture, injector);
        ASSERT_TRUE(started.ok()) << started.error();
        ASSERT_TRUE(stored_stream());
        ASSERT_EQ(sources->alive, 1);
    }
    // Copies the pointer out while the slot is held; null means that no stream is stored. The copy
    // keeps the stream alive, so a test that waits for the stream's destruction must not hold on
    // to it.
    std::shared_ptr<NativeStream> stored_stream() {
        std::shared_ptr<NativeStream> copy;
        (void)state.native_stream.with([&](RunningStream& s) { copy = s.stream; });
        return copy;
    }
    // The tests keep this pointer to ask closed() after the stream has left the slot.
    static std::shared_ptr<WebRtc> publisher_of(const std::shared_ptr<NativeStream>& s) {
        return s->publisher();
    }

    // The order of the members matters, as they are initialised from top to bottom: the server's
    // certificate is issued by ca and the client is given that authority's certificate, settings
    // needs the server's address, and context needs state, settings and desktop. Moving one above
    // what it is built from would use an object that does not exist yet.
    dev::DevCa ca;
    HttpsServer server{ca.issue({"localhost"}, {"127.0.0.1"})};
    HttpsClient https{ca.cert_pem()};
    std::shared_ptr<SourceCount> sources = std::make_shared<SourceCount>();
    ScriptedCapture capture{sources};
    std::shared_ptr<testing::FakeInputInjector> injector =
        std::make_shared<testing::FakeInputInjector>();
    AppState state;
    Settings settings{server.base_url(), ca.cert_pem()};
    const std::unique_ptr<platform::Desktop> desktop = platform::make_desktop();
    CommandContext context{state, settings, *desktop};
    Dispatcher dispatcher{all_commands()};
};

// The control channel's first message gives the display's size in whole screen pixels, which
// the pointer's fractions address, and beside it the stream's own size.
TEST(DisplayGreeting, GivesTheDisplaysSizeInWholePixelsAndTheStreamsSize) {
    // The size goes in as doubles, as a display reports it, and the greeting has to come out as
    // whole numbers whatever they are.
    struct Case {
        double width, height;
        const char* greeting;
    };
    // 1365.6 x 767.4 is rounded to 1366 x 767 for the display, while the stream gets the even
    // numbers below, 1364 x 766. 3840 x 2160 is halved to a 1920 x 1080 stream. Zero, negative and
    // NaN become 0 for the display and 2 for the stream, and 1e300 is held at 1000000000 and 1920,
    // so the text stays valid JSON with no "nan" or exponent in it.
    const Case cases[] = {
        {1920, 1080,
         R"({"type":"display","width":1920,"height":1080,"stream_width":1920,"stream_height":1080})"},
        {3840, 2160,
         R"({"type":"display","width":3840,"height":2160,"stream_width":1920,"stream_height":1080})"},
        {1365.6, 767.4,
         R"({"type":"display","width":1366,"height":767,"stream_width":1364,"stream_height":766})"},
        {0, -5, R"({"type":"display","width":0,"height":0,"stream_width":2,"stream_height":2})"},
        {std::nan(""), 1e300,
         R"({"type":"display","width":0,"height":1000000000,"stream_width":2,"stream_height":1920})"},
    };
    // The text is compared as a whole, so the order of the fields and the absence of spaces count
    // too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.greeting);
        EXPECT_EQ(display_greeting({0, 0, 0, c.width, c.height}, stream_size(c.width, c.height)),
                  c.greeting);
    }
}

// Tries four ways to a start in turn: a granted state from the server, then a consent request that
// fails, neither of which may open it, and last a consent the server accepts, after which the same
// start succeeds.
TEST_F(StreamCommandsTest, OnlyTheCustomersOwnAllowLetsAStreamStart) {
    store_session(false);
    // The server's word alone changes nothing.
    server.on("GET", "/v1/assist/S-1/status", {200, R"({"state":"consent_granted"})"});
    ASSERT_EQ(call("session_status").value()["state"], "consent_granted");
    // Counted after the status request, so the comparison below covers just what the refused start
    // would have sent.
    const std::size_t requests_before = server.requests().size();
    EXPECT_EQ(
        start_native_stream(state, https, {}, capture, injector).error(),
        (CommandError{ErrorCode::allow_first, "Allow the technician's request in Tellura first."}));
    EXPECT_EQ(server.requests().size(), requests_before);  // nothing sent
    EXPECT_EQ(sources->made, 0);                           // nothing captured
    EXPECT_FALSE(stored_stream());

    // A failed allow does not count either; a successful one does.
    server.on("POST", "/v1/assist/S-1/consent", {500, ""});
    // The server answers 500, so the customer's yes has not been recorded there and must not be
    // remembered here either.
    EXPECT_EQ(call("answer_consent", R"({"allow":true})").error(),
              (CommandError{ErrorCode::request_unavailable,
                            "The support request is no longer available."}));
    EXPECT_EQ(
        start_native_stream(state, https, {}, capture, injector).error(),
        (CommandError{ErrorCode::allow_first, "Allow the technician's request in Tellura first."}));
    server.on("POST", "/v1/assist/S-1/consent", {200, R"({"state":"consent_granted"})"});
    ASSERT_TRUE(call("answer_consent", R"({"allow":true})").ok());
    start_streaming();
}

// Runs through the states that are not a grant. Each turn stores a new session, because the one
// before has lost its Allow, and first shows that a granted state leaves the stream alone.
TEST_F(StreamCommandsTest, AStatusOtherThanGrantedStopsTheStreamAndTheAllow) {
    for (const char* withdrawn : {"waiting_for_technician", "consent_requested", "declined"}) {
        SCOPED_TRACE(withdrawn);
        store_session();
        start_streaming();
        // Taken while the stream is stored; after the withdrawal the slot is empty and the
        // publisher could no longer be reached through it.
        const auto publisher = publisher_of(stored_stream());
        server.on("GET", "/v1/assist/S-1/status", {200, R"({"state":"consent_granted"})"});
        ASSERT_TRUE(call("session_status").ok());
        EXPECT_TRUE(stored_stream());  // granted: the stream goes on

        server.on("GET", "/v1/assist/S-1/status",
                  {200, std::string(R"({"state":")") + withdrawn + R"("})"});
        ASSERT_EQ(call("session_status").value()["state"], withdrawn);
        EXPECT_FALSE(stored_stream());
        EXPECT_TRUE(publisher->closed());
        EXPECT_EQ(sources->alive, 0);  // the capture thread has been joined
        // The session itself is still there, so the refusal is allow_first and not start_first:
        // the withdrawn state has cleared the customer's Allow.
        EXPECT_EQ(start_native_stream(state, https, {}, capture, injector).error(),
                  (CommandError{ErrorCode::allow_first,
                                "Allow the technician's request in Tellura first."}));
    }
}

// Looks at the stop from the server's side: when the withdrawal arrives there, the capture must
// already have ended.
TEST_F(StreamCommandsTest, StopSharingStopsFirstThenWithdrawsTheConsent) {
    store_session();
    start_streaming();
    const auto publisher = publisher_of(stored_stream());
    // -1 stands for "no consent request seen", so the expected 0 cannot come about just because
    // the observer was not called.
    std::atomic<int> alive_when_told{-1};
    // Runs while the request is being served, before the command has its reply, which makes the
    // number a picture of that moment.
    server.observe([&](const testing::RecordedRequest& r) {
        if (r.target == "/v1/assist/S-1/consent") alive_when_told = sources->alive.load();
    });
    server.on("POST", "/v1/assist/S-1/consent", {200, R"({"state":"declined"})"});
    auto stopped = call("stop_native_stream");
    // The observer refers to a local variable, so it is taken off before later requests or the end
    // of the test.
    server.observe(nullptr);
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_EQ(stopped.value(), (nlohmann::json{{"code", "S-1"}, {"state", "declined"}}));
    EXPECT_EQ(alive_when_told, 0);
    EXPECT_TRUE(publisher->closed());
    EXPECT_FALSE(stored_stream());
    // The last request is the withdrawal, and it has to say allow: false; the reply alone would
    // not show what was sent.
    auto body = json::parse(server.requests().back().body);
    ASSERT_TRUE(body.ok());
    EXPECT_FALSE(json::find(*body, "allow").value->as_bool());
    EXPECT_EQ(
        start_native_stream(state, https, {}, capture, injector).error(),
        (CommandError{ErrorCode::allow_first, "Allow the technician's request in Tellura first."}));
}

// The 503 scripted for the first half also answers the decline in the second. Both ways of saying
// no report the server's failure to the customer, yet the stream and its capture thread are gone.
TEST_F(StreamCommandsTest, AFailedWithdrawalDoesNotUndoTheStopAndADeclineStopsToo) {
    store_session();
    start_streaming();
    server.on("POST", "/v1/assist/S-1/consent", {503, ""});
    EXPECT_EQ(call("stop_native_stream").error(),
              (CommandError{ErrorCode::request_unavailable,
                            "The support request is no longer available."}));
    EXPECT_FALSE(stored_stream());
    EXPECT_EQ(sources->alive, 0);

    // The stop has used up the first session's Allow, so the second half needs a session of its
    // own before it can stream.
    store_session();
    start_streaming();
    EXPECT_EQ(call("answer_consent", R"({"allow":false})").error(),
              (CommandError{ErrorCode::request_unavailable,
                            "The support request is no longer available."}));
    EXPECT_FALSE(stored_stream());
    EXPECT_EQ(sources->alive, 0);
}

// No session is stored here. Both commands have to give up before they send a request or create a
// screenshot source.
TEST_F(StreamCommandsTest, BothCommandsNeedASession) {
    EXPECT_EQ(start_native_stream(state, https, {}, capture, injector).error(),
              (CommandError{ErrorCode::start_first, "Start Tellura Assist first."}));
    EXPECT_EQ(native_session_answer(state, https).error(),
              (CommandError{ErrorCode::start_first, "Start Tellura Assist first."}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(sources->made, 0);
}

// An empty list and a list that cannot be read get different codes. The display is chosen before
// the offer is made, which is why the server has seen no request at the end.
TEST_F(StreamCommandsTest, DisplaySelectionFailuresComeFirst) {
    store_session();
    capture.display_list = std::vector<platform::CaptureDisplay>{};
    EXPECT_EQ(start_native_stream(state, https, {}, capture, injector).error(),
              (CommandError{ErrorCode::no_display, "No shareable display is available."}));
    capture.display_list =
        fail(platform::CaptureError{platform::CaptureErrorKind::unavailable, "no X"});
    EXPECT_EQ(start_native_stream(state, https, {}, capture, injector).error(),
              (CommandError{ErrorCode::screen_unreachable,
                            "Tellura cannot reach your screen. Open Tellura from your desktop "
                            "session, then try again."}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(stored_stream());
}

TEST_F(StreamCommandsTest, OfferIsPostedAndTheStreamStored) {
    store_session();
    // The reply's body is not JSON, and the start must succeed all the same: the status 200 is
    // what counts.
    server.on("POST", "/v1/assist/S-1/webrtc/native-offer", {200, "not read"});
    ASSERT_TRUE(start_native_stream(state, https, {}, capture, injector).ok());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/assist/S-1/webrtc/native-offer");
    auto body = json::parse(requests[0].body);
    ASSERT_TRUE(body.ok());
    // The key stored with the session goes into the body, beside the offer's SDP.
    EXPECT_EQ(json::find(*body, "public_key").value->as_string(), "KEY");
    const std::string& sdp = json::find(*body, "sdp").value->as_string();
    // In H.264's profile-level-id the last two hex digits are the level times ten: 0x16 is 22,
    // level 2.2. The value belongs to the scripted display's size, so changing that size can
    // change this text.
    EXPECT_NE(sdp.find("profile-level-id=42e016"), std::string::npos);  // 640 x 360
    EXPECT_TRUE(stored_stream());
    EXPECT_EQ(sources->alive, 1);
}

// The session's STUN and TURN servers reach the publisher before it makes the offer; the log has
// their number, never the credential.
TEST_F(StreamCommandsTest, TheSessionsIceServersGoToThePublisher) {
    store_session();
    const std::string credential = "Y3PaPLXduSmguX3uFUPyUDW=";
    // Has to come after store_session, which replaces the session, and before the start, which
    // reads the servers. There are two STUN URLs and one TURN URL: one STUN server is used, the
    // second is reported as unused, and the TURN URL is counted on its own.
    ASSERT_EQ(state.session.with([&](std::optional<Session>& s) {
        s->ice_servers = {{{"stun:192.0.2.2", "stun:192.0.2.3"}, "", ""},
                          {{"turn:192.0.2.1?transport=tcp"}, "1766000000:tech-7", credential}};
    }),
              SlotAccess::done);
    // Made before the start, since it has to be listening when the lines are written.
    testing::LogCapture log;
    start_streaming();
    EXPECT_TRUE(log.find("ICE servers: one STUN server, 1 TURN URLs"));
    EXPECT_TRUE(log.find("ICE servers: 1 STUN URLs after the first unused"));
    // Searches the whole captured log, not just the two ICE lines, so the credential must not turn
    // up in any other message either.
    EXPECT_EQ(log.everything().find(credential), std::string::npos);
}

TEST_F(StreamCommandsTest, FailedOfferPostLeavesNoCaptureThread) {
    store_session();
    server.on("POST", "/v1/assist/S-1/webrtc/native-offer", {500, ""});
    EXPECT_EQ(start_native_stream(state, https, {}, capture, injector).error(),
              (CommandError{ErrorCode::stream_not_published,
                            "Could not publish the secure native screen stream."}));
    // One source was made, so the capture was already running when the post failed; the test is
    // about ending it again and not about never having begun.
    EXPECT_EQ(sources->made, 1);
    EXPECT_EQ(sources->alive, 0);  // the capture thread owned it and has been joined
    EXPECT_FALSE(stored_stream());
}

// A new start ends the stream it replaces first, so a start that then fails leaves none.
TEST_F(StreamCommandsTest, AFailedReplacementLeavesNoStream) {
    store_session();
    server.on("POST", "/v1/assist/S-1/webrtc/native-offer", {200, ""});
    ASSERT_TRUE(start_native_stream(state, https, {}, capture, injector).ok());
    // Held on purpose until the end: with this pointer the first stream object cannot be
    // destroyed, so the closed publisher and the zero count below come from an explicit stop and
    // not from a destructor.
    const auto first = stored_stream();
    server.on("POST", "/v1/assist/S-1/webrtc/native-offer", {503, ""});
    EXPECT_EQ(start_native_stream(state, https, {}, capture, injector).error(),
              (CommandError{ErrorCode::stream_not_published,
                            "Could not publish the secure native screen stream."}));
    // Neither stream is in the slot: the first is not put back when its replacement fails.
    EXPECT_FALSE(stored_stream());
    EXPECT_TRUE(publisher_of(first)->closed());
    EXPECT_EQ(sources->alive, 0);
}

// The replaced stream's input and pictures end as the new start begins, before anything of the
// new stream exists or its offer is posted.
TEST_F(StreamCommandsTest, ReplacedStreamStopsBeforeTheNewOneStarts) {
    // Records the state of the old stream at the moment the new offer reaches the server.
    store_session();
    server.on("POST", "/v1/assist/S-1/webrtc/native-offer", {200, ""});
    ASSERT_TRUE(start_native_stream(state, https, {}, capture, injector).ok());
    // Weak, because a strong pointer here would keep the old stream alive and "gone" could not be
    // seen. The publisher is held strongly, so that it can still be asked after the stream's end.
    std::weak_ptr<NativeStream> first = stored_stream();
    std::shared_ptr<WebRtc> first_publisher = publisher_of(first.lock());

    std::mutex m;
    std::vector<std::string> seen;  // guarded by m
    // Called for each request, so the list also shows how many requests the new start sent.
    server.observe([&](const testing::RecordedRequest&) {
        std::lock_guard lock(m);
        seen.push_back(std::string(first.expired() ? "gone" : "running") + "/" +
                       (first_publisher->closed() ? "closed" : "open") + "/" +
                       std::to_string(sources->alive.load()) + " of " +
                       std::to_string(sources->made.load()));
    });
    ASSERT_TRUE(start_native_stream(state, https, {}, capture, injector).ok());
    // From here the observer no longer writes, and seen can be read without the lock.
    server.observe(nullptr);

    // Exactly one request, and at that moment the old stream was destroyed, its publisher closed,
    // and one of the two sources made so far alive: the new stream's.
    EXPECT_EQ(seen, std::vector<std::string>{"gone/closed/1 of 2"});
    EXPECT_TRUE(first.expired());
    ASSERT_TRUE(stored_stream());
    // first_publisher still owns the old object, so its address cannot have been given to the new
    // publisher and the comparison means what it says.
    EXPECT_NE(publisher_of(stored_stream()), first_publisher);
}

// The customer's stop ends the stream while a status poll is still waiting for the server: it
// does not queue behind the exchange in flight. The withdrawal at the server follows the poll.
// A status poll held at the server until the test lets it go (at the latest when it ends).
class HeldPoll {
public:
    // The observer runs before the reply goes out, so waiting in it keeps the client's exchange
    // open.
    explicit HeldPoll(testing::HttpsServer& server) : server_(server) {
        server.on("GET", "/v1/assist/S-1/status", {200, R"({"state":"consent_granted"})"});
        server.observe([this](const testing::RecordedRequest& r) {
            // Compares the beginning of the target only, because a query may follow the path.
            // Other requests pass through without waiting.
            if (r.target.rfind("/v1/assist/S-1/status", 0) != 0) return;
            // A promise can be set just once; a second status request during the life of one
            // HeldPoll would throw here. Tests send a single poll for each object.
            arrived_.set_value();
            may_go_.wait();
        });
    }
    // The observer holds this object's address, so a copy would leave it pointing at the original.
    HeldPoll(const HeldPoll&) = delete;
    HeldPoll& operator=(const HeldPoll&) = delete;
    // Lets a waiting poll go before the observer is taken off, so a test that leaves early through
    // an ASSERT does not keep the server's handler blocked.
    ~HeldPoll() {
        let_go();
        server_.observe(nullptr);
    }

    // May be called once for each object: get_future throws when it is asked a second time.
    void wait_until_arrived() { arrived_.get_future().wait(); }
    // A second call does nothing, so the destructor can call it after the test has. The flag has
    // no lock, so the calls have to come from one thread.
    void let_go() {
        if (!std::exchange(let_go_, true)) go_.set_value();
    }

private:
    testing::HttpsServer& server_;
    std::promise<void> arrived_;
    std::promise<void> go_;
    // Has to stay below go_, from which it is initialised. It becomes ready when let_go sets go_.
    std::shared_future<void> may_go_ = go_.get_future().share();
    bool let_go_ = false;
};

// Waits (bounded only so that a failure does not hang) for a debug log line.
class LogLineWait {
public:
    // Listening begins here, so the object has to be made before the command whose line it waits
    // for. The message has to match in full, not in part.
    explicit LogLineWait(std::string message) : message_(std::move(message)) {
        log_.observe([this](const testing::LogLine& line) {
            if (line.message != message_) return;
            {
                // The flag is changed under the lock that wait holds while it tests it; otherwise
                // the notification could fall between the test and the sleep and be lost.
                std::lock_guard lock(m_);
                seen_ = true;
            }
            changed_.notify_all();
        });
    }
    // Returns true at once if the line has already come, since the predicate is tested before
    // sleeping; false means that 30 seconds went by without it.
    bool wait() {
        std::unique_lock lock(m_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_; });
    }

private:
    const std::string message_;
    std::mutex m_;
    std::condition_variable changed_;
    bool seen_ = false;  // guarded by m_
    // Last, so that it ends first: its end waits for an observer call under way, which still
    // uses the members above.
    testing::LogCapture log_;
};

// The poll hangs at the server for as long as the test likes, so whatever is seen before let_go
// has happened without its answer.
TEST_F(StreamCommandsTest, StopThroughTheWorkerDoesNotWaitForTheExchangeInFlight) {
    store_session();
    start_streaming();
    const auto publisher = publisher_of(stored_stream());

    HeldPoll held(server);
    server.on("POST", "/v1/assist/S-1/consent", {200, R"({"state":"declined"})"});
    // Waits for a log line, because the stop's own result cannot serve as the signal: it comes
    // only after the withdrawal, which follows the held poll.
    LogLineWait stopped("native stream stopped");

    // Declared before the worker, whose callbacks write to these two promises: locals end in
    // reverse order, so the promises outlast it.
    std::promise<CommandResult> polled;
    std::promise<CommandResult> stop_done;
    CommandWorker worker(dispatcher, context);
    worker.submit("session_status", json::Value(),
                  [&](CommandResult r) { polled.set_value(std::move(r)); });
    // Without this the stop could run before the poll is under way, and the test would pass
    // without showing anything.
    held.wait_until_arrived();
    worker.submit("stop_native_stream", json::Value(),
                  [&](CommandResult r) { stop_done.set_value(std::move(r)); });
    ASSERT_TRUE(stopped.wait()) << "the stop waited for the exchange in flight";
    EXPECT_TRUE(publisher->closed());
    EXPECT_EQ(sources->alive, 0);
    EXPECT_FALSE(stored_stream());
    auto poll = polled.get_future();
    // A wait of zero seconds just asks: timeout means that the poll is still unanswered although
    // the stream has already ended.
    EXPECT_EQ(poll.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // No new stream starts on the old Allow meanwhile.
    EXPECT_EQ(
        start_native_stream(state, https, {}, capture, injector).error(),
        (CommandError{ErrorCode::allow_first, "Allow the technician's request in Tellura first."}));

    // Now the poll gets its consent_granted and succeeds. The stop then goes on to its withdrawal
    // and returns the declined state, so the late grant does not decide the outcome.
    held.let_go();
    ASSERT_TRUE(poll.get().ok());
    const CommandResult result = stop_done.get_future().get();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), (nlohmann::json{{"code", "S-1"}, {"state", "declined"}}));
}

// The customer's pause and resume take effect while an exchange is in flight, too.
TEST_F(StreamCommandsTest, PauseThroughTheWorkerDoesNotWaitForTheExchangeInFlight) {
    store_session();
    start_streaming();
    HeldPoll held(server);
    CommandWorker worker(dispatcher, context);
    std::promise<CommandResult> polled;
    worker.submit("session_status", json::Value(),
                  [&](CommandResult r) { polled.set_value(std::move(r)); });
    held.wait_until_arrived();
    for (const bool pause : {true, false}) {
        // A new wait for each turn, made before the command is submitted, as each looks for a
        // different line.
        LogLineWait changed(pause ? "remote control paused by the customer"
                                  : "remote control resumed by the customer");
        // The result is ignored: the log line tells when the change has happened and
        // control_status below tells what it was.
        worker.submit(pause ? "pause_control" : "resume_control", json::Value(),
                      [](CommandResult) {});
        ASSERT_TRUE(changed.wait())
            << "the " << (pause ? "pause" : "resume") << " waited for the exchange in flight";
        // Called on the test's own thread while the poll is still held, so reading the state does
        // not wait for the exchange either. After the resume it is "none", since no technician has
        // opened the channel.
        EXPECT_EQ(call("control_status").value()["state"], pause ? "paused" : "none");
    }
    held.let_go();
    EXPECT_TRUE(polled.get_future().get().ok());
}

// Pause and resume act on the running stream's input; the pause outlives a replaced stream and
// ends with stop sharing. Without a stream both fail, and the state is "none".
TEST_F(StreamCommandsTest, PauseHoldsForReplacedStreamsAndEndsWithStopSharing) {
    // Asks through the dispatcher anew at each use, so it gives the state as the page would see it
    // at that point.
    const auto status = [&] { return call("control_status").value()["state"]; };
    EXPECT_EQ(status(), "none");
    EXPECT_EQ(call("pause_control").error(),
              (CommandError{ErrorCode::native_stream_not_running,
                            "Native screen stream is not running."}));
    EXPECT_EQ(call("resume_control").error(),
              (CommandError{ErrorCode::native_stream_not_running,
                            "Native screen stream is not running."}));

    store_session();
    start_streaming();
    EXPECT_EQ(status(), "none");  // no technician has opened the channel
    // Success has no content: the command's value is JSON null.
    ASSERT_TRUE(call("pause_control").value().is_null());
    EXPECT_EQ(status(), "paused");
    server.on("POST", "/v1/assist/S-1/webrtc/native-offer", {200, ""});
    // Replaces the stream without a stop in between. The pause has to hold for the new stream, or
    // the technician would regain control through a mere restart.
    ASSERT_TRUE(start_native_stream(state, https, {}, capture, injector).ok());
    EXPECT_EQ(status(), "paused");
    ASSERT_TRUE(call("resume_control").value().is_null());
    EXPECT_EQ(status(), "none");
    // Paused again so that the stop below has a pause to end; after the resume it would have
    // nothing to clear.
    ASSERT_TRUE(call("pause_control").ok());

    server.on("POST", "/v1/assist/S-1/consent", {200, R"({"state":"declined"})"});
    ASSERT_TRUE(call("stop_native_stream").ok());
    EXPECT_EQ(status(), "none");
    EXPECT_EQ(call("resume_control").error(),
              (CommandError{ErrorCode::native_stream_not_running,
                            "Native screen stream is not running."}));
    store_session();
    // With no stream the state is "none" anyway, so it takes a new running stream to show that the
    // pause was really cleared and not just out of sight.
    start_streaming();
    EXPECT_EQ(status(), "none");
}

// The first half runs without a stream and takes the server's replies in turn; the second starts
// one, so that an answer can get as far as the WebRTC stack.
TEST_F(StreamCommandsTest, AnswerStatesAndFailures) {
    store_session();
    const std::string path = "/v1/assist/S-1/webrtc/native-answer";
    // A 404 means that the technician has not answered yet, and the result is false, not an error,
    // so the caller can ask again.
    EXPECT_EQ(*native_session_answer(state, https), false);  // unscripted: 404
    // The key travels in the query, while the replies below are scripted for the path alone.
    EXPECT_EQ(server.requests().back().target, path + "?public_key=KEY");

    // The reply is well formed, so the failure comes from the missing stream. The next one, with a
    // number in place of the text, is rejected for its form.
    server.on("GET", path, {200, R"({"sdp":"v=0\r\n"})"});
    EXPECT_EQ(native_session_answer(state, https).error(),
              (CommandError{ErrorCode::native_stream_not_running,
                            "Native screen stream is not running."}));
    server.on("GET", path, {200, R"({"sdp":7})"});
    EXPECT_EQ(native_session_answer(state, https).error(),
              (CommandError{ErrorCode::invalid_native_answer,
                            "The support service returned an invalid native session answer."}));
    server.on("GET", path, {500, ""});
    EXPECT_EQ(native_session_answer(state, https).error(),
              (CommandError{ErrorCode::answer_check_failed,
                            "Could not check for the technician's secure connection."}));

    server.on("POST", "/v1/assist/S-1/webrtc/native-offer", {200, ""});
    ASSERT_TRUE(start_native_stream(state, https, {}, capture, injector).ok());
    // A string, so it passes the check of the reply's form and is refused only when it is applied
    // to the stream.
    server.on("GET", path, {200, R"({"sdp":"garbage that is no answer"})"});
    testing::LogCapture log;
    auto rejected = native_session_answer(state, https);
    ASSERT_FALSE(rejected.ok());
    EXPECT_FALSE(rejected.error().message.empty());
    // The WebRTC stack's own words reach the log, the customer gets the table's sentence.
    EXPECT_EQ(rejected.error(),
              (CommandError{ErrorCode::stream_connect_failed,
                            "Tellura could not connect the secure screen stream to your "
                            "technician."}));
    const auto cause = log.find("native_session_answer: the answer was not applied: ");
    ASSERT_TRUE(cause.has_value()) << log.everything();
    // webrtcbin's own refusal ("Answer doesn't have the same number of m-lines as the offer.").
    EXPECT_NE(cause->message.find("m-lines"), std::string::npos) << cause->message;
    // The cause is in the log line above, and this makes sure that the customer's sentence does
    // not repeat it.
    EXPECT_EQ(rejected.error().message.find("m-lines"), std::string::npos);
    EXPECT_FALSE(publisher_of(stored_stream())->closed());  // the stream keeps running
}

}  // namespace
}  // namespace tellura
