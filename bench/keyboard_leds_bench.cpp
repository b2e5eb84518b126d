// What reading Caps Lock from the keyboards' LEDs costs the portal backend at each character:
// KeyboardLeds::caps_lock() timed on a folder laid out as a desktop machine's LED class folder
// (keyboards with Num, Caps and Scroll Lock, and other devices' LEDs), or on a folder given.
//
// Usage: keyboard_leds_bench [--calls=N] [--leds=FOLDER]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "bench_stats.h"
#include "platform/linux/keyboard_leds/keyboard_leds.h"

namespace fs = std::filesystem;
using tellura::platform::KeyboardLeds;
using tellura::platform::LockState;

namespace {

// Three keyboards' lock LEDs, all dark (Caps Lock off, the common case: every call reads each
// keyboard's), and a dozen other LEDs, each entry a link to its own folder as in sysfs.
fs::path lay_out(const fs::path& root) {
    const fs::path leds = root / "leds";
    fs::create_directories(leds);
    std::vector<std::string> names;
    for (int keyboard : {3, 5, 9}) {
        for (const char* lock : {"numlock", "capslock", "scrolllock", "compose", "kana"}) {
            names.push_back("input" + std::to_string(keyboard) + "::" + lock);
        }
    }
    for (int i = 0; i < 12; ++i) names.push_back("platform::led" + std::to_string(i));
    for (const std::string& name : names) {
        const fs::path folder = root / "devices" / name;
        fs::create_directories(folder);
        fs::create_directory_symlink(folder, leds / name);
        std::ofstream(folder / "brightness") << "0\n";
    }
    return leds;
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 20000;
    fs::path leds;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--calls=")) {
            calls = std::atoi(argv[i] + 8);
        } else if (arg.starts_with("--leds=")) {
            leds = argv[i] + 7;
        } else {
            std::fprintf(stderr, "usage: keyboard_leds_bench [--calls=N] [--leds=FOLDER]\n");
            return 2;
        }
    }
    if (calls <= 0) return 2;
    fs::path root;
    if (leds.empty()) {
        root = fs::temp_directory_path() / ("keyboard-leds-bench-" + std::to_string(::getpid()));
        leds = lay_out(root);
    }
    const KeyboardLeds reader(leds);
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(calls));
    int on = 0;
    const double cpu_before = tellura::bench::thread_cpu_ms();
    for (int i = 0; i < calls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        on += reader.caps_lock() == LockState::on ? 1 : 0;
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    const double cpu_us = (tellura::bench::thread_cpu_ms() - cpu_before) * 1e3 / calls;
    std::printf("%s: %d calls, Caps Lock on in %d; per call: median %.1f us, p99 %.1f us, "
                "CPU %.1f us\n",
                leds.c_str(), calls, on, tellura::bench::percentile(us, 50),
                tellura::bench::percentile(us, 99), cpu_us);
    if (!root.empty()) fs::remove_all(root);
    return 0;
}
