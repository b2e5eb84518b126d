// The development support server's state: registered devices and their sessions, the session
// state machine, and the SDP texts relayed between device and technician. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dev_server/ice_servers.h"

namespace tellura::dev {

struct HttpReply {
    int status = 200;
    nlohmann::json body;  // null: no body
};

// Bounds that keep a client registering without end from filling memory.
struct RegistryLimits {
    std::size_t max_sessions = 64;
    // A session whose device has made no request for this long is forgotten.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(10);
};

class AssistRegistry {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` tells the time for the idle rule (tests pass their own). With `ice` not empty, the
    // status and consent replies carry the member "ice_servers": ice.for_session(code).
    explicit AssistRegistry(RegistryLimits limits = {},
                            Clock clock = std::chrono::steady_clock::now, IceServers ice = {});

    // The seven endpoints the client calls. `body` is the raw request body; `key` the
    // public_key query value. Bad bodies get 400, unknown or expired codes 404, a key that is not
    // the session's 403; a start while max_sessions sessions are live gets 503. Each request the
    // device makes for its session keeps the session alive.
    HttpReply start(std::string_view body);
    HttpReply status(const std::string& code, const std::string& key);
    HttpReply consent(const std::string& code, std::string_view body);
    HttpReply offer(const std::string& code, const std::string& key);
    HttpReply answer(const std::string& code, std::string_view body);
    HttpReply native_offer(const std::string& code, std::string_view body);
    HttpReply native_answer(const std::string& code, const std::string& key);

    // The technician console. Its calls do not keep a session alive: a device that stopped
    // calling is forgotten even while a console watches it.
    nlohmann::json sessions();
    HttpReply request_connection(const std::string& code);
    // {"sdp": offer, "serial": n} once the device has published a stream; 404 before.
    HttpReply stream_offer(const std::string& code);
    // Stores the technician's answer to the stream offer with that serial; 409 when the device
    // has published a newer offer since.
    HttpReply stream_answer(const std::string& code, std::string_view body);
    // {"ice_servers": list} for the technician's end of the session: the same list, with
    // credentials for the same code, as the device gets; [] when no server is configured.
    HttpReply ice_servers(const std::string& code);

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
        std::chrono::steady_clock::time_point last_request;  // by the device
    };

    // The session of `code` if `key` is its key; otherwise the refusal to send.
    Session* find(const std::string& code, const std::string& key, HttpReply& refusal);
    // The live session of `code`, or nullptr; forgets idle sessions first.
    Session* live(const std::string& code);
    void forget_idle();
    std::string fresh_code() const;

    const RegistryLimits limits_;
    const Clock clock_;
    const IceServers ice_;
    std::mutex mutex_;
    std::map<std::string, Session> sessions_;  // guarded by mutex_; key: session code
    std::uint64_t next_serial_ = 1;            // guarded by mutex_
};

}  // namespace tellura::dev
