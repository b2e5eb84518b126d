/*
 * Holds the name and sentence of each error code, builds the finished error from them, and
 * translates the failures of lower layers into these codes. A failure typically passes through
 * error_code, which picks the code, then error, which fills in the sentence, and to_call_error,
 * which makes the form the shell takes. The table is constant and indexed directly by the code's
 * number, so its order must follow the enum; a compile-time check enforces that.
 */
#include "main/errors.h"

namespace tellura {
namespace {

using enum ErrorCode;

// The customer's sentences, byte for byte as the page shows them.
constexpr std::array<ErrorText, error_code_count> table{{
    {application_state_unavailable, "application_state_unavailable",
     "Application state is unavailable."},
    {start_first, "start_first", "Start Tellura Assist first."},
    {allow_first, "allow_first", "Allow the technician's request in Tellura first."},
    {native_stream_unavailable, "native_stream_unavailable",
     "Native screen stream is unavailable."},
    {native_stream_not_running, "native_stream_not_running",
     "Native screen stream is not running."},
    {data_folder_missing, "data_folder_missing",
     "Tellura could not locate its application-data folder."},
    {identity_failed, "identity_failed", "Tellura could not securely create its device identity."},
    {https_required, "https_required", "Tellura Assist requires a secure HTTPS support server."},
    {support_unreachable, "support_unreachable",
     "Could not reach Orvane Tellura. Check your internet connection."},
    {invalid_response, "invalid_response", "The support service returned an invalid response."},
    {session_unavailable, "session_unavailable", "The support session is no longer available."},
    {request_unavailable, "request_unavailable", "The support request is no longer available."},
    {offer_check_failed, "offer_check_failed", "Could not check for a technician session request."},
    {invalid_offer, "invalid_offer", "The support service returned an invalid session offer."},
    {answer_not_sent, "answer_not_sent", "Could not send the secure session answer."},
    {stream_not_published, "stream_not_published",
     "Could not publish the secure native screen stream."},
    {answer_check_failed, "answer_check_failed",
     "Could not check for the technician's secure connection."},
    {invalid_native_answer, "invalid_native_answer",
     "The support service returned an invalid native session answer."},
    {screen_unreachable, "screen_unreachable",
     "Tellura cannot reach your screen. Open Tellura from your desktop session, then try again."},
    {no_display, "no_display", "No shareable display is available."},
    {sharing_blocked, "sharing_blocked",
     "Your desktop refused screen sharing. Allow Tellura to share your screen, then try again."},
    {no_frame, "no_frame", "Your desktop did not provide a picture of the screen. Try again."},
    {sharing_dismissed, "sharing_dismissed",
     "You cancelled your desktop's screen-sharing question. Press Allow to be asked again, then "
     "choose Share."},
    {no_remote_input, "no_remote_input",
     "Your desktop shared the screen without remote control. Press Allow, then switch on remote "
     "interaction in your desktop's question before you choose Share."},
    {no_portal, "no_portal",
     "Your desktop offers Tellura no screen sharing: its desktop portal (xdg-desktop-portal) is "
     "missing. Install it, then try again."},
    {stream_start_failed, "stream_start_failed",
     "Tellura could not start the secure screen stream. Try again."},
    {stream_connect_failed, "stream_connect_failed",
     "Tellura could not connect the secure screen stream to your technician."},
    {input_no_access, "input_no_access",
     "Your desktop does not allow Tellura to control the pointer and keyboard."},
    {pointer_blocked, "pointer_blocked",
     "Remote pointer movement was blocked by the operating system."},
    {click_blocked, "click_blocked", "Remote mouse click was blocked by the operating system."},
    {key_blocked, "key_blocked", "Remote key press was blocked by the operating system."},
    {unknown_command, "unknown_command", "command {command} not found"},
    {invalid_call, "invalid_call", "invalid call: {detail}"},
    {invalid_request, "invalid_request", "invalid request: {detail}"},
    {invalid_args, "invalid_args", "invalid args for command `{command}`: {detail}"},
    {invalid_argument, "invalid_argument",
     "invalid args `{argument}` for command `{command}`: {detail}"},
    {unexpected_error, "unexpected_error",
     "Tellura Assist hit an unexpected error while running {command}."},
    {stopped_before_finished, "stopped_before_finished",
     "Tellura Assist stopped before the command finished."},
}};

// The table is indexed by code: a row out of place is a build error, not a wrong sentence.
constexpr bool in_code_order() {
    // A forgotten row is caught as well: the array's size is fixed, so the last element would be
    // zero-initialized, and its code 0 does not match its index.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (static_cast<std::size_t>(table[i].code) != i) return false;
    }
    return true;
}
// The table's size comes from stopped_before_finished, so that code must stay the last in the
// enum. One added after it would not be counted, and this check would not ask for its row.
static_assert(in_code_order(), "the error table must list every ErrorCode once, in order");

}  // namespace

