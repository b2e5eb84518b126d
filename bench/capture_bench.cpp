// Capture benchmark: what one screenshot costs on the native stream's path (MIT-SHM grab,
// pointer, scaling to the stream size, opaque alpha), paced at 20 per second like the capture
// loop, and how closely the pacing sleep meets its deadlines. Server CPU is the X server's extra
// time per frame over a run of the same length without capture.
//
//   capture_bench [--display=:N] [--frames=200]
//
// Without --display it starts a private 1920x1080 Xvfb showing bench/desktop-content and stops
// both at the end. Prints one JSON object; nothing is asserted.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libyuv/scale_argb.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_stats.h"
#include "native_stream/display_selection.h"
#include "native_stream/precise_sleep.h"
#include "platform/capture.h"
#include "platform/desktop.h"
#include "support/xvfb.h"

extern char** environ;

namespace {

using namespace tellura;
using Clock = std::chrono::steady_clock;
using bench::percentile;
using bench::process_cpu_ms;
using bench::thread_cpu_ms;

// Runs a program in the background; stopped (SIGTERM) and reaped on destruction.
class Background {
public:
    explicit Background(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

struct Figures {
    std::vector<double> wall_ms;
    double cpu_ms_per_frame = 0;
    double server_cpu_ms_per_frame = 0;
    std::vector<double> late_us;  // how far past its deadline each pacing sleep ended
    double sleep_cpu_ms_per_frame = 0;
    int failed = 0;
};

// With no size, nothing is captured: the X server's own load (the moving content) over the
// same time, to subtract from the capture runs.
Figures run_paced(platform::ScreenCapture& capture, const platform::CaptureDisplay& display,
                  std::uint32_t width, std::uint32_t height, int frames, int server_pid) {
    Figures f;
    auto source = capture.screenshot_source(display, width, height);
    const bool capturing = width != 0;
    if (capturing) (void)source->capture();  // connect and attach outside the measurement
    const double cpu0 = thread_cpu_ms();
    const double server0 = server_pid > 0 ? process_cpu_ms(server_pid) : 0;
    double sleep_cpu_ms = 0;
    for (int i = 0; i < frames; ++i) {
        const auto started = Clock::now();
        if (capturing && !source->capture()) ++f.failed;
        f.wall_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        const auto deadline = started + std::chrono::milliseconds(50);
        const double before_sleep = thread_cpu_ms();
        if (Clock::now() < deadline) {
            sleep_until_precisely(deadline);
            f.late_us.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - deadline).count());
        }
        sleep_cpu_ms += thread_cpu_ms() - before_sleep;
    }
    f.cpu_ms_per_frame = (thread_cpu_ms() - cpu0 - sleep_cpu_ms) / frames;
    if (server_pid > 0) f.server_cpu_ms_per_frame = (process_cpu_ms(server_pid) - server0) / frames;
    f.late_us.push_back(0);  // keeps percentile() defined when no sleep happened
    f.sleep_cpu_ms_per_frame = sleep_cpu_ms / frames;
    return f;
}

void print(const char* name, const Figures& f, double server_idle_ms, bool last) {
    std::printf("  \"%s\": {\"wall_ms_median\": %.3f, \"wall_ms_p95\": %.3f, "
                "\"client_cpu_ms_per_frame\": %.3f, \"server_cpu_ms_per_frame\": %.3f, "
                "\"pacing_late_us_median\": %.0f, \"pacing_late_us_p99\": %.0f, "
                "\"pacing_sleep_cpu_ms_per_frame\": %.3f, \"failed\": %d}%s\n",
                name, percentile(f.wall_ms, 50), percentile(f.wall_ms, 95), f.cpu_ms_per_frame,
                f.server_cpu_ms_per_frame - server_idle_ms, percentile(f.late_us, 50),
                percentile(f.late_us, 99), f.sleep_cpu_ms_per_frame, f.failed, last ? "" : ",");
}

double scale_only_ms(libyuv::FilterMode mode) {
    std::vector<std::uint8_t> src(1920 * 1080 * 4), dst(1280 * 720 * 4);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7 / 5);
    constexpr int rounds = 100;
    const double cpu0 = thread_cpu_ms();
    for (int i = 0; i < rounds; ++i) {
        libyuv::ARGBScale(src.data(), 1920 * 4, 1920, 1080, dst.data(), 1280 * 4, 1280, 720, mode);
    }
    return (thread_cpu_ms() - cpu0) / rounds;
}

}  // namespace

int main(int argc, char** argv) {
    std::string display;
    int frames = 200;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--display=")) display = arg.substr(10);
        if (arg.starts_with("--frames=")) frames = std::max(1, std::stoi(arg.substr(9)));
    }
    std::optional<testing::Xvfb> xvfb;
    std::optional<Background> content;
    int server_pid = -1;
    if (display.empty()) {
        xvfb.emplace(1920, 1080);
        display = xvfb->display();
        server_pid = xvfb->pid();
        setenv("DISPLAY", display.c_str(), 1);
        content.emplace(std::vector<std::string>{TELLURA_BENCH_DIR "/desktop-content", display});
    }

    auto capture = platform::make_desktop(display)->capture();
    auto selection = select_capture_display(*capture);
    if (!selection) {
        std::fprintf(stderr, "capture_bench: no display to capture: %s\n",
                     failure_name(selection.error()));
        return 1;
    }
    const auto& d = selection->display;
    std::printf("{\n  \"display\": \"%s\", \"screen\": \"%.0fx%.0f\", \"stream\": \"%ux%u\",\n",
                display.c_str(), d.width_points, d.height_points, selection->size.width,
                selection->size.height);
    std::printf("  \"desktop_content\": %s,\n", content && content->running() ? "true" : "false");
    std::printf("  \"argbscale_box_ms\": %.3f, \"argbscale_bilinear_ms\": %.3f, "
                "\"argbscale_linear_ms\": %.3f,\n",
                scale_only_ms(libyuv::kFilterBox), scale_only_ms(libyuv::kFilterBilinear),
                scale_only_ms(libyuv::kFilterLinear));
    const double server_idle_ms =
        run_paced(*capture, d, 0, 0, frames, server_pid).server_cpu_ms_per_frame;
    std::printf("  \"server_cpu_ms_per_frame_without_capture\": %.3f,\n", server_idle_ms);
    const Figures scaled =
        run_paced(*capture, d, selection->size.width, selection->size.height, frames, server_pid);
    print("screenshot_pointer_scale", scaled, server_idle_ms, false);
    const auto full_w = static_cast<std::uint32_t>(d.width_points);
    const auto full_h = static_cast<std::uint32_t>(d.height_points);
    const Figures unscaled = run_paced(*capture, d, full_w, full_h, frames, server_pid);
    print("screenshot_pointer_unscaled", unscaled, server_idle_ms, true);
    std::printf("}\n");
    return 0;
}
