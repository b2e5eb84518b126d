// A small X client for tests: paints the root background and moves the pointer, then leaves
// (the test Xvfb runs with -noreset, so the background stays).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tellura::testing {

struct FilledRect {
    std::int16_t x, y;
    std::uint16_t width, height;
    std::uint32_t rgb;  // 0xRRGGBB
};

// Sets the root window's background to `rects` (over black) and waits until the server has
// drawn it. Throws std::runtime_error when the display cannot be reached.
void paint_root(const std::string& display, std::uint16_t width, std::uint16_t height,
                const std::vector<FilledRect>& rects);

// Fills `rect` of the root window itself (no background change, nothing else drawn) and waits
// until the server has drawn it.
void fill_root_rect(const std::string& display, const FilledRect& rect);

// Moves the pointer to (x, y) on the root window and waits until the server has done it.
void warp_pointer(const std::string& display, std::int16_t x, std::int16_t y);

// A display name on which no server listens.
std::string unused_display();

}  // namespace tellura::testing
