// Input benchmark: wall and CPU time of `inject_input` per event kind, through the command as
// the page calls it (argument reading, a display connection per command, XTest, pacing).
//
//   input_bench [--rounds=N]     uses the X display named by $DISPLAY
//
// Prints one JSON object: for each kind, median and 95th percentile wall milliseconds and mean
// CPU milliseconds of the calling thread. Key clicks include the two 20 ms waits of the pacing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "main/remote_control_commands.h"

namespace {

using namespace tellura;
using Clock = std::chrono::steady_clock;
using bench::percentile;
using bench::thread_cpu_ms;

struct Kind {
    const char* name;
    // The event of round i.
    std::string (*event)(int i);
};

std::string pointer_event(int i) {
    return R"({"type":"pointer","x":)" + std::to_string((i % 100) / 100.0) +
           R"(,"y":0.5,"width":1280,"height":720})";
}
std::string click_event(int) { return R"({"type":"click","button":"left"})"; }
std::string named_key_event(int) { return R"({"type":"key","key":"Tab"})"; }
std::string layout_char_event(int i) {
    return std::string(R"({"type":"key","key":")") + static_cast<char>('a' + i % 26) + "\"}";
}
// A different Cyrillic capital each round: none is on a US layout, so every call borrows and
// maps a keycode.
std::string borrowed_char_event(int i) {
    const char32_t code_point = 0x0410 + static_cast<char32_t>(i % 32);
    std::string utf8;
    utf8 += static_cast<char>(0xC0 | (code_point >> 6));
    utf8 += static_cast<char>(0x80 | (code_point & 0x3F));
    return R"({"type":"key","key":")" + utf8 + "\"}";
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 200;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rounds=", 0) == 0) {
            rounds = std::max(1, std::atoi(arg.c_str() + 9));
        } else {
            std::fprintf(stderr, "usage: input_bench [--rounds=N]   (display from $DISPLAY)\n");
            return 2;
        }
    }

    const Dispatcher dispatcher({inject_input_command(platform::make_input_injector())});
    AppState state;
    const Settings settings{"https://unused.example", ""};
    CommandContext context{state, settings};

    const Kind kinds[] = {
        {"pointer", pointer_event},
        {"click", click_event},
        {"named_key", named_key_event},
        {"layout_character", layout_char_event},
        {"borrowed_character", borrowed_char_event},
    };
    std::printf("{\"rounds\":%d", rounds);
    for (const Kind& kind : kinds) {
        std::vector<double> wall_ms;
        double cpu_ms = 0;
        for (int i = 0; i < rounds; ++i) {
            auto args = json::parse("{\"event\":" + kind.event(i) + "}");
            if (!args) return 1;
            const double cpu_start = thread_cpu_ms();
            const auto start = Clock::now();
            auto result = dispatcher.dispatch("inject_input", *args, context);
            wall_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            cpu_ms += thread_cpu_ms() - cpu_start;
            if (!result) {
                std::fprintf(stderr, "input_bench: %s failed: %s\n", kind.name,
                             result.error().c_str());
                return 1;
            }
        }
        std::printf(",\"%s\":{\"wall_ms_median\":%.3f,\"wall_ms_p95\":%.3f,\"cpu_ms_mean\":%.3f}",
                    kind.name, percentile(wall_ms, 50), percentile(wall_ms, 95), cpu_ms / rounds);
    }
    std::printf("}\n");
    return 0;
}
