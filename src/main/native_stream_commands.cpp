// native_capture_preflight, start_native_stream and native_session_answer.
#include "main/native_stream_commands.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/log.h"
#include "control/remote_input.h"
#include "https/https_client.h"
#include "main/command_groups.h"
#include "main/errors.h"
#include "native_stream/display_selection.h"
#include "native_stream/native_stream.h"
#include "native_stream/preflight.h"
#include "platform/capture.h"
#include "platform/input.h"
#include "platform/memory.h"
#include "protocol/support_server.h"

namespace tellura {
namespace {

long long whole_pixels(double points) {
    if (!(points > 0)) return 0;  // NaN too
    return std::llround(std::min(points, 1e9));
}

// Where the technician's pointer lands: the shared display's rectangle on the screen, in the
// same whole pixels as the greeting announces.
platform::ScreenRect screen_rect(const platform::CaptureDisplay& display) {
    return {display.x_points, display.y_points,
            static_cast<std::uint32_t>(whole_pixels(display.width_points)),
            static_cast<std::uint32_t>(whole_pixels(display.height_points))};
}

}  // namespace

std::string display_greeting(const platform::CaptureDisplay& display, StreamSize stream) {
    return R"({"type":"display","width":)" + std::to_string(whole_pixels(display.width_points)) +
           R"(,"height":)" + std::to_string(whole_pixels(display.height_points)) +
           R"(,"stream_width":)" + std::to_string(stream.width) + R"(,"stream_height":)" +
           std::to_string(stream.height) + "}";
}

Result<Ok, CommandError> start_native_stream(AppState& state, const HttpsClient& https,
                                             const std::string& extra_ca_pem,
                                             platform::ScreenCapture& capture,
                                             std::shared_ptr<platform::InputInjector> injector,
                                             const std::stop_token& stop) {
    auto session = copy_session(state);
    if (!session) return fail(std::move(session).error());
    if (!session->customer_allowed) return fail(error(ErrorCode::allow_first));

    // The stream this one replaces ends now, input and pictures, not once the new offer is
    // posted: its technician's hold on the input ends with the request for a new stream.
    std::uint64_t endings = 0;
    bool paused = false;
    std::shared_ptr<NativeStream> replaced;
    std::shared_ptr<RemoteInput> replaced_input;
    if (state.native_stream.with([&](RunningStream& running) {
            replaced = std::move(running.stream);
            replaced_input = std::move(running.input);
            endings = running.endings;
            paused = running.control_paused;
        }) == SlotAccess::broken) {
        return fail(error(ErrorCode::native_stream_unavailable));
    }
    if (replaced) {
        replaced->stop();
        replaced.reset();
        replaced_input.reset();
        log::debug("native stream replaced: the previous one is stopped");
        // Its encoder, pipeline and threads are gone now; hand their memory back.
        platform::release_free_memory();
    }

    // Where the desktop asks the customer itself, its question came up with their Allow; the
    // stream starts once they answered it, so the answer takes nothing from the offer's bound.
    if (auto granted = capture.await_sharing(stop); !granted) {
        log::debug("start_native_stream: desktop sharing: ", granted.error().detail);
        if (const auto refusal = sharing_refusal(granted.error().kind)) {
            return fail(error(error_code(*refusal)));
        }
        if (granted.error().kind == platform::CaptureErrorKind::unavailable) {
            return fail(error(ErrorCode::allow_first));  // nothing was asked
        }
        return fail(error(ErrorCode::sharing_blocked));
    }

    auto selection = select_capture_display(capture);
    if (!selection) return fail(error(error_code(selection.error())));
    const StreamSize size = selection->size;

    // The display's size is fixed for the stream's life: the greeting is its only report. The
    // technician's input lives exactly as long as the stream: the stream stops it first.
    auto input = RemoteInput::start(std::move(injector), screen_rect(selection->display), paused);
    auto started =
        NativeStream::start(capture.screenshot_source(selection->display, size.width, size.height),
                            size.width, size.height, display_greeting(selection->display, size),
                            input, std::move(session->ice_servers), extra_ca_pem);
    if (!started) {
        // The WebRTC stack's own words are for the developer; the customer gets the table's.
        log::debug("start_native_stream: the stream did not start: ", started.error());
        return fail(error(ErrorCode::stream_start_failed));
    }
    std::shared_ptr<NativeStream> stream = std::move(started->stream);

    auto posted = protocol::SupportServer(https).native_offer(
        {session->server, session->code, session->public_key}, started->offer);
    if (!posted) return fail(error(error_code(posted.error())));  // `stream` stops as it goes

    // A stop or a withdrawal that came while this stream was being made has ended sharing: the
    // stream is not kept (it stops as it goes).
    bool stored = false;
    const SlotAccess access = state.native_stream.with([&](RunningStream& running) {
        if (running.endings != endings) return;
        running.stream = std::move(stream);
        running.input = input;
        paused = running.control_paused;
        stored = true;
    });
    if (access == SlotAccess::broken) return fail(error(ErrorCode::native_stream_unavailable));
    if (!stored) return fail(error(ErrorCode::allow_first));
    input->set_paused(paused);  // a pause that came meanwhile holds for this stream too
    return Ok{};
}

Result<bool, CommandError> native_session_answer(AppState& state, const HttpsClient& https) {
    auto session = copy_session(state);
    if (!session) return fail(std::move(session).error());

    auto answer = protocol::SupportServer(https).native_answer(
        {session->server, session->code, session->public_key});
    if (!answer) return fail(error(error_code(answer.error())));
    if (!*answer) return false;

    // Applied outside the lock, so that a stop never waits for it; a stream stopped meanwhile
    // refuses the answer.
    std::shared_ptr<NativeStream> stream;
    if (state.native_stream.with([&](RunningStream& running) { stream = running.stream; }) ==
        SlotAccess::broken) {
        return fail(error(ErrorCode::native_stream_unavailable));
    }
    if (!stream) return fail(error(ErrorCode::native_stream_not_running));
    auto applied = stream->apply_answer(**answer);
    if (!applied) {
        log::debug("native_session_answer: the answer was not applied: ", applied.error());
        return fail(error(ErrorCode::stream_connect_failed));
    }
    return true;
}

bool stop_running_stream(AppState& state, platform::Desktop& desktop) {
    std::shared_ptr<NativeStream> stream;
    std::shared_ptr<RemoteInput> input;
    const SlotAccess access = state.native_stream.with([&](RunningStream& running) {
        stream = std::move(running.stream);
        input = std::move(running.input);
        running.control_paused = false;
        ++running.endings;
    });
    if (stream) {
        stream->stop();
        stream.reset();
        log::debug("native stream stopped");
        platform::release_free_memory();
    }
    // A sharing session the desktop granted for a stream that never started ends as well.
    desktop.capture()->end_sharing();
    return access == SlotAccess::done;
}

void withdraw_at_once(AppState& state, platform::Desktop& desktop) {
    (void)state.session.with([](std::optional<Session>& s) {
        if (s) s->customer_allowed = false;
    });
    stop_running_stream(state, desktop);
}

namespace {

CommandResult preflight(const Arguments&, CommandContext& context) {
    auto r = native_capture_preflight(*context.desktop.capture());
    if (!r) return fail(error(error_code(r.error())));
    return nlohmann::json(nullptr);
}

CommandResult start_stream(const Arguments&, CommandContext& context) {
    const HttpsClient https(context.settings.extra_ca_pem, context.closing);
    auto r =
        start_native_stream(context.state, https, context.settings.extra_ca_pem,
                            *context.desktop.capture(), context.desktop.input(), context.closing);
    if (!r) {
        log::debug("start_native_stream: ", code_name(r.error().code), ": ", r.error().message);
        return fail(std::move(r).error());
    }
    log::debug("native stream started, offer sent");
    return nlohmann::json(nullptr);
}

CommandResult stream_answer(const Arguments&, CommandContext& context) {
    const HttpsClient https(context.settings.extra_ca_pem, context.closing);
    auto r = native_session_answer(context.state, https);
    if (!r) {
        log::debug("native_session_answer: ", code_name(r.error().code), ": ", r.error().message);
        return fail(std::move(r).error());
    }
    if (*r) log::debug("native stream: the technician's answer is applied");
    return nlohmann::json(*r);
}

}  // namespace

void add_native_stream_commands(std::vector<Command>& commands) {
    commands.push_back({"start_native_stream", start_stream});
    commands.push_back({"native_session_answer", stream_answer});
    commands.push_back({"native_capture_preflight", preflight});
}

}  // namespace tellura
