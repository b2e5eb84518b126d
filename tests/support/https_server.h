// A real HTTPS server on 127.0.0.1 for tests: scriptable per method and path, and recording
// every request exactly as it arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "certificates/certificates.h"

namespace tellura::testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query, as sent (percent-encoding kept)
    std::multimap<std::string, std::string> headers;
    std::string body;

    bool has_header(const std::string& name) const;
    std::string header(const std::string& name) const;  // first value, or empty
};

struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool hang = false;  // never answer (until the server stops)
    // Instead of `body`: this many filler bytes with their Content-Length, or (endless) a
    // chunked body that goes on until the client stops reading or the server stops.
    std::uint64_t filler_bytes = 0;
    bool endless = false;
};

class HttpsServer {
public:
    // Listens on 127.0.0.1 (an ephemeral port) with `certificate` before the constructor returns.
    explicit HttpsServer(const dev::Certificate& certificate);
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;
    ~HttpsServer();

    int port() const;
    std::string base_url() const;  // "https://127.0.0.1:<port>"

    // The reply to `method` on `path` (no query). Unscripted requests get 404 with no body.
    void on(const std::string& method, const std::string& path, Reply reply);
    // Called on the server's thread with each request as it arrives, before it is answered.
    void observe(std::function<void(const RecordedRequest&)> observer);
    std::vector<RecordedRequest> requests() const;
    // Body bytes handed to the connection so far for filler and endless replies.
    std::uint64_t filler_bytes_sent() const;
    void clear_requests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tellura::testing
