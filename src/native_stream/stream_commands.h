// The two commands that drive the native stream once the customer has consented:
// start_native_stream and native_session_answer.
#pragma once

#include "common/result.h"
#include "https/https_client.h"
#include "main/app_state.h"
#include "platform/capture.h"

namespace tellura {

// Selects the display, creates the run time and the publisher, starts the capture loop, posts
// the offer and stores the stream, stopping the one it replaces. The error is a customer text
// or the WebRTC stack's own text. Blocks for up to about 4 s of candidate gathering.
Result<Ok, std::string> start_native_stream(AppState& state, const HttpsClient& https,
                                            platform::ScreenCapture& capture);

// True once the technician's answer has been applied to the running stream, false while the
// server has none yet.
Result<bool, std::string> native_session_answer(AppState& state, const HttpsClient& https);

}  // namespace tellura
