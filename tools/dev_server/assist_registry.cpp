/*
 * Keeps support sessions in a map, moves them through a consent state machine and relays SDP texts
 * between device and technician. After start(), device calls go through find(), which checks the
 * public key and renews the idle time; console calls that name a session go through live(), which
 * does neither. Bodies are parsed before mutex_ is taken. Idle sessions are dropped during
 * requests, so no timer is needed. Serials tie a technician's answer to the stream offer it was
 * made for.
 */
#include "dev_server/assist_registry.h"

#include <random>
#include <string>
#include <utility>

#include "identity/device_identity.h"
#include "json/strict_json.h"

namespace tellura::dev {
namespace {

HttpReply error(int status, std::string_view message) {
    return {status, {{"error", std::string(message)}}};
}

// Reads a JSON object whose named members are present once each with the given types.
struct Fields {
    json::Value doc;
    // Empty while all is well. Only the first problem is kept, so callers can read every member
    // and check once at the end.
    std::string problem;

    explicit Fields(std::string_view body) {
        auto parsed = json::parse(body);
        if (!parsed) {
            problem = "body is not JSON";
        } else if (!parsed->is_object()) {
            problem = "body is not a JSON object";
        } else {
            doc = std::move(parsed.value());
        }
    }
    // Returns nullptr exactly when `problem` is set, so the pointer may be dereferenced once the
    // caller has seen `problem` empty.
    const json::Value* member(std::string_view name, json::Value::Type type) {
        if (!problem.empty()) return nullptr;
        const json::Lookup found = json::find(doc, name);
        if (!found.once() || found.value->type() != type) {
            problem = "member " + std::string(name) + " must be given once with the right type";
            return nullptr;
        }
        return found.value;
    }
    // A failed read also gives an empty string; only `problem` tells it from a member that was
    // sent empty.
    std::string text(std::string_view name) {
        const json::Value* v = member(name, json::Value::Type::String);
        return v ? v->as_string() : std::string();
    }
};

}  // namespace

AssistRegistry::AssistRegistry(RegistryLimits limits, Clock clock, IceServers ice)
    : limits_(limits), clock_(std::move(clock)), ice_(std::move(ice)) {}

// The caller must hold mutex_. The limit itself counts as idle: with ten minutes, a session last
// heard from at 12:00:00 is gone for a request at 12:10:00.
void AssistRegistry::forget_idle() {
    const auto now = clock_();
    std::erase_if(sessions_, [&](const auto& entry) {
        return now - entry.second.last_request >= limits_.idle_timeout;
    });
}

// The caller must hold mutex_ and keep it while using the result, which points into sessions_ and
// dangles once the entry is erased.
AssistRegistry::Session* AssistRegistry::live(const std::string& code) {
    forget_idle();
    auto it = sessions_.find(code);
    return it == sessions_.end() ? nullptr : &it->second;
}

// Makes two groups of four characters joined by a hyphen and draws again if the code is taken.
// mutex_ must stay held until the code is inserted, or two sessions could get the same one.
std::string AssistRegistry::fresh_code() const {
    constexpr std::string_view alphabet = orvane::tellura_id_alphabet;
    std::random_device random;
    for (;;) {
        std::string code;
        for (int i = 0; i < 8; ++i) {
            if (i == 4) code.push_back('-');
            code.push_back(alphabet[random() % alphabet.size()]);
        }
        if (!sessions_.count(code)) return code;
    }
}

// Needs mutex_ held, as live() does. `refusal` is written only when nullptr is returned.
AssistRegistry::Session* AssistRegistry::find(const std::string& code, const std::string& key,
                                              HttpReply& refusal) {
    Session* s = live(code);
    if (!s) {
        refusal = error(404, "unknown session");
        return nullptr;
    }
    if (s->public_key != key) {
        refusal = error(403, "public key does not match the session");
        return nullptr;
    }
    // Renewed only after the key has matched, so requests with a wrong key cannot keep a session
    // alive.
    s->last_request = clock_();
    return s;
}

HttpReply AssistRegistry::start(std::string_view body) {
    Fields f(body);
    Session s;
    // The "code" a device sends is stored as its remote_id; the session code in the reply is a
    // different one, made below.
    s.remote_id = f.text("code");
    s.device_id = f.text("device_id");
    s.name = f.text("name");
    s.platform = f.text("platform");
    s.public_key = f.text("public_key");
    if (!f.problem.empty()) return error(400, f.problem);
    // The key identifies the device in the replacement step below and in find(), so an empty one
    // is refused.
    if (s.public_key.empty()) return error(400, "public_key is empty");

    std::lock_guard lock(mutex_);
    // Idle sessions and the device's own earlier ones go before the count is taken. With a limit
    // of 64 and 64 held, one of them this device's, 63 remain and the registration succeeds.
    forget_idle();
    // One session per device: a new registration replaces the device's earlier sessions.
    std::erase_if(sessions_,
                  [&](const auto& entry) { return entry.second.public_key == s.public_key; });
    if (sessions_.size() >= limits_.max_sessions) {
        const auto idle_s =
            std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_timeout).count();
        return error(503, "the server holds " + std::to_string(sessions_.size()) +
                              " sessions already; one is freed when its device has made no "
                              "request for " +
                              std::to_string(idle_s) + " s");
    }
    s.code = fresh_code();
    s.last_request = clock_();
    s.state = "waiting_for_technician";
    // Copied first because the move below empties `s`, while the code is still needed as map key
    // and in the reply.
    const std::string code = s.code;
    sessions_.emplace(code, std::move(s));
    return {200, {{"code", code}}};
}

