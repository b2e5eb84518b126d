// Watching the customer's own input: the mouse and keyboard at the machine, as opposed to the
// events this process synthesises through an InputInjector.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/result.h"

namespace tellura::platform {

// Which of the customer's devices was used.
enum class LocalDevice { pointer, keyboard };

// Reports input that did not come from this process's own event sources: a physical device, or
// another program that synthesises input. Made by InputInjector::watch_local_input(); it knows
// what that injector's sources post. Used by one thread, except wake().
class LocalInputWatcher {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    virtual ~LocalInputWatcher() = default;

    // Waits until the customer uses a device, `deadline` passes (never, when absent) or wake()
    // is called. Returns the device, or nothing for the deadline or a wake. Fails when the
    // display server is gone; later calls fail too.
    virtual Result<std::optional<LocalDevice>, std::string> wait(
        std::optional<Deadline> deadline) = 0;

    // Makes the wait in progress, or else the next one, return at once. Any thread.
    virtual void wake() noexcept = 0;
};

}  // namespace tellura::platform
