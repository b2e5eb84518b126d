// The development support server's state: registered devices and their sessions, the session
// state machine, and the SDP texts relayed between device and technician. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tellura::dev {

struct HttpReply {
    int status = 200;
    nlohmann::json body;  // null: no body
};

class AssistRegistry {
public:
    // The seven endpoints the client calls. `body` is the raw request body; `key` the
    // public_key query value. Bad bodies get 400, unknown codes 404, a key that is not the
    // session's 403.
    HttpReply start(std::string_view body);
    HttpReply status(const std::string& code, const std::string& key);
    HttpReply consent(const std::string& code, std::string_view body);
    HttpReply offer(const std::string& code, const std::string& key);
    HttpReply answer(const std::string& code, std::string_view body);
    HttpReply native_offer(const std::string& code, std::string_view body);
    HttpReply native_answer(const std::string& code, const std::string& key);

    // The technician console.
    nlohmann::json sessions() const;
    HttpReply request_connection(const std::string& code);
    // {"sdp": offer, "serial": n} once the device has published a stream; 404 before.
    HttpReply stream_offer(const std::string& code) const;
    // Stores the technician's answer to the stream offer with that serial; 409 when the device
    // has published a newer offer since.
    HttpReply stream_answer(const std::string& code, std::string_view body);

private:
    struct Session {
        std::string code;
        std::string remote_id;
        std::string device_id;
        std::string name;
        std::string platform;
        std::string public_key;
        std::string state;
        std::optional<std::string> offer;
        std::optional<std::string> answer;
        std::optional<std::string> native_offer;
        std::optional<std::string> native_answer;
        std::uint64_t native_serial = 0;
    };

    // The session of `code` if `key` is its key; otherwise the refusal to send.
    Session* find(const std::string& code, const std::string& key, HttpReply& refusal);
    std::string fresh_code() const;

    mutable std::mutex mutex_;
    std::map<std::string, Session> sessions_;  // guarded by mutex_; key: session code
    std::uint64_t next_serial_ = 1;            // guarded by mutex_
};

}  // namespace tellura::dev
