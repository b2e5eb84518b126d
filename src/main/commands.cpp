#include "main/command_groups.h"
#include "main/dispatcher.h"

namespace tellura {

std::vector<Command> all_commands() {
    std::vector<Command> commands;
    add_session_commands(commands);
    add_native_stream_commands(commands);
    add_remote_control_commands(commands);
    // Each group registers only what this build really offers; a name that is not registered
    // is reported as not found.
    return commands;
}

}  // namespace tellura
