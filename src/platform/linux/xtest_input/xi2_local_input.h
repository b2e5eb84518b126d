// The customer's own input on X11, from the XInput2 raw events of every device: events of a
// physical device are the customer's; events of the XTEST devices are the customer's unless
// they match what this process posted (a motion by the position it asked for, a button or key
// by its number).
#pragma once

#include <memory>

#include "common/result.h"
#include "platform/input.h"
#include "platform/linux/xtest_input/injected_input.h"
#include "platform/local_input.h"

namespace tellura::platform::xtest {

// Connects to $DISPLAY and starts watching at once. Fails with `unavailable` without a display
// or without XInputExtension 2.2.
Result<std::unique_ptr<LocalInputWatcher>, InputError> open_xi2_local_input_watcher(
    InjectedInput& injected);

}  // namespace tellura::platform::xtest
