#include "main/dispatcher.h"

namespace tellura {

std::vector<Command> all_commands() {
    std::vector<Command> commands;
    return commands;
}

}  // namespace tellura
