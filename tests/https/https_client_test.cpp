// The HTTPS client against a real TLS server on 127.0.0.1: reply-body bounds and cancellation.
#include "https/https_client.h"

#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "support/https_server.h"

namespace tellura {
namespace {

using testing::HttpsServer;
using testing::Reply;
using Reason = TransportFailure::Reason;

class HttpsClientTest : public ::testing::Test {
protected:
    dev::DevCa ca;
    HttpsServer server{ca.issue({}, {"127.0.0.1"})};

    HttpsRequest get(const std::string& path, bool read_body, std::size_t max_body_bytes) const {
        return {HttpsRequest::Method::get, server.base_url() + path, {}, read_body, max_body_bytes};
    }
};

TEST_F(HttpsClientTest, BodiesUpToTheBoundArriveLongerOnesEndTheExchange) {
    const HttpsClient client(ca.cert_pem());
    constexpr std::size_t bound = 1000;
    struct Case {
        std::size_t body_bytes;  // 0: endless
        bool read_body;
        bool fits;
    };
    const Case cases[] = {
        {bound, true, true},       {bound + 1, true, false}, {0, true, false}, {bound, false, true},
        {bound + 1, false, false}, {0, false, false},        {1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.body_bytes) + (c.read_body ? " kept" : " discarded"));
        Reply reply{200, std::string(c.body_bytes, 'b')};
        reply.endless = c.body_bytes == 0;
        server.on("GET", "/r", reply);
        auto r = client.perform(get("/r", c.read_body, bound));
        if (c.fits) {
            ASSERT_TRUE(r.ok()) << r.error().detail;
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, c.read_body ? reply.body : "");
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().reason, Reason::body_too_large) << r.error().detail;
        }
    }
}

// The application stops while an exchange waits on a server that never answers: the exchange
// ends as cancelled instead of waiting out its time bound.
TEST_F(HttpsClientTest, StopEndsAnExchangeInFlight) {
    struct Case {
        const char* why;
        Reply reply;
    };
    Reply endless{200, {}};
    endless.endless = true;
    const Case cases[] = {
        {"no reply", {200, "", {}, /*hang=*/true}},
        {"a body that never ends", endless},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::stop_source stop;
        const HttpsClient client(ca.cert_pem(), stop.get_token());
        server.on("GET", "/slow", c.reply);
        // Stop as the request arrives, from the server's thread.
        server.observe([&stop](const testing::RecordedRequest&) { stop.request_stop(); });
        auto r = client.perform(get("/slow", true, std::size_t{1} << 40));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().reason, Reason::cancelled) << r.error().detail;
        server.observe(nullptr);
    }
}

TEST_F(HttpsClientTest, AfterStopNothingIsSent) {
    std::stop_source stop;
    stop.request_stop();
    const HttpsClient client(ca.cert_pem(), stop.get_token());
    server.on("GET", "/r", {200, "{}"});
    auto r = client.perform(get("/r", true, 100));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason, Reason::cancelled);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tellura
