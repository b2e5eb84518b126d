#include "main/command_groups.h"
#include "main/dispatcher.h"
#include "platform/input.h"

namespace tellura {

std::vector<Command> all_commands() {
    std::vector<Command> commands;
    const std::shared_ptr<platform::InputInjector> injector = platform::make_input_injector();
    add_session_commands(commands);
    add_native_stream_commands(commands, injector);
    add_remote_control_commands(commands, injector);
    // Each group registers only what this build really offers; a name that is not registered
    // is reported as not found.
    return commands;
}

}  // namespace tellura
