// native_capture_preflight, start_native_stream and native_session_answer.
#include "https/https_client.h"
#include "main/command_groups.h"
#include "native_stream/preflight.h"
#include "native_stream/stream_commands.h"
#include "platform/capture.h"

namespace tellura {
namespace {

CommandResult preflight(const Arguments&, CommandContext&) {
    auto capture = platform::make_screen_capture();
    auto r = native_capture_preflight(*capture);
    if (!r) return fail(std::move(r).error());
    return nlohmann::json(nullptr);
}

CommandResult start_stream(const Arguments&, CommandContext& context) {
    auto capture = platform::make_screen_capture();
    const HttpsClient https(context.settings.extra_ca_pem, context.closing);
    auto r = start_native_stream(context.state, https, *capture);
    if (!r) return fail(std::move(r).error());
    return nlohmann::json(nullptr);
}

CommandResult stream_answer(const Arguments&, CommandContext& context) {
    const HttpsClient https(context.settings.extra_ca_pem, context.closing);
    auto r = native_session_answer(context.state, https);
    if (!r) return fail(std::move(r).error());
    return nlohmann::json(*r);
}

}  // namespace

void add_native_stream_commands(std::vector<Command>& commands) {
    commands.push_back({"start_native_stream", start_stream});
    commands.push_back({"native_session_answer", stream_answer});
    commands.push_back({"native_capture_preflight", preflight});
}

}  // namespace tellura
