/*
 * Carries out the support server's calls by building a request, performing it once through the
 * shared HttpsClient and mapping the result to a value or a Failure. Each public method picks the
 * path, the size limit and its Failure values, then hands over to one of four helpers, chosen by
 * what the reply means: a text member, a state with servers, an SDP that may not exist yet, or
 * nothing worth reading. All four go through exchange(), which alone looks at transport errors and
 * HTTP status. SupportServer keeps no session state, so start() must come first to obtain the code
 * that the other calls take in SessionPeer.
 */
#include "protocol/support_server.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text.h"
#include "protocol/ice_servers.h"
#include "json/strict_json.h"

namespace tellura::protocol {
namespace {

constexpr std::string_view prefix = "/v1/assist/";

// Longest reply bodies read: a record (start, status, consent) is a few dozen bytes, an SDP text
// a few kilobytes. Longer bodies end the exchange while they arrive.
constexpr std::size_t max_record_bytes = 64 * 1024;
// Applies to the offer and native-answer bodies; the two calls that send an SDP pass it too, but
// with body reading turned off.
constexpr std::size_t max_sdp_bytes = 1024 * 1024;

// {base}/v1/assist/{code}{tail}. The code and the key come from outside (the server, the
// identity file): encoded so that they can never change the path or the query, nor leave
// "/v1/assist/" as a dot segment.
std::string session_url(const SessionPeer& peer, std::string_view tail) {
    // The base is joined as it stands and must not end in "/", which base_url() ensures; otherwise
    // the path would begin with "//".
    std::string url(peer.base);
    url += prefix;
    url += percent_encode_segment(peer.code);
    url += tail;
    return url;
}

// For GET requests, which have no body to hold the key. The tail must not contain a query of its
// own, because "?" is added here.
std::string with_key(const SessionPeer& peer, std::string_view tail) {
    return session_url(peer, tail) + "?public_key=" + percent_encode(peer.public_key);
}

HttpsRequest get(std::string url, std::size_t max_body_bytes) {
    return {HttpsRequest::Method::get, std::move(url), {}, true, max_body_bytes};
}

// "METHOD /path" of a request for the log: no scheme, host or query (the query carries the
// public key).
std::string request_line(const HttpsRequest& request) {
    std::string_view url = request.url;
    // The scheme has to go first, or the search for the path would stop at the slashes of "://".
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
    }
    const auto path = url.find('/');
    // A URL with no slash after the host gives an empty path, so the host is not logged in its
    // place.
    url = path == std::string_view::npos ? std::string_view{} : url.substr(path);
    // Without "?" or "#" the search gives npos, and substr then keeps the whole path.
    url = url.substr(0, url.find_first_of("?#"));
    return (request.method == HttpsRequest::Method::post ? "POST " : "GET ") + std::string(url);
}

// dump() throws on strings that are not valid UTF-8, so the texts put in `body` must be UTF-8.
HttpsRequest post(std::string url, const nlohmann::json& body, bool read_body,
                  std::size_t max_body_bytes) {
    // nlohmann's objects keep members in ascending byte order: the compact, sorted body.
    return {HttpsRequest::Method::post, std::move(url), body.dump(), read_body, max_body_bytes};
}

// too_large is kept apart from failed because callers report it as an unreadable reply, not as a
// failed exchange.
enum class Outcome { failed, too_large, not_yet, ok };

// `body` is filled only when the outcome is ok.
struct Exchange {
    Outcome outcome;
    std::string body;
};

// `nothing_yet_on_404`: only the offer and native-answer endpoints read 404 as "nothing yet".
Exchange exchange(const HttpsClient& client, const HttpsRequest& request, bool nothing_yet_on_404) {
    auto response = client.perform(request);
    if (!response) {
        log::debug(request_line(request), ": ", response.error().detail);
        const bool too_large = response.error().reason == TransportFailure::Reason::body_too_large;
        return {too_large ? Outcome::too_large : Outcome::failed, {}};
    }
    // Must come before the general check below, which would turn the 404 into a failure.
    if (response->status == 404 && nothing_yet_on_404) return {Outcome::not_yet, {}};
    if (response->status >= 400) {
        log::debug(request_line(request), ": HTTP ", response->status);
        return {Outcome::failed, {}};
    }
    return {Outcome::ok, std::move(response->body)};
}

// `failed` and `invalid` have the same type, so swapping them still compiles: the first is for an
// exchange that did not succeed, the second for a reply that came but was too long or unreadable.
Result<std::string, Failure> record_exchange(const HttpsClient& client, const HttpsRequest& request,
                                             std::string_view member, Failure failed,
                                             Failure invalid) {
    Exchange e = exchange(client, request, false);
    if (e.outcome == Outcome::too_large) return fail(invalid);
    if (e.outcome != Outcome::ok) return fail(failed);
    auto value = read_reply_member(e.body, member);
    if (!value) {
        log::debug(request_line(request), ": the reply holds no valid \"", member, "\"");
        return fail(invalid);
    }
    return std::move(*value);
}

// A status or consent exchange. A bad "ice_servers" member costs the reply nothing: one debug
// line says why it is ignored, never what it held.
Result<StateReply, Failure> state_exchange(const HttpsClient& client, const HttpsRequest& request,
                                           Failure failed, Failure invalid) {
    Exchange e = exchange(client, request, false);
    if (e.outcome == Outcome::too_large) return fail(invalid);
    if (e.outcome != Outcome::ok) return fail(failed);
    auto reply = read_state_reply(e.body);
    // Placed after the parse, which needs the text, and before the check on `reply`, so that it
    // also runs for an unreadable body. The reply has its own strings by now.
    std::fill(e.body.begin(), e.body.end(), '\0');  // it may hold TURN credentials
    if (!reply) {
        log::debug(request_line(request), ": the reply holds no valid \"state\"");
        return fail(invalid);
    }
    // The reply still goes out as a success, with kind invalid and an empty server list.
    if (reply->ice_servers.kind == IceServersMember::Kind::invalid) {
        log::debug(request_line(request), ": \"ice_servers\" ignored: ", reply->ice_servers.why);
    }
    return std::move(*reply);
}

// Has three results: a Failure, a success holding an SDP, and a success holding an empty optional.
// Callers must test both layers before using the text.
Result<std::optional<std::string>, Failure> signal_exchange(const HttpsClient& client,
                                                            const HttpsRequest& request,
                                                            Failure failed, Failure invalid) {
    Exchange e = exchange(client, request, true);
    if (e.outcome == Outcome::failed) return fail(failed);
    if (e.outcome == Outcome::too_large) return fail(invalid);
    // An empty optional inside a success, so "nothing yet" is not mistaken for an error.
    if (e.outcome == Outcome::not_yet) return std::optional<std::string>{};
    auto sdp = read_reply_member(e.body, "sdp");
    if (!sdp) {
        log::debug(request_line(request), ": the reply holds no valid \"sdp\"");
        return fail(invalid);
    }
    return std::optional<std::string>{std::move(*sdp)};
}

// With no reply to judge, every outcome but ok becomes the one Failure.
Result<Ok, Failure> unread_exchange(const HttpsClient& client, const HttpsRequest& request,
                                    Failure failed) {
    if (exchange(client, request, false).outcome != Outcome::ok) return fail(failed);
    return Ok{};
}

}  // namespace

