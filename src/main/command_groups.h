// Each area of the application adds its commands to the table here.
#pragma once

#include <memory>
#include <vector>

#include "main/dispatcher.h"
#include "platform/input.h"

namespace tellura {

void add_session_commands(std::vector<Command>& commands);
// Both groups share the process's one input injector (one pool of borrowed keycodes).
void add_native_stream_commands(std::vector<Command>& commands,
                                std::shared_ptr<platform::InputInjector> injector);
void add_remote_control_commands(std::vector<Command>& commands,
                                 std::shared_ptr<platform::InputInjector> injector);

}  // namespace tellura
