// One blocking HTTPS exchange: GET, or POST with a JSON body. Certificate and host-name
// verification are always on; the system's trusted roots are used, plus an optional extra CA.
#pragma once

#include <chrono>
#include <string>

#include "common/result.h"

namespace tellura {

struct HttpsRequest {
    enum class Method { get, post };

    Method method = Method::get;
    std::string url;
    std::string json_body;  // POST only; sent with "Content-Type: application/json"
    bool read_body = true;  // false: the reply body is discarded unread
};

struct HttpsResponse {
    long status = 0;
    std::string body;  // empty when the request asked not to read it
};

// No connection, name resolution, TLS or a broken or overlong exchange. `detail` is for
// developers (libcurl's message); it never holds a request body.
struct TransportFailure {
    std::string detail;
};

class HttpsClient {
public:
    // Bounds on one exchange: the connection (TCP and TLS handshake) and the whole exchange.
    // A status poll every 2 s must not be held up for long by a silent server, while a slow
    // but working link still gets a TLS handshake done.
    static constexpr std::chrono::milliseconds default_connect_timeout{4000};
    static constexpr std::chrono::milliseconds default_total_timeout{10000};

    // `extra_ca_pem`: PEM certificates trusted besides the system roots (may be empty).
    explicit HttpsClient(std::string extra_ca_pem = {},
                         std::chrono::milliseconds connect_timeout = default_connect_timeout,
                         std::chrono::milliseconds total_timeout = default_total_timeout);

    // Performs one exchange on the calling thread. Any HTTP status is a response; deciding
    // which statuses fail is the caller's business. Thread-safe; nothing is shared between
    // exchanges (no connection reuse, no cookies, no retry, no redirects).
    Result<HttpsResponse, TransportFailure> perform(const HttpsRequest& request) const;

private:
    std::string extra_ca_pem_;
    std::chrono::milliseconds connect_timeout_;
    std::chrono::milliseconds total_timeout_;
};

// Percent-encodes every byte outside the unreserved set of RFC 3986 (ALPHA, DIGIT, "-", ".",
// "_", "~"), for a path segment or a query value.
std::string percent_encode(std::string_view text);

}  // namespace tellura
