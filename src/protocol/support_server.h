// The support server's HTTPS API: seven endpoints under "/v1/assist/", their request bodies and
// reply records, and the Failure for each way they go wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "https/https_client.h"
#include "protocol/failure.h"
#include "protocol/ice_servers.h"

namespace tellura::protocol {

// The base URL for `server`: the default when it is empty or white space only, else the text
// as passed; trailing "/" removed; it must then begin with "https://" (byte for byte). Fails
// with Failure::https_required.
Result<std::string, Failure> base_url(std::string_view server, std::string_view default_base_url);

// Reads a reply record: one JSON object holding `member` exactly once as a string (other
// members ignored), or a JSON array of exactly one string. Absent when the body is invalid.
std::optional<std::string> read_reply_member(std::string_view body, std::string_view member);

// What identifies this device's session to the server, as stored after `start`.
struct SessionPeer {
    std::string_view base;        // base URL
    std::string_view code;        // session code
    std::string_view public_key;  // device public key text
};

struct StartRequest {
    std::string_view code;  // the Tellura ID
    std::string_view device_id;
    std::string_view name;
    std::string_view platform;
    std::string_view public_key;
};

// Each call is one exchange on the calling thread; a failure is the endpoint's Failure.
// The status decides first: only a 2xx body is read, up to 64 KiB for records and 1 MiB for SDP
// texts, and a longer one ends the exchange as it arrives and gives the endpoint's invalid-reply
// failure. Error pages, "nothing yet" 404s and the answer and native-offer replies are never read.
class SupportServer {
public:
    explicit SupportServer(const HttpsClient& client) : client_(client) {}

    // The session code of the start reply.
    Result<std::string, Failure> start(std::string_view base, const StartRequest& r) const;
    // The session state and its STUN and TURN servers (see read_state_reply).
    Result<StateReply, Failure> status(const SessionPeer& peer) const;
    Result<StateReply, Failure> consent(const SessionPeer& peer, bool allow) const;
    // The technician's offer, or nothing yet (404).
    Result<std::optional<std::string>, Failure> offer(const SessionPeer& peer) const;
    Result<Ok, Failure> answer(const SessionPeer& peer, std::string_view sdp) const;
    Result<Ok, Failure> native_offer(const SessionPeer& peer, std::string_view sdp) const;
    // The technician's answer to the native offer, or nothing yet (404).
    Result<std::optional<std::string>, Failure> native_answer(const SessionPeer& peer) const;

private:
    const HttpsClient& client_;
};

}  // namespace tellura::protocol
