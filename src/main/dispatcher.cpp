/*
 * Finds a command by name, checks that its arguments form an object and runs it, so that an
 * exception from the handler becomes an error result or a log line. dispatch and run_at_once share
 * the lookup and the treatment of null arguments, but only dispatch reports a failure to its
 * caller. The handler gets an Arguments that refers to the caller's JSON, which must outlive it.
 * Its typed getters go through value for presence and duplicates, then check the type themselves.
 */
#include "main/dispatcher.h"

#include <exception>

#include "common/log.h"

namespace tellura {

// The qualification is needed: inside the class, plain `error` finds this member and not the free
// function that fills in the sentence.
CommandError Arguments::error(std::string_view name, std::string_view detail) const {
    return tellura::error(ErrorCode::invalid_argument,
                          {.command = command_, .argument = name, .detail = detail});
}

// The pointer leads into the call's own JSON, so it must not be kept beyond that.
Result<const json::Value*, CommandError> Arguments::value(std::string_view name) const {
    const json::Lookup found = json::find(object_, name);
    if (found.count == 0) {
        return fail(error(name, "command " + std::string(command_) + " missing required key " +
                                    std::string(name)));
    }
    if (found.count > 1) return fail(error(name, "duplicate field `" + std::string(name) + "`"));
    return found.value;
}

Result<std::string, CommandError> Arguments::string(std::string_view name) const {
    auto v = value(name);
    if (!v) return fail(std::move(v).error());
    if (!(*v)->is_string()) {
        return fail(
            error(name, "invalid type: " + std::string((*v)->describe()) + ", expected a string"));
    }
    return (*v)->as_string();
}

Result<bool, CommandError> Arguments::boolean(std::string_view name) const {
    auto v = value(name);
    if (!v) return fail(std::move(v).error());
    if (!(*v)->is_bool()) {
        return fail(
            error(name, "invalid type: " + std::string((*v)->describe()) + ", expected a boolean"));
    }
    return (*v)->as_bool();
}

Dispatcher::Dispatcher(std::vector<Command> commands) : commands_(std::move(commands)) {}

// The loop does not stop at a match, so of two commands with the same name the later one is used.
// The pointer stays valid because the list does not change after construction.
const Command* Dispatcher::find(std::string_view name) const {
    const Command* command = nullptr;
    for (const Command& c : commands_) {
        if (c.name == name) command = &c;
    }
    return command;
}

bool Dispatcher::has_at_once(std::string_view name) const {
    const Command* command = find(name);
    return command != nullptr && command->at_once;
}

void Dispatcher::run_at_once(std::string_view name, const json::Value& args,
                             CommandContext& context) const noexcept {
    const Command* command = find(name);
    if (command == nullptr || !command->at_once) return;
    // Static because Arguments keeps only a reference to its object. With it, a handler called
    // with null reports a missing key in the usual way.
    static const json::Value no_arguments{json::Value::Object{}};
    const json::Value& object = args.is_null() ? no_arguments : args;
    if (!object.is_object()) return;  // the call itself reports it
    try {
        command->at_once(Arguments(command->name, object), context);
    } catch (const std::exception& e) {
        log::warning("command ", command->name, " (at once) threw: ", e.what());
    } catch (...) {
        log::warning("command ", command->name, " (at once) threw a non-standard exception");
    }
}

CommandResult Dispatcher::dispatch(std::string_view name, const json::Value& args,
                                   CommandContext& context) const {
    const Command* command = find(name);
    if (command == nullptr) return fail(error(ErrorCode::unknown_command, {.command = name}));

    static const json::Value no_arguments{json::Value::Object{}};
    const json::Value& object = args.is_null() ? no_arguments : args;
    if (!object.is_object()) {
        return fail(
            error(ErrorCode::invalid_args,
                  {.command = name, .detail = "expected a JSON object of named arguments"}));
    }
    try {
        return command->run(Arguments(command->name, object), context);
    } catch (const std::exception& e) {
        // Kept for the developer; the page only learns that the command failed.
        log::warning("command ", command->name, " threw: ", e.what());
    } catch (...) {
        log::warning("command ", command->name, " threw a non-standard exception");
    }
    // Reached only after a catch block above; an error that the handler returns itself goes back
    // unchanged.
    return fail(error(ErrorCode::unexpected_error, {.command = command->name}));
}

}  // namespace tellura
