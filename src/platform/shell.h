// The desktop shell: one native window whose whole content is the built-in page, and the page
// bridge through which the page's scripts call named commands and receive promises.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tellura::platform {

// One file of the built-in page. The bytes live as long as the program (compiled in).
struct PageAsset {
    std::string_view path;          // relative to the page's origin, e.g. "icons/icon.png"
    std::string_view content_type;  // e.g. "text/html; charset=utf-8"
    std::span<const unsigned char> bytes;
};

// A refused page call as the page receives it: `String(reason)` is the message, and
// `reason.code` the stable code the page branches on.
struct CallError {
    std::string code;     // snake_case, e.g. "session_unavailable"
    std::string message;  // the customer's sentence
};

// Calls the shell refuses itself, before or instead of the handler's answer.
enum class CallRefusal {
    invalid_call,             // the message is not a call the bridge script makes
    invalid_args,             // the arguments did not arrive as JSON text
    unexpected_error,         // the handler threw
    stopped_before_finished,  // the reply was destroyed unsettled
};

// The page's error for a refusal of a call of `command`; `detail` says what was wrong.
using RefusalError = std::function<CallError(CallRefusal refusal, std::string_view command,
                                             std::string_view detail)>;

// Everything the shell needs to open its window; fixed when the program is built.
struct WindowConfig {
    std::string application_name;  // shown by the desktop for the program
    std::string label;             // the window's name within the application, e.g. "main"
    std::string title;
    int inner_width = 0;  // content size in logical units
    int inner_height = 0;
    bool resizable = true;
    std::string start_page;               // asset path loaded into the window
    std::string icon;                     // asset path of a PNG image
    std::string content_security_policy;  // sent with every asset of the page
    std::span<const PageAsset> assets;
    RefusalError refusal_error;  // required
};

// The JSON text of a command's result, or the error the page's promise is rejected with.
using CallOutcome = Result<std::string, CallError>;

// The answer to one page call. settle() may be called from any thread, at most once; the shell
// hands the outcome to the page on its UI thread and drops it if that page is gone by then.
// Destroying an unsettled reply rejects the call.
class PageReply {
public:
    virtual ~PageReply() = default;
    virtual void settle(CallOutcome outcome) = 0;
};

// Receives every page call on the shell's UI thread: the command name, the argument object as
// JSON text ("null" when the page passed none) and the reply to settle, now or later.
using PageCallHandler =
    std::function<void(std::string command, std::string args_json, std::shared_ptr<PageReply>)>;

class Shell {
public:
    virtual ~Shell() = default;

    // Opens the window, loads the start page and runs the event loop on the calling thread (the
    // UI thread) until the window is closed, also when the program is asked to end (on Linux:
    // SIGTERM, SIGINT, SIGHUP, caught while the shell exists). Fails, before any window exists,
    // when the configuration cannot be honoured (an asset is missing, the icon is not a PNG).
    virtual Result<Ok, std::string> run(const WindowConfig& config, PageCallHandler on_call) = 0;

    // Closes the window, which ends run(). Callable from any thread, also before run().
    virtual void close() = 0;
};

// Connects to the desktop session as the program `application_id` (reverse-domain). Fails with
// the toolkit's reason when there is none (no display). At most one shell exists at a time.
Result<std::unique_ptr<Shell>, std::string> start_shell(const std::string& application_id);

}  // namespace tellura::platform
