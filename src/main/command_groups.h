// Each area of the application adds its commands to the table here.
#pragma once

#include <memory>
#include <vector>

#include "main/dispatcher.h"

namespace tellura {

// The commands reach the desktop (capture, input, sharing session) through
// CommandContext::desktop, the process's one.
void add_session_commands(std::vector<Command>& commands);
void add_native_stream_commands(std::vector<Command>& commands);
void add_remote_control_commands(std::vector<Command>& commands);

}  // namespace tellura
