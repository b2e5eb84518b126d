// The keyboards' Caps Lock as their LEDs show it: the desktop (mutter's native backend) keeps the
// LEDs of every keyboard it drives in step with its lock state, and the kernel shows each as
// <leds>/<device>::capslock/brightness.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tellura::platform {

enum class LockState {
    unknown,  // no keyboard LED says (a headless session), or none could be read
    off,
    on,
};

class KeyboardLeds {
public:
    // Reads the LEDs under `directory` (the kernel's LED class folder unless a test names another).
    explicit KeyboardLeds(std::filesystem::path directory = "/sys/class/leds");

    // On when any `*::capslock` LED is lit, off when one could be read and none is lit. Reads the
    // files on each call (a few small reads); safe from any thread.
    LockState caps_lock() const;

private:
    std::filesystem::path directory_;
};

// An LED's brightness file read as lit (true) or dark: decimal digits and at most one final
// newline; nullopt for anything else.
std::optional<bool> parse_led_brightness(std::string_view text);

}  // namespace tellura::platform
