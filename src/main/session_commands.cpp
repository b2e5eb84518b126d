// start_session, session_status, answer_consent, stop_native_stream, session_offer,
// submit_session_answer.
#include <cstdlib>
#include <filesystem>

#include "common/log.h"
#include "common/text.h"
#include "identity/managed_identity.h"
#include "main/command_groups.h"
#include "main/errors.h"
#include "main/identity_location.h"
#include "main/native_stream_commands.h"
#include "platform/capture.h"
#include "protocol/support_server.h"

namespace tellura {
namespace {

constexpr const char* default_customer_name = "Customer device";
constexpr const char* waiting_for_technician = "waiting_for_technician";
constexpr const char* consent_granted = "consent_granted";
// The platform name the support server knows this client by.
constexpr const char* platform_name = "linux";

nlohmann::json customer_session(const std::string& code, const std::string& state) {
    return {{"code", code}, {"state", state}};
}

const char* kind_name(orvane::IdentityError::Kind kind) {
    switch (kind) {
    case orvane::IdentityError::Kind::InvalidKey: return "invalid key";
    case orvane::IdentityError::Kind::Io: return "file access";
    case orvane::IdentityError::Kind::Json: return "invalid record";
    }
    return "unknown";
}

protocol::SessionPeer peer_of(const Session& s) { return {s.server, s.code, s.public_key}; }

// Keeps the servers a status or consent reply named for the session: none when it named none,
// the previous ones when its list was invalid (the exchange has logged why).
bool keep_ice_servers(AppState& state, const std::string& code,
                      protocol::IceServersMember& member) {
    using Kind = protocol::IceServersMember::Kind;
    if (member.kind == Kind::invalid) return true;
    return set_ice_servers(state, code, std::move(member.servers));
}

CommandResult start_session(const Arguments& args, CommandContext& context) {
    auto name_arg = args.string("name");
    if (!name_arg) return fail(std::move(name_arg).error());
    auto server_arg = args.string("server");
    if (!server_arg) return fail(std::move(server_arg).error());

    auto base = protocol::base_url(*server_arg, context.settings.default_base_url);
    if (!base) return fail(error(error_code(base.error())));

    const std::string name = is_blank(*name_arg) ? default_customer_name : *name_arg;

    const auto location = identity_location(std::getenv("HOME"), std::getenv("XDG_DATA_HOME"));
    if (!location) {
        log::debug("start_session: neither XDG_DATA_HOME nor HOME is an absolute path");
        return fail(error(ErrorCode::data_folder_missing));
    }
    const std::filesystem::path& file = location->file;
    // Earlier builds kept the identity elsewhere; it moves once so the Tellura ID stays.
    auto moved = move_legacy_identity(*location);
    if (!moved) {
        log::debug("identity store: moving the earlier identity file: ", moved.error());
        return fail(error(ErrorCode::identity_failed));
    }
    if (*moved == IdentityMove::moved) {
        log::debug("identity store: moved ", location->legacy_file.string(), " to ", file.string());
    }
    auto identity = orvane::ManagedIdentity::load_or_create(file);
    if (!identity) {
        // The cause is the system's or the JSON reader's text, never the key.
        log::debug("identity store ", file.string(), ": ", kind_name(identity.error().kind), ": ",
                   identity.error().cause);
        return fail(error(ErrorCode::identity_failed));
    }
    const std::string public_key = identity->identity.public_key_base64url();

    const HttpsClient client(context.settings.extra_ca_pem, context.closing);
    auto code = protocol::SupportServer(client).start(
        *base, {identity->remote_id, identity->device_id, name, platform_name, public_key});
    if (!code) return fail(error(error_code(code.error())));

    Session session{std::move(*base), *code, public_key};
    if (context.state.session.with([&](std::optional<Session>& s) { s = std::move(session); }) ==
        SlotAccess::broken) {
        log::warning("start_session: the session slot is broken");
        return fail(error(ErrorCode::application_state_unavailable));
    }
    log::debug("session ", *code, " started, waiting for a technician");
    return customer_session(*code, waiting_for_technician);
}

CommandResult session_status(const Arguments&, CommandContext& context) {
    auto session = copy_session(context.state);
    if (!session) return fail(std::move(session).error());
    const HttpsClient client(context.settings.extra_ca_pem, context.closing);
    auto reply = protocol::SupportServer(client).status(peer_of(*session));
    if (!reply) return fail(error(error_code(reply.error())));
    if (!keep_ice_servers(context.state, session->code, reply->ice_servers)) {
        return fail(error(ErrorCode::application_state_unavailable));
    }
    const std::string& state = reply->state;
    if (state != consent_granted) {
        // The server or the technician withdrew: nothing runs or starts on the old consent.
        set_customer_allowed(context.state, session->code, false);
        if (!stop_running_stream(context.state, context.desktop)) {
            return fail(error(ErrorCode::native_stream_unavailable));
        }
    }
    return customer_session(session->code, state);
}

CommandResult answer_consent(const Arguments& args, CommandContext& context) {
    auto allow = args.boolean("allow");
    if (!allow) return fail(std::move(allow).error());
    auto session = copy_session(context.state);
    if (!session) return fail(std::move(session).error());
    if (*allow) {
        // Where the desktop asks the customer itself (Wayland), its question follows their Allow
        // at once, while the server hears of it.
        context.desktop.capture()->request_sharing();
    } else {
        // A decline takes effect here at once, whatever the server answers.
        set_customer_allowed(context.state, session->code, false);
        if (!stop_running_stream(context.state, context.desktop)) {
            return fail(error(ErrorCode::native_stream_unavailable));
        }
    }
    const HttpsClient client(context.settings.extra_ca_pem, context.closing);
    auto reply = protocol::SupportServer(client).consent(peer_of(*session), *allow);
    if (!reply) return fail(error(error_code(reply.error())));
    if (!keep_ice_servers(context.state, session->code, reply->ice_servers) ||
        (*allow && !set_customer_allowed(context.state, session->code, true))) {
        return fail(error(ErrorCode::application_state_unavailable));
    }
    log::debug("session ", session->code, ": consent ", *allow ? "given" : "refused", ", state ",
               reply->state);
    return customer_session(session->code, reply->state);
}

// Stops the stream at once, then withdraws the consent at the server. A failure to reach the
// server does not undo the stop.
CommandResult stop_native_stream(const Arguments&, CommandContext& context) {
    auto session = copy_session(context.state);
    if (!session) return fail(std::move(session).error());
    set_customer_allowed(context.state, session->code, false);
    if (!stop_running_stream(context.state, context.desktop)) {
        return fail(error(ErrorCode::native_stream_unavailable));
    }
    const HttpsClient client(context.settings.extra_ca_pem, context.closing);
    auto reply = protocol::SupportServer(client).consent(peer_of(*session), false);
    if (!reply) return fail(error(error_code(reply.error())));
    if (!keep_ice_servers(context.state, session->code, reply->ice_servers)) {
        return fail(error(ErrorCode::application_state_unavailable));
    }
    log::debug("session ", session->code, ": sharing stopped, state ", reply->state);
    return customer_session(session->code, reply->state);
}

// A stop, and a decline or withdrawal of the consent, end sharing as the customer clicks: the
// command in flight may be waiting on the server for seconds. Its own call follows in order.
void stop_at_once(const Arguments&, CommandContext& context) {
    withdraw_at_once(context.state, context.desktop);
}

void decline_at_once(const Arguments& args, CommandContext& context) {
    auto allow = args.boolean("allow");
    if (allow && !*allow) withdraw_at_once(context.state, context.desktop);
}

CommandResult session_offer(const Arguments&, CommandContext& context) {
    auto session = copy_session(context.state);
    if (!session) return fail(std::move(session).error());
    const HttpsClient client(context.settings.extra_ca_pem, context.closing);
    auto offer = protocol::SupportServer(client).offer(peer_of(*session));
    if (!offer) return fail(error(error_code(offer.error())));
    if (!*offer) return nlohmann::json(nullptr);
    log::debug("session ", session->code, ": technician offer received");
    return nlohmann::json(std::move(**offer));
}

CommandResult submit_session_answer(const Arguments& args, CommandContext& context) {
    auto sdp = args.string("sdp");
    if (!sdp) return fail(std::move(sdp).error());
    auto session = copy_session(context.state);
    if (!session) return fail(std::move(session).error());
    const HttpsClient client(context.settings.extra_ca_pem, context.closing);
    auto sent = protocol::SupportServer(client).answer(peer_of(*session), *sdp);
    if (!sent) return fail(error(error_code(sent.error())));
    log::debug("session ", session->code, ": answer sent");
    return nlohmann::json(nullptr);
}

}  // namespace

void add_session_commands(std::vector<Command>& commands) {
    commands.push_back({"start_session", start_session});
    commands.push_back({"session_status", session_status});
    commands.push_back({"answer_consent", answer_consent, decline_at_once});
    commands.push_back({"stop_native_stream", stop_native_stream, stop_at_once});
    commands.push_back({"session_offer", session_offer});
    commands.push_back({"submit_session_answer", submit_session_answer});
}

}  // namespace tellura
