// Damage benchmark: what a small change costs the X11 capture and the I420 conversion. A private
// Xvfb shows a striped background; before each picture one line of text height (1200x16) is
// filled, as when a terminal prints a line. Client CPU is the calling thread's time in capture()
// and in I420Picture::load; server CPU is the X server's time per picture over a run that only
// fills.
//
//   damage_bench [--frames=200] [--screen=1920x1080] [--stream=1920x1080]
//
// Prints one JSON object; nothing is asserted.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_stats.h"
#include "native_stream/i420_picture.h"
#include "platform/capture.h"
#include "platform/desktop.h"
#include "platform/x_painter.h"
#include "support/xvfb.h"

namespace {

using namespace tellura;
using Clock = std::chrono::steady_clock;
using bench::percentile;
using bench::process_cpu_ms;
using bench::thread_cpu_ms;

// "WxH" into its two numbers; false when it is not that.
bool parse_size(const std::string& text, std::uint32_t& w, std::uint32_t& h) {
    return std::sscanf(text.c_str(), "%ux%u", &w, &h) == 2 && w >= 16 && h >= 16;
}

void fill_line(const std::string& display, int i) {
    testing::fill_root_rect(display, {0, static_cast<std::int16_t>(100 + (i % 40) * 18), 1200, 16,
                                      i % 2 == 0 ? 0xE0E0E0u : 0x202020u});
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 200;
    std::uint32_t screen_w = 1920, screen_h = 1080, stream_w = 1920, stream_h = 1080;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        bool ok = true;
        if (arg.starts_with("--frames=")) {
            frames = std::max(1, std::stoi(arg.substr(9)));
        } else if (arg.starts_with("--screen=")) {
            ok = parse_size(arg.substr(9), screen_w, screen_h);
        } else if (arg.starts_with("--stream=")) {
            ok = parse_size(arg.substr(9), stream_w, stream_h);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "damage_bench: unknown or malformed argument %s\n", arg.c_str());
            return 2;
        }
    }
    testing::Xvfb xvfb(static_cast<int>(screen_w), static_cast<int>(screen_h));
    const std::string& display = xvfb.display();
    std::vector<testing::FilledRect> stripes;
    for (int i = 0; i < 60; ++i) {
        stripes.push_back({static_cast<std::int16_t>(i * 37), 0, 9,
                           static_cast<std::uint16_t>(screen_h), 0x3366CCu + 0x010203u * i});
    }
    testing::paint_root(display, static_cast<std::uint16_t>(screen_w),
                        static_cast<std::uint16_t>(screen_h), stripes);
    testing::warp_pointer(display, static_cast<std::int16_t>(screen_w - 20),
                          static_cast<std::int16_t>(screen_h - 20));

    // The X server's time for the fills alone.
    double server0 = process_cpu_ms(xvfb.pid());
    for (int i = 0; i < frames; ++i) fill_line(display, i);
    const double server_fill_ms = (process_cpu_ms(xvfb.pid()) - server0) / frames;

    auto source = platform::make_desktop(display)->capture()->screenshot_source(
        platform::CaptureDisplay{0, 0, 0, static_cast<double>(screen_w),
                                 static_cast<double>(screen_h)},
        stream_w, stream_h);
    I420Picture picture(stream_w, stream_h);
    // The first picture is whole on every version: outside the measurement.
    auto first = source->capture();
    if (!first || !picture.load(*first)) {
        std::fprintf(stderr, "damage_bench: the first picture failed\n");
        return 1;
    }
    std::vector<double> capture_cpu, capture_wall, convert_cpu, changed_share;
    int whole = 0;
    server0 = process_cpu_ms(xvfb.pid());
    for (int i = 0; i < frames; ++i) {
        fill_line(display, i);
        const auto started = Clock::now();
        const double cpu0 = thread_cpu_ms();
        auto image = source->capture();
        const double cpu1 = thread_cpu_ms();
        capture_wall.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (!image) {
            std::fprintf(stderr, "damage_bench: capture failed: %s\n",
                         image.error().detail.c_str());
            return 1;
        }
        if (auto loaded = picture.load(*image); !loaded) {
            std::fprintf(stderr, "damage_bench: %s\n", loaded.error().c_str());
            return 1;
        }
        convert_cpu.push_back(thread_cpu_ms() - cpu1);
        capture_cpu.push_back(cpu1 - cpu0);
        double pixels = 0;
        for (const PixelRect& r : image->changed) pixels += static_cast<double>(r.width) * r.height;
        whole += image->all_changed ? 1 : 0;
        changed_share.push_back(
            image->all_changed ? 1.0 : pixels / (static_cast<double>(stream_w) * stream_h));
    }
    const double server_ms = (process_cpu_ms(xvfb.pid()) - server0) / frames - server_fill_ms;
    double capture_sum = 0, convert_sum = 0;
    for (double v : capture_cpu) capture_sum += v;
    for (double v : convert_cpu) convert_sum += v;
    std::printf("{\"screen\": \"%ux%u\", \"stream\": \"%ux%u\", \"frames\": %d, "
                "\"whole_pictures\": %d, \"changed_share_median\": %.4f,\n"
                " \"capture_cpu_ms_mean\": %.3f, \"capture_cpu_ms_median\": %.3f, "
                "\"capture_wall_ms_median\": %.3f,\n"
                " \"convert_cpu_ms_mean\": %.3f, \"convert_cpu_ms_median\": %.3f, "
                "\"server_cpu_ms_per_picture\": %.3f}\n",
                screen_w, screen_h, stream_w, stream_h, frames, whole,
                percentile(changed_share, 50), capture_sum / frames, percentile(capture_cpu, 50),
                percentile(capture_wall, 50), convert_sum / frames, percentile(convert_cpu, 50),
                server_ms);
    return 0;
}
