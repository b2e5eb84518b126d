// Input injection on X11 through the XTest extension, on the display named by $DISPLAY.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/input.h"

namespace tellura::platform::xtest {

class SpareKeycodes;
class InjectedInput;

struct XTestInputOptions {
    // How long a keycode borrowed for a character stays mapped after its key is released.
    std::chrono::milliseconds spare_restore_delay{500};
    // How many keycodes may be borrowed at once (each carries two characters).
    std::size_t spare_pool_size = 16;
    // How long a released borrowed key keeps its character before it may be given another one:
    // the time clients have to read the key event. With the pool size, it bounds how fast new
    // characters off the layout can be typed (32 per 100 ms when each one is different; a
    // character still mapped is typed at once).
    std::chrono::milliseconds spare_reuse_delay{100};
};

class XTestInputInjector final : public InputInjector {
public:
    explicit XTestInputInjector(XTestInputOptions options = {});
    // Waits until borrowed keycodes are restored (at most the restore delay).
    ~XTestInputInjector() override;

    Result<std::unique_ptr<InputEventSource>, InputError> open_event_source(
        Pacing pacing, std::stop_token) override;

    // Watches the XInput2 raw events of $DISPLAY; what this injector's sources post is not
    // reported.
    Result<std::unique_ptr<LocalInputWatcher>, InputError> watch_local_input() override;

    // Restores released borrowed keycodes at once (tests, and shutdown without waiting).
    void restore_spare_keycodes_now();
    // Blocks until no keycode is borrowed any more.
    void wait_until_spare_keycodes_restored();

private:
    std::shared_ptr<SpareKeycodes> spares_;    // shared with the open sources
    std::shared_ptr<InjectedInput> injected_;  // shared with the open sources
};

}  // namespace tellura::platform::xtest
