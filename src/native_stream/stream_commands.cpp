/*
 * Start builds a complete new stream in local variables and touches the shared slot in
 * `state.native_stream` only at the end, so a failure at an earlier step returns its error and
 * leaves a running stream as it was. The answer command then reaches that stream through the same
 * slot and hands its publisher what the server returned. Both work on a copy of the session, and
 * both access the slot through `with`.
 */
#include "native_stream/stream_commands.h"

#include <memory>

#include "native_stream/display_selection.h"
#include "native_stream/native_stream.h"
#include "native_stream/stream_runtime.h"
#include "native_stream/webrtc_publisher.h"
#include "platform/memory.h"
#include "protocol/support_server.h"

namespace tellura {

Result<Ok, std::string> start_native_stream(AppState& state, const HttpsClient& https,
                                            platform::ScreenCapture& capture) {
    auto session = copy_session(state);
    if (!session) return fail(std::move(session).error());

    auto selection = select_capture_display(capture);
    if (!selection) return fail(std::move(selection).error());
    const StreamSize size = selection->size;

    auto runtime = StreamRuntime::create();
    if (!runtime) return fail(std::move(runtime).error());

    auto created = WebRtc::create(**runtime, size.width, size.height);
    if (!created) return fail(std::move(created).error());  // the run time ends here
    // Only the publisher is moved out; `created->offer` stays intact for the post below.
    std::shared_ptr<WebRtc> publisher = std::move(created->publisher);

    auto started = NativeStream::start(
        own_runtime(std::move(runtime.value())), publisher,
        capture.screenshot_source(selection->display, size.width, size.height), size.width,
        size.height);
    if (!started) return fail("native screen capture: " + std::move(started).error());
    auto stream = std::make_shared<NativeStream>(std::move(started.value()));

    // Posted before the swap: if the server refuses the offer, the old stream keeps its place in
    // the slot.
    auto posted = protocol::SupportServer(https).native_offer(
        {session->server, session->code, session->public_key}, created->offer);
    if (!posted) return fail(std::move(posted).error());  // `stream` stops as it goes

    // The replaced stream is stopped under the lock: its capture thread is joined and its
    // connection closed before the new one is stored.
    const SlotAccess access = state.native_stream.with(
        [&](std::shared_ptr<NativeStream>& slot) { slot = std::move(stream); });
    // The replaced stream's encoder, pipeline and threads are gone now; hand their memory back.
    platform::release_free_memory();
    if (access == SlotAccess::broken) return fail(std::string(messages::native_stream_unavailable));
    return Ok{};
}

Result<bool, std::string> native_session_answer(AppState& state, const HttpsClient& https) {
    auto session = copy_session(state);
    if (!session) return fail(std::move(session).error());

    auto answer = protocol::SupportServer(https).native_answer(
        {session->server, session->code, session->public_key});
    if (!answer) return fail(std::move(answer).error());
    // The request succeeded but holds no answer yet. This returns before the slot is looked at, so
    // a caller gets false here even when no stream is running.
    if (!*answer) return false;

    // Stands as the result when the lambda returns early: the slot is empty, or its publisher is
    // not a `WebRtc`.
    Result<bool, std::string> result = fail(std::string(messages::native_stream_not_running));
    // The answer is applied inside `with`, so a concurrent start cannot replace the stream halfway
    // through.
    const SlotAccess access = state.native_stream.with([&](std::shared_ptr<NativeStream>& slot) {
        if (!slot) return;
        auto publisher = std::dynamic_pointer_cast<WebRtc>(slot->publisher());
        if (!publisher) return;
        auto applied = publisher->answer(**answer);
        if (applied) {
            result = true;
        } else {
            result = fail(std::move(applied).error());
        }
    });
    if (access == SlotAccess::broken) return fail(std::string(messages::native_stream_unavailable));
    return result;
}

}  // namespace tellura
