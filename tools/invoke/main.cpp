// tellura-invoke: runs the application's command dispatcher without a window.
//
// Reads one request per line on standard input, {"cmd":"<name>","args":{...}}, and answers each
// with one line on standard output, {"ok":<result>} or {"code":"<code>","error":"<message>"}, in
// order: the error's stable code and its sentence.
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "common/text.h"
#include "main/dispatcher.h"
#include "platform/desktop.h"

namespace {

// Options are handled first, and a bad one ends the run before any request is read. After that,
// main passes each non-blank line to run_line, which checks its shape and calls the dispatcher,
// and the result goes to reply. Malformed requests and failed commands come back as the same kind
// of error result, so neither ends the loop. One dispatcher and one context serve the whole run.
constexpr const char* usage =
    "usage: tellura-invoke [--ca-file PATH]\n"
    "Reads {\"cmd\":\"<name>\",\"args\":{...}} lines on standard input and writes one\n"
    "{\"ok\":...} or {\"code\":\"...\",\"error\":\"...\"} line per request on standard output.\n"
    "  --ca-file PATH  also trust the CA certificate(s) in PATH (PEM), for test servers\n";

void reply(const nlohmann::json& line) {
    // Indent -1 keeps the JSON on one line, and newlines inside strings are escaped. The replace
    // handler substitutes invalid UTF-8, where the default would throw. Flushing lets a caller on
    // a pipe wait for each answer before sending the next request.
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n'
              << std::flush;
}

tellura::CommandResult run_line(const std::string& line, const tellura::Dispatcher& dispatcher,
                                tellura::CommandContext& context) {
    namespace json = tellura::json;
    const auto invalid = [](std::string_view why) {
        return tellura::fail(tellura::error(tellura::ErrorCode::invalid_request, {.detail = why}));
    };
    auto request = json::parse(line);
    if (!request) return invalid(request.error());
    if (!request->is_object()) return invalid("not an object");
    // The lookup counts occurrences, so a repeated key is refused instead of one copy silently
    // winning.
    const json::Lookup cmd = json::find(*request, "cmd");
    if (!cmd.once() || !cmd.value->is_string()) return invalid("\"cmd\" must be one string");
    const json::Lookup args = json::find(*request, "args");
    if (args.count > 1) return invalid("\"args\" given twice");
    static const json::Value none;
    // A missing "args" has count 0 and dispatches with the default value.
    return dispatcher.dispatch(cmd.value->as_string(), args.count ? *args.value : none, context);
}

}  // namespace

int main(int argc, char** argv) {
    tellura::Settings settings = tellura::Settings::built_in();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // With --ca-file as the last argument, i + 1 equals argc, so it falls through to the usage
        // text and exit code 2.
        if (arg == "--ca-file" && i + 1 < argc) {
            std::ifstream in(argv[++i], std::ios::binary);
            std::ostringstream pem;
            pem << in.rdbuf();
            if (!in.is_open()) {
                std::cerr << "tellura-invoke: cannot read " << argv[i] << '\n';
                return 2;
            }
            // Appending lets the option be repeated, and the newline keeps one PEM block from
            // running into the next.
            settings.extra_ca_pem += "\n" + pem.str();
        } else if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        } else {
            std::cerr << usage;
            return 2;
        }
    }

    const std::unique_ptr<tellura::platform::Desktop> desktop = tellura::platform::make_desktop();
    tellura::AppState state;
    tellura::CommandContext context{state, settings, *desktop};
    const tellura::Dispatcher dispatcher(tellura::all_commands());

    std::string line;
    while (std::getline(std::cin, line)) {
        // Blank lines get no reply, so callers pairing answers with requests must not count them.
        if (tellura::is_blank(line)) continue;
        auto result = run_line(line, dispatcher, context);
        if (result) {
            reply({{"ok", std::move(result.value())}});
        } else {
            reply({{"code", tellura::code_name(result.error().code)},
                   {"error", std::move(result.error().message)}});
        }
    }
    // End of input gives 0 even if requests failed; failures show only in the reply lines.
    return 0;
}