Result<std::string, Failure> base_url(std::string_view server, std::string_view default_base_url) {
    // Only an entirely blank `server` selects the default; spaces around a real URL are kept, so a
    // leading one makes the scheme check fail.
    std::string url(is_blank(server) ? default_base_url : server);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.starts_with("https://")) return fail(Failure::https_required);
    return url;
}

std::optional<std::string> read_reply_member(std::string_view body, std::string_view member) {
    auto doc = json::parse(body);
    if (!doc) return std::nullopt;
    if (doc->is_object()) {
        const json::Lookup found = json::find(*doc, member);
        // A repeated member is refused rather than resolved to its first or last value.
        if (!found.once() || !found.value->is_string()) return std::nullopt;
        return found.value->as_string();
    }
    if (doc->is_array() && doc->as_array().size() == 1 && doc->as_array()[0].is_string()) {
        // The array form carries no name, so its string is accepted whichever `member` was asked
        // for.
        return doc->as_array()[0].as_string();
    }
    return std::nullopt;
}

// Takes the base on its own rather than a SessionPeer, because the session code is what this call
// obtains.
Result<std::string, Failure> SupportServer::start(std::string_view base,
                                                  const StartRequest& r) const {
    // nlohmann makes an object of this list because each element is a pair that starts with a
    // string; one element of another shape would turn the whole body into an array.
    const nlohmann::json body = {{"code", r.code},
                                 {"device_id", r.device_id},
                                 {"name", r.name},
                                 {"platform", r.platform},
                                 {"public_key", r.public_key}};
    return record_exchange(
        client_, post(std::string(base) + "/v1/assist/start", body, true, max_record_bytes), "code",
        Failure::start_failed, Failure::invalid_response);
}

Result<StateReply, Failure> SupportServer::status(const SessionPeer& peer) const {
    return state_exchange(client_, get(with_key(peer, "/status"), max_record_bytes),
                          Failure::status_failed, Failure::invalid_response);
}

Result<StateReply, Failure> SupportServer::consent(const SessionPeer& peer, bool allow) const {
    // A refusal is sent as well, as "allow": false, and its reply is read in the same way.
    const nlohmann::json body = {{"allow", allow}, {"public_key", peer.public_key}};
    return state_exchange(client_,
                          post(session_url(peer, "/consent"), body, true, max_record_bytes),
                          Failure::consent_failed, Failure::invalid_response);
}

Result<std::optional<std::string>, Failure> SupportServer::offer(const SessionPeer& peer) const {
    return signal_exchange(client_, get(with_key(peer, "/webrtc/offer"), max_sdp_bytes),
                           Failure::offer_failed, Failure::invalid_offer);
}

Result<Ok, Failure> SupportServer::answer(const SessionPeer& peer, std::string_view sdp) const {
    const nlohmann::json body = {{"public_key", peer.public_key}, {"sdp", sdp}};
    return unread_exchange(client_,
                           post(session_url(peer, "/webrtc/answer"), body, false, max_sdp_bytes),
                           Failure::answer_failed);
}

Result<Ok, Failure> SupportServer::native_offer(const SessionPeer& peer,
                                                std::string_view sdp) const {
    const nlohmann::json body = {{"public_key", peer.public_key}, {"sdp", sdp}};
    return unread_exchange(
        client_, post(session_url(peer, "/webrtc/native-offer"), body, false, max_sdp_bytes),
        Failure::native_offer_failed);
}

Result<std::optional<std::string>, Failure> SupportServer::native_answer(
    const SessionPeer& peer) const {
    return signal_exchange(client_, get(with_key(peer, "/webrtc/native-answer"), max_sdp_bytes),
                           Failure::native_answer_failed, Failure::invalid_native_answer);
}

}  // namespace tellura::protocol
