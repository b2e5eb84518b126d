// The status and consent replies with their "ice_servers" member on arbitrary bodies. Checks the
// reader against its contract: the state is read exactly as read_reply_member reads it, and a
// list that is kept holds only what the bounds and the URL reader allow.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/ice_url.h"
#include "fuzz/fuzz_check.h"
#include "protocol/ice_servers.h"
#include "protocol/support_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tellura;
    using namespace tellura::protocol;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto reply = read_state_reply(body);
    const auto state = read_reply_member(body, "state");
    FUZZ_CHECK(reply.has_value() == state.has_value());
    if (!reply) return 0;
    FUZZ_CHECK(reply->state == *state);
    const IceServersMember& m = reply->ice_servers;
    FUZZ_CHECK((m.kind == IceServersMember::Kind::invalid) == (m.why != nullptr));
    FUZZ_CHECK(m.kind == IceServersMember::Kind::valid || m.servers.empty());
    FUZZ_CHECK(m.servers.size() <= max_ice_servers);
    std::size_t urls = 0;
    for (const IceServer& server : m.servers) {
        FUZZ_CHECK(!server.urls.empty());
        bool turn = false;
        for (const std::string& url : server.urls) {
            FUZZ_CHECK(url.size() <= max_ice_text_bytes);
            const auto parsed = parse_ice_url(url);
            FUZZ_CHECK(parsed.ok());
            turn = turn || parsed->scheme != IceUrl::Scheme::stun;
        }
        urls += server.urls.size();
        // Credentials are kept for TURN servers only, and then both are there.
        FUZZ_CHECK(turn == !server.username.empty());
        FUZZ_CHECK(turn == !server.credential.empty());
        FUZZ_CHECK(server.username.size() <= max_ice_text_bytes);
        FUZZ_CHECK(server.credential.size() <= max_ice_text_bytes);
    }
    FUZZ_CHECK(urls <= max_ice_urls);
    return 0;
}