// The span and the text it leads to are constants that live as long as the program, so callers may
// keep them.
std::span<const ErrorText> error_table() { return table; }

// at() throws std::out_of_range for a number outside the enum instead of reading past the table.
// The returned view points at a string literal and does not expire.
std::string_view code_name(ErrorCode code) { return table.at(static_cast<std::size_t>(code)).name; }

std::ostream& operator<<(std::ostream& out, const CommandError& error) {
    return out << code_name(error.code) << ": " << error.message;
}

// Copies the sentence piece by piece, replacing each {field} on the way. For "command {command}
// not found" and the command "foo", the first round finds the braces at 8 and 16, appends "command
// " and "foo", and goes on at 17; the second finds no brace and appends " not found".
CommandError error(ErrorCode code, const ErrorFields& fields) {
    const std::string_view sentence = table.at(static_cast<std::size_t>(code)).sentence;
    std::string message;
    // Only a starting size to save reallocations; the string still grows if the result is longer.
    message.reserve(sentence.size() + fields.command.size() + fields.detail.size());
    std::size_t at = 0;
    while (at < sentence.size()) {
        const std::size_t open = sentence.find('{', at);
        // With no opening brace, `close` becomes npos too, so the single test below covers both a
        // sentence without further fields and a brace that is not closed. In both cases the rest
        // is copied as it stands.
        const std::size_t close = open == std::string_view::npos ? open : sentence.find('}', open);
        if (close == std::string_view::npos) {
            message += sentence.substr(at);
            break;
        }
        // Appends the plain text before the brace, which is empty when a field stands at the very
        // start or directly after another.
        message += sentence.substr(at, open - at);
        const std::string_view field = sentence.substr(open + 1, close - open - 1);
        if (field == "command") {
            message += fields.command;
        } else if (field == "argument") {
            message += fields.argument;
        } else if (field == "detail") {
            message += fields.detail;
        } else {
            // An unknown field name is kept with its braces, so that a misspelt field in the table
            // shows up in the message instead of vanishing.
            message += sentence.substr(open, close - open + 1);
        }
        // The position moves through the table's sentence, not through the message, so braces
        // inside a filled-in detail are left alone.
        at = close + 1;
    }
    return {code, std::move(message)};
}

// The bare names returned are ErrorCode values, brought in by the `using enum` at the top; the
// qualified ones belong to the lower layer. Some pairs differ in name: start_failed becomes
// support_unreachable, and status_failed becomes session_unavailable.
ErrorCode error_code(protocol::Failure failure) {
    using protocol::Failure;
    switch (failure) {
    case Failure::https_required: return https_required;
    case Failure::start_failed: return support_unreachable;
    case Failure::invalid_response: return invalid_response;
    case Failure::status_failed: return session_unavailable;
    case Failure::consent_failed: return request_unavailable;
    case Failure::offer_failed: return offer_check_failed;
    case Failure::invalid_offer: return invalid_offer;
    case Failure::answer_failed: return answer_not_sent;
    case Failure::native_offer_failed: return stream_not_published;
    case Failure::native_answer_failed: return answer_check_failed;
    case Failure::invalid_native_answer: return invalid_native_answer;
    }
    // Covers a value outside the enum. It stands after the switch and not in a default case, so
    // that the compiler can still warn about a failure without a mapping.
    return unexpected_error;
}

// Each cause keeps a code of its own because the sentences ask the customer for different steps:
// after `dismissed` to press Allow again, after `no_portal` to install the portal.
ErrorCode error_code(CaptureFailure failure) {
    switch (failure) {
    case CaptureFailure::permission: return screen_unreachable;
    case CaptureFailure::no_display: return no_display;
    case CaptureFailure::blocked: return sharing_blocked;
    case CaptureFailure::no_frame: return no_frame;
    case CaptureFailure::dismissed: return sharing_dismissed;
    case CaptureFailure::no_remote_input: return no_remote_input;
    case CaptureFailure::no_portal: return no_portal;
    }
    return unexpected_error;
}

// Yields the code alone. The sentences of these codes have fields, so the caller must pass the
// command or detail to error(); left out, invalid_call would read "invalid call: " with nothing
// after it.
ErrorCode error_code(platform::CallRefusal refusal) {
    using platform::CallRefusal;
    switch (refusal) {
    case CallRefusal::invalid_call: return invalid_call;
    case CallRefusal::invalid_args: return invalid_args;
    case CallRefusal::unexpected_error: return unexpected_error;
    case CallRefusal::stopped_before_finished: return stopped_before_finished;
    }
    return unexpected_error;
}

// The code travels as its stable name, such as "start_first", not as its number, so reordering the
// enum does not change what the receiver sees. The message is copied as already filled in.
platform::CallError to_call_error(const CommandError& error) {
    return {std::string(code_name(error.code)), error.message};
}

}  // namespace tellura
