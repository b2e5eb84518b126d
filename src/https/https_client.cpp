#include "https/https_client.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/c_deleter.h"

namespace tellura {
namespace {

using CurlHandle = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;
using CurlMulti = std::unique_ptr<CURLM, FreeWith<curl_multi_cleanup>>;
using CurlHeaders = std::unique_ptr<curl_slist, FreeWith<curl_slist_free_all>>;
using Bio = std::unique_ptr<BIO, FreeWith<BIO_free>>;
using X509Owner = std::unique_ptr<X509, FreeWith<X509_free>>;

void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("libcurl could not be initialised");
        }
    });
}

// Where the reply body goes while it arrives: kept in `body`, or not read at all. libcurl knows
// the status before it hands over the first body bytes, so the status decides first.
struct BodySink {
    CURL* curl;
    std::string* body;  // null: no body is wanted
    std::size_t max_bytes;
    std::size_t received = 0;
    bool over = false;    // a kept body passed max_bytes
    bool unread = false;  // the body was not wanted: the transfer ended as it began
};

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (sink->body == nullptr || status < 200 || status > 299) {
        sink->unread = true;
        return 0;  // ends the transfer; perform() reads it as the reply's end
    }
    if (n > sink->max_bytes - sink->received) {
        sink->over = true;
        return 0;  // any count short of `n` makes libcurl abort the transfer
    }
    sink->received += n;
    if (sink->body) sink->body->append(data, n);
    return n;
}

// Keeps an easy handle in a multi handle for one scope; removed before either is cleaned up.
class Attached {
public:
    Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        attached_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    ~Attached() {
        if (attached_) curl_multi_remove_handle(multi_, easy_);
    }
    explicit operator bool() const { return attached_; }

private:
    CURLM* multi_;
    CURL* easy_;
    bool attached_ = false;
};

TransportFailure cancelled() {
    return {"the exchange was cancelled", TransportFailure::Reason::cancelled};
}

// Adds the extra CA certificates to the store that libcurl has already filled with the
// system roots, so both are trusted.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    const auto* pem = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    if (!bio) return CURLE_OUT_OF_MEMORY;
    int added = 0;
    while (X509Owner cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    }
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

HttpsClient::HttpsClient(std::string extra_ca_pem, std::stop_token cancel,
                         std::chrono::milliseconds connect_timeout,
                         std::chrono::milliseconds total_timeout)
    : extra_ca_pem_(std::move(extra_ca_pem)), cancel_(std::move(cancel)),
      connect_timeout_(connect_timeout), total_timeout_(total_timeout) {}

Result<HttpsResponse, TransportFailure> HttpsClient::perform(const HttpsRequest& request) const {
    ensure_curl();
    if (cancel_.stop_requested()) return fail(cancelled());
    CurlMulti multi(curl_multi_init());
    CurlHandle curl(curl_easy_init());
    if (!multi || !curl) return fail(TransportFailure{"libcurl could not create a transfer"});
    CURL* h = curl.get();

    HttpsResponse response;
    BodySink sink{h, request.read_body ? &response.body : nullptr, request.max_body_bytes};
    char error[CURL_ERROR_SIZE] = {};
    CurlHeaders headers;
    auto set = [&](auto option, auto value) { return curl_easy_setopt(h, option, value); };

    CURLcode rc = CURLE_OK;
    auto check = [&rc](CURLcode c) {
        if (rc == CURLE_OK) rc = c;
    };
    check(set(CURLOPT_URL, request.url.c_str()));
    check(set(CURLOPT_PROTOCOLS_STR, "https"));
    check(set(CURLOPT_ERRORBUFFER, error));
    check(set(CURLOPT_NOSIGNAL, 1L));
    check(set(CURLOPT_SSL_VERIFYPEER, 1L));
    check(set(CURLOPT_SSL_VERIFYHOST, 2L));
    check(set(CURLOPT_FOLLOWLOCATION, 0L));
    check(set(CURLOPT_FORBID_REUSE, 1L));
    check(set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count())));
    check(set(CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout_.count())));
    if (!extra_ca_pem_.empty()) {
        check(set(CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca));
        check(set(CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&extra_ca_pem_)));
    }
    check(set(CURLOPT_WRITEFUNCTION, &take_body));
    check(set(CURLOPT_WRITEDATA, &sink));
    if (request.method == HttpsRequest::Method::post) {
        curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
        // libcurl would add "Expect: 100-continue" to larger bodies such as SDP texts.
        if (list) list = curl_slist_append(list, "Expect:");
        if (!list) return fail(TransportFailure{"out of memory"});
        headers.reset(list);
        check(set(CURLOPT_POST, 1L));
        check(set(CURLOPT_POSTFIELDS, request.json_body.data()));
        check(set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body.size())));
        check(set(CURLOPT_HTTPHEADER, headers.get()));
    } else {
        check(set(CURLOPT_HTTPGET, 1L));
    }
    if (rc != CURLE_OK) {
        return fail(TransportFailure{std::string("curl setup: ") + curl_easy_strerror(rc)});
    }

    // The multi interface instead of curl_easy_perform, so that a cancellation from another
    // thread wakes the wait on the sockets at once rather than at libcurl's next progress call.
    const Attached attached(multi.get(), h);
    if (!attached) return fail(TransportFailure{"curl_multi_add_handle failed"});
    const std::stop_callback wake(cancel_, [m = multi.get()] { curl_multi_wakeup(m); });
    for (;;) {
        if (cancel_.stop_requested()) return fail(cancelled());
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc == CURLM_OK && running == 0) break;
        // libcurl shortens the wait to its own next timeout (connect, total, retransmits).
        if (mc == CURLM_OK) mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) {
            return fail(TransportFailure{std::string("curl multi: ") + curl_multi_strerror(mc)});
        }
    }
    rc = CURLE_RECV_ERROR;  // stays so only if libcurl reported no end for the transfer
    int queued = 0;
    while (const CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    }
    if (sink.over) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
        return fail(TransportFailure{"HTTP " + std::to_string(response.status) +
                                         ": reply body longer than " +
                                         std::to_string(request.max_body_bytes) + " bytes",
                                     TransportFailure::Reason::body_too_large});
    }
    // A body that was not wanted ends the transfer with a write error: the reply is complete.
    if (rc != CURLE_OK && !(sink.unread && rc == CURLE_WRITE_ERROR)) {
        return fail(TransportFailure{std::string(curl_easy_strerror(rc)) +
                                     (error[0] ? std::string(": ") + error : std::string())});
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

std::string percent_encode_segment(std::string_view segment) {
    if (segment == ".") return "%2E";
    if (segment == "..") return "%2E%2E";
    return percent_encode(segment);
}

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace tellura
