// How a command fails: a stable code the page branches on, and the customer's sentence for it.
// Every sentence a failed command can show lives in the one table of errors.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "native_stream/capture_failure.h"
#include "platform/shell.h"
#include "protocol/failure.h"

namespace tellura {

// Every way a command can fail. The code names (snake_case, see code_name) are stable: the page
// and tellura-invoke's users branch on them.
enum class ErrorCode {
    // Application state and consent.
    application_state_unavailable,
    start_first,
    allow_first,
    native_stream_unavailable,
    native_stream_not_running,
    data_folder_missing,
    identity_failed,
    // The support server.
    https_required,
    support_unreachable,
    invalid_response,
    session_unavailable,
    request_unavailable,
    offer_check_failed,
    invalid_offer,
    answer_not_sent,
    stream_not_published,
    answer_check_failed,
    invalid_native_answer,
    // The screen and the desktop's own sharing question.
    screen_unreachable,
    no_display,
    sharing_blocked,
    no_frame,
    sharing_dismissed,
    no_remote_input,
    no_portal,
    // The WebRTC stack (its own text goes to the log only).
    stream_start_failed,
    stream_connect_failed,
    // Remote control.
    input_no_access,
    pointer_blocked,
    click_blocked,
    key_blocked,
    // Calls that the page or a test tool got wrong, and broken invariants. Their text names the
    // command and, where there is one, the argument and the reader's explanation.
    unknown_command,
    invalid_call,
    invalid_request,
    invalid_args,
    invalid_argument,
    unexpected_error,
    stopped_before_finished,
};

inline constexpr std::size_t error_code_count =
    static_cast<std::size_t>(ErrorCode::stopped_before_finished) + 1;

// One row of the table: the code, its stable name, and its sentence. A sentence may hold the
// fields {command}, {argument} and {detail}, which error() fills in.
struct ErrorText {
    ErrorCode code;
    std::string_view name;
    std::string_view sentence;
};

// The whole table, in the order of ErrorCode.
std::span<const ErrorText> error_table();

std::string_view code_name(ErrorCode code);

// A failed command, as the page and tellura-invoke receive it.
struct CommandError {
    ErrorCode code;
    std::string message;  // the customer's sentence, fields filled in

    bool operator==(const CommandError&) const = default;
};

// For test failure output: "code_name: message".
std::ostream& operator<<(std::ostream& out, const CommandError& error);

// What fills a sentence's fields; absent ones stay empty.
struct ErrorFields {
    std::string_view command{};
    std::string_view argument{};
    std::string_view detail{};
};

// The error `code` with its sentence from the table, fields filled in from `fields` (one pass:
// text put in is never read again as a field).
CommandError error(ErrorCode code, const ErrorFields& fields = {});

// The code of each lower layer's failure.
ErrorCode error_code(protocol::Failure failure);
ErrorCode error_code(CaptureFailure failure);
ErrorCode error_code(platform::CallRefusal refusal);

// As the shell hands it to the page.
platform::CallError to_call_error(const CommandError& error);

}  // namespace tellura
