#include "platform/linux/keyboard_leds/keyboard_leds.h"

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/c_deleter.h"
#include "common/unique_fd.h"

namespace tellura::platform {
namespace {

constexpr std::string_view caps_lock_suffix = "::capslock";

// A brightness is a number of a few digits; a file of this many bytes is something else.
constexpr std::size_t max_brightness_bytes = 16;

// The LED folder holds one entry per LED of the machine: a folder beyond this many entries is
// not the kernel's, and the rest of it goes unread.
constexpr std::size_t max_led_entries = 4096;

// The brightness of the LED `name` in the folder `leds`, or nullopt when it cannot be read. The
// class folder's entry is a link to the LED's device folder (as sysfs makes it) and is followed;
// the brightness file must be a regular file reached without a link, and is opened without
// blocking (a FIFO put there fails instead of hanging).
std::optional<bool> read_led(int leds, const char* name) {
    const UniqueFd led(::openat(leds, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!led.valid()) return std::nullopt;
    const UniqueFd file(
        ::openat(led.get(), "brightness", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    char text[max_brightness_bytes];
    std::size_t used = 0;
    while (used < sizeof text) {
        const ssize_t n = ::read(file.get(), text + used, sizeof text - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used == sizeof text) return std::nullopt;
    return parse_led_brightness({text, used});
}

}  // namespace

KeyboardLeds::KeyboardLeds(std::filesystem::path directory) : directory_(std::move(directory)) {}

LockState KeyboardLeds::caps_lock() const {
    const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return LockState::unknown;
    const std::unique_ptr<DIR, FreeWith<::closedir>> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return LockState::unknown;
    }
    LockState state = LockState::unknown;
    for (std::size_t entries = 0; entries < max_led_entries; ++entries) {
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        if (!std::string_view(entry->d_name).ends_with(caps_lock_suffix)) continue;
        // One lit LED is enough: the desktop lights the LEDs of every keyboard it drives alike.
        const std::optional<bool> lit = read_led(::dirfd(dir.get()), entry->d_name);
        if (lit == true) return LockState::on;
        if (lit == false) state = LockState::off;
    }
    return state;
}

std::optional<bool> parse_led_brightness(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    bool lit = false;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (c != '0') lit = true;
    }
    return lit;
}

}  // namespace tellura::platform
