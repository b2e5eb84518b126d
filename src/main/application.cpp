#include "main/application.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "main/app_state.h"
#include "main/build_settings.h"
#include "main/command_worker.h"
#include "main/dispatcher.h"
#include "main/native_stream_commands.h"
#include "main/page_assets.h"
#include "main/shell_config.h"
#include "platform/desktop.h"
#include "platform/shell.h"

namespace tellura {

namespace {

// The result as the page receives it. Invalid UTF-8 in a result is replaced, not fatal.
std::string to_json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int run_application(const Settings& settings) {
    auto shell = platform::start_shell(build::bundle_id);
    if (!shell) {
        std::cerr << "error while running Tellura Assist: " << shell.error() << '\n';
        return start_failure_status;
    }

    // Created before the window and shared by every command until the process ends; destroyed
    // last, after the worker has stopped, which also stops a running stream.
    const std::unique_ptr<platform::Desktop> desktop = platform::make_desktop();
    AppState state;
    std::stop_source closing;
    CommandContext context{state, settings, *desktop, closing.get_token()};
    const Dispatcher dispatcher(all_commands());

    auto config = build_shell_config(page_assets());
    if (!config) {
        std::cerr << "tellura: cannot build the window configuration: " << config.error() << '\n';
        return start_failure_status;
    }

    CommandWorker worker(dispatcher, context);
    auto ran = (*shell)->run(*config, [&worker](std::string command, std::string args_json,
                                                std::shared_ptr<platform::PageReply> reply) {
        auto args = json::parse(args_json);
        if (!args) {
            reply->settle(fail(to_call_error(
                error(ErrorCode::invalid_args, {.command = command, .detail = args.error()}))));
            return;
        }
        worker.submit(std::move(command), std::move(args.value()),
                      [reply = std::move(reply)](CommandResult result) {
                          if (result) {
                              reply->settle(to_json_text(result.value()));
                          } else {
                              reply->settle(fail(to_call_error(result.error())));
                          }
                      });
    });
    // The window is gone: an HTTPS exchange in flight ends now rather than at its time bound,
    // calls still queued are dropped, the running one finishes.
    closing.request_stop();
    worker.close();
    // The stream ends now, input and pictures, not once the command in flight has finished; a
    // start under way then stores nothing. A sharing session the desktop granted for a stream
    // that never started ends as well.
    stop_running_stream(state, *desktop);
    if (!ran) {
        std::cerr << "error while running Tellura Assist: " << ran.error() << '\n';
        return start_failure_status;
    }
    return EXIT_SUCCESS;
}

}  // namespace tellura
