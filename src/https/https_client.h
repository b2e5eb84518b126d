// One blocking HTTPS exchange: GET, or POST with a JSON body. Certificate and host-name
// verification are always on; the system's trusted roots are used, plus an optional extra CA.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tellura {

struct HttpsRequest {
    enum class Method { get, post };

    Method method = Method::get;
    std::string url;
    std::string json_body;  // POST only; sent with "Content-Type: application/json"
    // The body of a 2xx reply is kept when set. Any other body (another status, or this unset)
    // is not read: the exchange ends as the body begins, and the reply is its status alone.
    bool read_body = true;
    // A kept reply body longer than this ends the exchange while it arrives, so that a hostile
    // server can neither fill memory nor hold the exchange open.
    std::size_t max_body_bytes = 64 * 1024;
};

struct HttpsResponse {
    long status = 0;
    std::string body;  // a 2xx reply's body when the request kept it; otherwise empty
};

// No connection, name resolution, TLS, a broken or overlong exchange, a kept reply body over the
// request's bound, or the client's cancellation. `detail` is for developers (libcurl's message);
// it never holds a request body.
struct TransportFailure {
    enum class Reason {
        transport,       // the exchange failed or timed out
        body_too_large,  // a kept reply body passed HttpsRequest::max_body_bytes
        cancelled,       // the client's stop token was triggered
    };

    std::string detail;
    Reason reason = Reason::transport;
};

class HttpsClient {
public:
    // Bounds on one exchange: the connection (TCP and TLS handshake) and the whole exchange.
    // A status poll every 2 s must not be held up for long by a silent server, while a slow
    // but working link still gets a TLS handshake done.
    static constexpr std::chrono::milliseconds default_connect_timeout{4000};
    static constexpr std::chrono::milliseconds default_total_timeout{10000};

    // `extra_ca_pem`: PEM certificates trusted besides the system roots (may be empty).
    // `cancel`: once stop is requested (from any thread), exchanges in flight end at once and
    // new ones are not started; both fail with Reason::cancelled.
    explicit HttpsClient(std::string extra_ca_pem = {}, std::stop_token cancel = {},
                         std::chrono::milliseconds connect_timeout = default_connect_timeout,
                         std::chrono::milliseconds total_timeout = default_total_timeout);

    // Performs one exchange on the calling thread. Any HTTP status is a response; deciding
    // which statuses fail is the caller's business. Thread-safe; nothing is shared between
    // exchanges (no connection reuse, no cookies, no retry, no redirects).
    Result<HttpsResponse, TransportFailure> perform(const HttpsRequest& request) const;

private:
    std::string extra_ca_pem_;
    std::stop_token cancel_;
    std::chrono::milliseconds connect_timeout_;
    std::chrono::milliseconds total_timeout_;
};

// Percent-encodes every byte outside the unreserved set of RFC 3986 (ALPHA, DIGIT, "-", ".",
// "_", "~"), for a query value.
std::string percent_encode(std::string_view text);

// percent_encode() for one path segment, which additionally never reads as a dot segment: "."
// and ".." become "%2E" and "%2E%2E", so that neither libcurl nor a server resolves them away.
std::string percent_encode_segment(std::string_view segment);

}  // namespace tellura