HttpReply AssistRegistry::status(const std::string& code, const std::string& key) {
    std::lock_guard lock(mutex_);
    HttpReply refusal;
    Session* s = find(code, key, refusal);
    if (!s) return refusal;
    HttpReply reply{200, {{"state", s->state}}};
    // The member is left out when no server is configured, whereas ice_servers() sends its list in
    // any case.
    if (!ice_.empty()) reply.body["ice_servers"] = ice_.for_session(s->code);
    return reply;
}

HttpReply AssistRegistry::consent(const std::string& code, std::string_view body) {
    Fields f(body);
    // Dereferenced only after the problem check, which rules out nullptr.
    const json::Value* allow = f.member("allow", json::Value::Type::Bool);
    const std::string key = f.text("public_key");
    if (!f.problem.empty()) return error(400, f.problem);
    std::lock_guard lock(mutex_);
    HttpReply refusal;
    Session* s = find(code, key, refusal);
    if (!s) return refusal;
    // A pending request can be answered either way; a granted one can be withdrawn (the
    // customer stopped sharing). Otherwise the state stays as it is.
    if (s->state == "consent_requested") {
        // Allowing counts only while a request is pending: after "declined", a late allow changes
        // nothing until request_connection() asks again.
        s->state = allow->as_bool() ? "consent_granted" : "declined";
    } else if (s->state == "consent_granted" && !allow->as_bool()) {
        s->state = "declined";
    }
    HttpReply reply{200, {{"state", s->state}}};
    if (!ice_.empty()) reply.body["ice_servers"] = ice_.for_session(s->code);
    return reply;
}

HttpReply AssistRegistry::offer(const std::string& code, const std::string& key) {
    std::lock_guard lock(mutex_);
    HttpReply refusal;
    Session* s = find(code, key, refusal);
    if (!s) return refusal;
    if (!s->offer) return error(404, "no offer yet");
    return {200, {{"sdp", *s->offer}}};
}

HttpReply AssistRegistry::answer(const std::string& code, std::string_view body) {
    Fields f(body);
    const std::string key = f.text("public_key");
    std::string sdp = f.text("sdp");
    if (!f.problem.empty()) return error(400, f.problem);
    std::lock_guard lock(mutex_);
    HttpReply refusal;
    Session* s = find(code, key, refusal);
    if (!s) return refusal;
    s->answer = std::move(sdp);
    return {200, nullptr};
}

