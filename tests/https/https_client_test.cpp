// The HTTPS client against a real TLS server on 127.0.0.1: which reply bodies are read, their
// bounds, and cancellation.
#include "https/https_client.h"

#include <cstdint>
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

// A kept body up to the bound arrives whole; a longer one ends the exchange as a failure. A body
// that is not kept is not read at all, whatever its length: the reply is a success.
TEST_F(HttpsClientTest, BodiesUpToTheBoundArriveLongerOnesEndTheExchange) {
    const HttpsClient client(ca.cert_pem());
    constexpr std::size_t bound = 1000;
    struct Case {
        std::size_t body_bytes;  // 0: endless
        bool read_body;
        bool fits;
    };
    const Case cases[] = {
        {bound, true, true},      {bound + 1, true, false}, {0, true, false}, {bound, false, true},
        {bound + 1, false, true}, {0, false, true},         {1, true, true},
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

// Only a 2xx body is ever read. Any other reply is its status alone: a long or endless error
// page is neither a failure nor read to its end.
TEST_F(HttpsClientTest, TheStatusComesFirstOtherBodiesAreNotRead) {
    const HttpsClient client(ca.cert_pem());
    constexpr std::size_t bound = 1000;
    constexpr std::uint64_t huge = 256ull * 1024 * 1024;
    struct Shape {
        const char* name;
        Reply reply;
    };
    Reply declared{0, {}};
    declared.filler_bytes = huge;
    Reply endless{0, {}};
    endless.endless = true;
    const Shape shapes[] = {
        {"short page", {0, "<html>Bad gateway</html>"}},
        {"declared huge", declared},
        {"endless", endless},
    };
    for (const int status : {301, 404, 502}) {
        for (const bool read_body : {true, false}) {
            for (const Shape& shape : shapes) {
                SCOPED_TRACE(std::to_string(status) + " " + shape.name +
                             (read_body ? " kept" : " discarded"));
                Reply reply = shape.reply;
                reply.status = status;
                server.on("GET", "/r", reply);
                const std::uint64_t sent_before = server.filler_bytes_sent();
                auto r = client.perform(get("/r", read_body, bound));
                ASSERT_TRUE(r.ok()) << r.error().detail;
                EXPECT_EQ(r->status, status);
                EXPECT_EQ(r->body, "");
                // What the kernel's socket buffers took in before the client hung up, at most.
                EXPECT_LT(server.filler_bytes_sent() - sent_before, huge / 8);
            }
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
