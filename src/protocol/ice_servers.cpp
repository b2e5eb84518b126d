/*
 * Turns parsed JSON into a bounded list of ICE servers, and a status or consent body into a
 * session state with that list. The list is all or nothing: the first bad entry ends the reading,
 * and the servers gathered before it are dropped. The outcome travels as a value with a kind, so a
 * bad list still leaves the caller a usable state. The state is settled first, and the servers are
 * looked at only once it is known to be good.
 */
#include "protocol/ice_servers.h"

#include "common/ice_url.h"
#include "json/strict_json.h"

namespace tellura::protocol {
namespace {

// `why` is kept as a bare pointer, so it must be text that outlives the result, such as a literal.
IceServersMember invalid(const char* why) { return {IceServersMember::Kind::invalid, {}, why}; }

// Every scheme other than stun counts as TURN and so makes credentials compulsory.
bool is_turn(const IceUrl& url) { return url.scheme != IceUrl::Scheme::stun; }

// A username or credential: present once, a string, 1..max_ice_text_bytes bytes, no NUL (the
// publisher hands it on as C text). Absent (nullptr) when missing; `bad` when present but wrong.
const std::string* read_secret_text(const json::Value& object, std::string_view name, bool& bad) {
    const json::Lookup found = json::find(object, name);
    if (found.count == 0) return nullptr;
    if (!found.once() || !found.value->is_string()) {
        bad = true;
        return nullptr;
    }
    const std::string& text = found.value->as_string();
    if (text.empty() || text.size() > max_ice_text_bytes || text.find('\0') != std::string::npos) {
        bad = true;
        return nullptr;
    }
    return &text;
}

}  // namespace

IceServersMember read_ice_servers(const json::Value& value) {
    if (!value.is_array()) return invalid("not an array");
    const json::Value::Array& list = value.as_array();
    if (list.size() > max_ice_servers) return invalid("more than 8 servers");

    // Starts out valid, so an empty array gives a valid list with no servers rather than an absent
    // one.
    IceServersMember out{IceServersMember::Kind::valid, {}, nullptr};
    std::size_t url_count = 0;
    for (const json::Value& entry : list) {
        if (!entry.is_object()) return invalid("a server that is not an object");
        const json::Lookup urls = json::find(entry, "urls");
        if (urls.count == 0) return invalid("a server without \"urls\"");
        if (!urls.once()) return invalid("a server with a repeated member");

        // Pointers into `value`, which outlives the loop, give the string and array forms one path
        // below.
        std::vector<const json::Value*> texts;
        if (urls.value->is_string()) {
            texts.push_back(urls.value);
        } else if (urls.value->is_array() && !urls.value->as_array().empty()) {
            // Counted before anything is copied, so that a huge list costs nothing more.
            if (urls.value->as_array().size() > max_ice_urls) return invalid("more than 16 URLs");
            for (const json::Value& u : urls.value->as_array()) texts.push_back(&u);
        } else {
            return invalid("\"urls\" is neither a string nor a non-empty array");
        }
        // The total runs across servers: entries with 8, 8 and 1 URLs reach 17, and the third one
        // makes the list invalid.
        url_count += texts.size();
        if (url_count > max_ice_urls) return invalid("more than 16 URLs");

        IceServer server;
        bool needs_credentials = false;
        for (const json::Value* text : texts) {
            if (!text->is_string()) return invalid("a URL that is not a string");
            const std::string& url = text->as_string();
            if (url.size() > max_ice_text_bytes) return invalid("a URL over 512 bytes");
            auto parsed = parse_ice_url(url);
            if (!parsed) return invalid(describe(parsed.error()));
            // One TURN URL is enough: a server listing a STUN and a TURN URL needs both texts.
            needs_credentials = needs_credentials || is_turn(*parsed);
            server.urls.push_back(url);
        }

        // Both texts are checked even for a STUN-only server, so an empty username there still
        // rejects the list.
        bool bad = false;
        const std::string* username = read_secret_text(entry, "username", bad);
        if (bad) return invalid("a \"username\" that is not a string of 1 to 512 bytes");
        const std::string* credential = read_secret_text(entry, "credential", bad);
        if (bad) return invalid("a \"credential\" that is not a string of 1 to 512 bytes");
        if (needs_credentials && (username == nullptr || credential == nullptr)) {
            return invalid("a TURN server without username and credential");
        }
        // For a STUN-only server, well-formed credentials are read but not passed on.
        if (needs_credentials) {
            server.username = *username;
            server.credential = *credential;
        }
        out.servers.push_back(std::move(server));
    }
    return out;
}

std::optional<StateReply> read_state_reply(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return std::nullopt;
    // Filled in by the branches below instead of returned from them, so that every parsed document
    // reaches the scrub.
    std::optional<StateReply> reply;
    if (doc->is_object()) {
        const json::Lookup state = json::find(*doc, "state");
        if (state.once() && state.value->is_string()) {
            reply = StateReply{state.value->as_string(), {}};
            const json::Lookup found = json::find(*doc, "ice_servers");
            if (found.count > 1) {
                reply->ice_servers = invalid("a repeated \"ice_servers\"");
            } else if (found.once()) {
                reply->ice_servers = read_ice_servers(*found.value);
            }
        }
    } else if (doc->is_array() && doc->as_array().size() == 1 && doc->as_array()[0].is_string()) {
        // The array form has no room for servers: ["x"] gives state "x" and an absent list.
        reply = StateReply{doc->as_array()[0].as_string(), {}};
    }
    // The document may hold credentials: no copy of them stays behind in freed memory.
    json::scrub(*doc);
    // The reply owns its strings, so the scrub above does not touch them.
    return reply;
}

}  // namespace tellura::protocol