HttpReply AssistRegistry::native_offer(const std::string& code, std::string_view body) {
    Fields f(body);
    const std::string key = f.text("public_key");
    std::string sdp = f.text("sdp");
    if (!f.problem.empty()) return error(400, f.problem);
    std::lock_guard lock(mutex_);
    HttpReply refusal;
    Session* s = find(code, key, refusal);
    if (!s) return refusal;
    // The state is checked under the same lock that stores the offer, so a withdrawal cannot slip
    // in between.
    if (s->state != "consent_granted") return error(409, "the customer has not consented");
    s->native_offer = std::move(sdp);
    // The old answer belongs to the replaced offer; if kept, native_answer() would hand it to the
    // device as the reply to the new one.
    s->native_answer.reset();
    // One counter serves all sessions and starts at 1, leaving 0 free to mean "no stream" in
    // sessions(). If an offer with serial 1 is replaced by one with serial 2, an answer still
    // naming 1 gets 409.
    s->native_serial = next_serial_++;
    return {200, nullptr};
}

// Gives 404 until stream_answer() has stored a reply to the current offer, and again after each
// new native_offer().
HttpReply AssistRegistry::native_answer(const std::string& code, const std::string& key) {
    std::lock_guard lock(mutex_);
    HttpReply refusal;
    Session* s = find(code, key, refusal);
    if (!s) return refusal;
    if (!s->native_answer) return error(404, "no answer yet");
    return {200, {{"sdp", *s->native_answer}}};
}

nlohmann::json AssistRegistry::sessions() {
    std::lock_guard lock(mutex_);
    forget_idle();
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [code, s] : sessions_) {
        // "answered" falls back to false when the device publishes a new offer, so a console can
        // see from it and the changed serial that it must answer again.
        list.push_back({{"code", s.code},
                        {"remote_id", s.remote_id},
                        {"name", s.name},
                        {"platform", s.platform},
                        {"state", s.state},
                        {"stream_serial", s.native_offer ? s.native_serial : 0},
                        {"answered", s.native_answer.has_value()}});
    }
    return list;
}

HttpReply AssistRegistry::request_connection(const std::string& code) {
    std::lock_guard lock(mutex_);
    Session* found = live(code);
    if (!found) return error(404, "unknown session");
    Session& s = *found;
    // A declined customer may be asked again. A pending or granted session keeps its state, so
    // repeating the request does not undo a consent already given.
    if (s.state == "waiting_for_technician" || s.state == "declined") {
        s.state = "consent_requested";
    }
    return {200, {{"state", s.state}}};
}

HttpReply AssistRegistry::stream_offer(const std::string& code) {
    std::lock_guard lock(mutex_);
    const Session* s = live(code);
    if (!s) return error(404, "unknown session");
    if (!s->native_offer) return error(404, "no stream yet");
    // The console must send this serial back with its answer; stream_answer() compares it with the
    // session's current one.
    return {200, {{"sdp", *s->native_offer}, {"serial", s->native_serial}}};
}

HttpReply AssistRegistry::stream_answer(const std::string& code, std::string_view body) {
    Fields f(body);
    std::string sdp = f.text("sdp");
    const json::Value* serial = f.member("serial", json::Value::Type::Unsigned);
    if (!f.problem.empty()) return error(400, f.problem);
    std::lock_guard lock(mutex_);
    Session* found = live(code);
    if (!found) return error(404, "unknown session");
    Session& s = *found;
    // A session with no offer yet is refused here too, with the same 409.
    if (!s.native_offer || *serial->to_f64() != static_cast<double>(s.native_serial)) {
        return error(409, "the device has published a newer stream");
    }
    s.native_answer = std::move(sdp);
    return {200, nullptr};
}

// Uses live(), so a console fetching servers does not renew the session's idle time.
HttpReply AssistRegistry::ice_servers(const std::string& code) {
    std::lock_guard lock(mutex_);
    const Session* s = live(code);
    if (!s) return error(404, "unknown session");
    return {200, {{"ice_servers", ice_.for_session(s->code)}}};
}

}  // namespace tellura::dev
