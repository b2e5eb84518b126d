// The commands that drive the native stream once the customer has consented:
// start_native_stream and native_session_answer.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "https/https_client.h"
#include "main/app_state.h"
#include "main/errors.h"
#include "native_stream/display_selection.h"
#include "platform/capture.h"
#include "platform/desktop.h"
#include "platform/input.h"

namespace tellura {

// The control channel's first message:
// {"type":"display","width":W,"height":H,"stream_width":SW,"stream_height":SH}, the display's
// size in screen pixels (rounded; 0 for a size that is not a positive number), which the
// pointer's fractions address, and the stream's picture size.
std::string display_greeting(const platform::CaptureDisplay& display, StreamSize stream);

// Stops the stream it replaces (input and pictures) first, then selects the display, starts the
// stream, posts its offer and stores it, unless a stop or withdrawal (stop_running_stream) came
// meanwhile: then it fails with allow_first. Runs only once the customer has allowed the current
// session's request in this process (`Session::customer_allowed`); otherwise fails with
// allow_first and sends nothing. Where the desktop asks the customer itself (Wayland),
// first waits until they answered the question that their Allow raised
// (ScreenCapture::request_sharing), or `stop`. A failure of the WebRTC stack is logged and fails
// with stream_start_failed. Then blocks for up to about 4 s of candidate gathering. The
// technician's control messages are applied through `injector` (the desktop's) inside the selected
// display, on the stream's own input thread, until the stream stops. `extra_ca_pem` (as HttpsClient
// takes it) is trusted for the session's turns: servers as well.
Result<Ok, CommandError> start_native_stream(AppState& state, const HttpsClient& https,
                                             const std::string& extra_ca_pem,
                                             platform::ScreenCapture& capture,
                                             std::shared_ptr<platform::InputInjector> injector,
                                             const std::stop_token& stop = {});

// True once the technician's answer has been applied to the running stream, false while the
// server has none yet. An answer the stream refuses is logged and fails with
// stream_connect_failed.
Result<bool, CommandError> native_session_answer(AppState& state, const HttpsClient& https);

// Stops the running stream, if there is one: input, capture, connection and run time end before
// it returns, and the customer's pause is cleared; then ends a sharing session of `desktop` that
// no stream took. A start under way stores nothing. Never waits behind another command. False
// when the stream's lock is broken.
bool stop_running_stream(AppState& state, platform::Desktop& desktop);

// The customer's stop or withdrawal, as it takes effect before its command runs: the current
// session's Allow is cleared and the running stream stopped (as stop_running_stream). Any thread.
void withdraw_at_once(AppState& state, platform::Desktop& desktop);

}  // namespace tellura
