/*
 * Runs an httplib TLS server on its own thread and answers from a table of scripted replies. Each
 * routed request passes through Impl::handle, which copies it, shows it to the observer, records
 * it, looks up its reply and then waits or sends. Test threads and handlers share the table, the
 * record and the observer under one mutex, and the stopping flag with its condition variable ends
 * waits early. The constructor returns only once the loop has answered a probe, which the
 * destructor's stop and join rely on.
 */
#include "support/https_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "support/temp_dir.h"

namespace tellura::testing {
namespace {
// Header names compare without regard to case. The casts matter because tolower is undefined for
// negative char values.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

// Tells an absent header from one sent with an empty value, which header() cannot. The map's own
// lookup is case-sensitive, so both scan.
bool RecordedRequest::has_header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (same_name(k, name)) return true;
    }
    return false;
}

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (same_name(k, name)) return v;
    }
    return {};
}

// handle answers this path before it observes or records anything, so the probe does not show up
// in requests().
constexpr const char* ready_path = "/.tellura-test-server-ready";

struct HttpsServer::Impl {
    TempDir dir;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable stopping_cv;
    bool stopping = false;                                 // guarded by mutex
    std::map<std::string, Reply> replies;                  // guarded by mutex; key: "METHOD path"
    std::vector<RecordedRequest> recorded;                 // guarded by mutex
    std::function<void(const RecordedRequest&)> observer;  // guarded by mutex
    std::atomic<std::uint64_t> filler_sent{0};

    bool is_stopping() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // One piece of a filler body; false (which aborts the reply) once the client is gone or
    // the server stops.
    bool write_filler(std::size_t bytes, httplib::DataSink& sink) {
        // Each call sends at most 16 KiB and httplib asks again for the rest: 40000 bytes go out
        // as 16384, 16384 and 7232. The stop flag is therefore checked between pieces.
        static const std::string filler(16 * 1024, 'x');
        bytes = std::min(bytes, filler.size());
        if (is_stopping() || !sink.write(filler.data(), bytes)) return false;
        filler_sent += bytes;
        return true;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        if (req.path == ready_path) {  // the constructor's own readiness probe
            res.status = 204;
            return;
        }
        RecordedRequest r{req.method, req.target, {}, req.body};
        for (const auto& [k, v] : req.headers) {
            // httplib adds the peer's and its own address as pseudo headers.
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" ||
                k == "LOCAL_PORT") {
                continue;
            }
            r.headers.emplace(k, v);
        }
        // Stays in force when no script matches.
        Reply reply{404, {}, {}, false, 0, false};
        std::function<void(const RecordedRequest&)> observe;
        {
            // The observer is copied and called without the lock, so it may call on() or
            // requests() itself. The reply is looked up afterwards, so a script it sets can still
            // apply to this very request.
            std::lock_guard lock(mutex);
            observe = observer;
        }
        if (observe) observe(r);
        {
            std::unique_lock lock(mutex);
            // Recorded before any wait, so a test can already see a request whose reply hangs or
            // is delayed.
            recorded.push_back(std::move(r));
            // The key uses the path without the query: a request for /a?x=1 finds the reply
            // scripted for /a.
            if (auto it = replies.find(req.method + " " + req.path); it != replies.end()) {
                reply = it->second;
            }
            if (reply.hang) {
                // Waiting releases the mutex, so other requests and the test go on meanwhile. hang
                // takes precedence over delay.
                stopping_cv.wait(lock, [&] { return stopping; });
            } else if (reply.delay.count() > 0) {
                stopping_cv.wait_for(lock, reply.delay, [&] { return stopping; });
            }
        }
        res.status = reply.status;
        if (reply.endless) {
            res.set_chunked_content_provider("application/json",
                                             [this](std::size_t, httplib::DataSink& sink) {
                                                 // The size is unbounded here and write_filler cuts
                                                 // it to one piece. Nothing marks the body as done,
                                                 // so it ends only when write_filler returns false.
                                                 return write_filler(SIZE_MAX, sink);
                                             });
        } else if (reply.filler_bytes > 0) {
            res.set_content_provider(
                reply.filler_bytes, "application/json",
                [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                    return write_filler(length, sink);
                });
        } else if (!reply.body.empty()) {
            res.set_content(reply.body, "application/json");
        }
    }
};

HttpsServer::HttpsServer(const dev::Certificate& certificate) : impl_(std::make_unique<Impl>()) {
    // httplib loads the certificate and key from files, so the PEM texts go to the temporary
    // directory first.
    const auto cert = impl_->dir.path() / "server.pem";
    const auto key = impl_->dir.path() / "server.key";
    write_text(cert, certificate.cert_pem);
    write_text(key, certificate.key_pem);
    impl_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!impl_->server->is_valid()) throw std::runtime_error("HTTPS test server: bad certificate");
    auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
        impl->handle(req, res);
    };
    impl_->server->Get(".*", handler);
    impl_->server->Post(".*", handler);
    impl_->server->Put(".*", handler);
    impl_->server->Delete(".*", handler);
    impl_->server->set_payload_max_length(16 * 1024 * 1024);
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("HTTPS test server: cannot bind");
    // The socket listens from here on; connections wait in the backlog until the loop runs.
    impl_->thread = std::thread([s = impl_->server.get()] { s->listen_after_bind(); });
    // One answered request proves the loop runs, so that stop() in the destructor cannot come
    // before it (httplib ignores a stop before the loop has started).
    httplib::SSLClient probe("127.0.0.1", impl_->port);
    // The probe only asks whether the loop answers, so any certificate the test supplies will do.
    probe.enable_server_certificate_verification(false);
    if (!probe.Get(ready_path)) {
        // The destructor does not run when the constructor throws, and destroying a thread that is
        // still joinable would terminate the process.
        impl_->server->stop();
        impl_->thread.join();
        throw std::runtime_error("HTTPS test server did not answer its readiness probe");
    }
}

HttpsServer::~HttpsServer() {
    {
        // Set under the mutex so that a handler about to wait cannot miss it. Waiting handlers
        // must wake before the join, since the loop finishes only after its workers do.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stopping_cv.notify_all();
    impl_->server->stop();
    impl_->thread.join();
}

int HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::base_url() const {
    return "https://127.0.0.1:" + std::to_string(impl_->port);
}

// Replaces an earlier reply for the same key; a request already waiting keeps the copy it took.
void HttpsServer::on(const std::string& method, const std::string& path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->replies[method + " " + path] = std::move(reply);
}

// An empty function turns observing off. A handler that has already copied the old observer may
// still call it after this returns.
void HttpsServer::observe(std::function<void(const RecordedRequest&)> observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

std::vector<RecordedRequest> HttpsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::uint64_t HttpsServer::filler_bytes_sent() const { return impl_->filler_sent; }

// Forgets only the recorded requests; scripted replies, the observer and the filler count stay.
void HttpsServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

}  // namespace tellura::testing
