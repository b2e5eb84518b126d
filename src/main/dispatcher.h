// The command surface: command names, argument binding, and how results and errors come back.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "main/app_state.h"
#include "main/errors.h"
#include "main/settings.h"
#include "platform/desktop.h"
#include "json/strict_json.h"

namespace tellura {

// What a command receives besides its arguments.
struct CommandContext {
    AppState& state;
    const Settings& settings;
    // The process's desktop: its capture, its input and its sharing session.
    platform::Desktop& desktop;
    // Requested when the application closes; HTTPS exchanges made with it then end at once.
    std::stop_token closing{};
};

// A JSON value, or the code and sentence of the failure.
using CommandResult = Result<nlohmann::json, CommandError>;

// The named arguments of one call. Binding a missing or mistyped argument yields an
// invalid_argument error, which the handler returns before it does anything else.
class Arguments {
public:
    Arguments(std::string_view command, const json::Value& object)
        : command_(command), object_(object) {}

    Result<std::string, CommandError> string(std::string_view name) const;
    Result<bool, CommandError> boolean(std::string_view name) const;
    // The argument's JSON value, present exactly once; its reader checks the rest.
    Result<const json::Value*, CommandError> value(std::string_view name) const;
    // The argument error for `name`, with the reader's explanation.
    CommandError error(std::string_view name, std::string_view detail) const;

private:
    std::string_view command_;
    const json::Value& object_;  // an object
};

struct Command {
    std::string name;
    std::function<CommandResult(const Arguments&, CommandContext&)> run;
    // What must take effect as soon as the call arrives, ahead of the command running before it
    // (the customer's stop): run by CommandWorker::submit on its own thread at once, while the
    // call itself runs in order later. Must be quick, thread-safe and idempotent with `run`;
    // empty for most commands.
    std::function<void(const Arguments&, CommandContext&)> at_once{};
};

class Dispatcher {
public:
    explicit Dispatcher(std::vector<Command> commands);

    // Runs the command `name` with `args` (a JSON object, or null for none) to completion on the
    // calling thread. An unknown name or arguments that are not an object run nothing. A command
    // that throws is reported as failed; any lock it held stays broken.
    CommandResult dispatch(std::string_view name, const json::Value& args,
                           CommandContext& context) const;

    // Whether `name` has an at_once part.
    bool has_at_once(std::string_view name) const;

    // Runs the at_once part of `name` with `args` on the calling thread; nothing for a name
    // without one or arguments that are not an object. What it throws is logged, never thrown.
    void run_at_once(std::string_view name, const json::Value& args,
                     CommandContext& context) const noexcept;

private:
    const Command* find(std::string_view name) const;

    std::vector<Command> commands_;
};

// Every command this build offers, in the order of the command table.
std::vector<Command> all_commands();

}  // namespace tellura
