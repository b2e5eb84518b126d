// Looks at another program's top-level window on an X server, the way a person would: its
// properties, its pixels, and clicks. Waiting is driven by X events (map, damage), each wait
// bounded by a deadline that only guards against a hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tellura::testing {

// A window's picture, 0xRRGGBB per pixel, row by row.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> rgb;

    std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
    // The longest horizontal run of `colour` in row `y`: {first x, length}.
    std::pair<int, int> longest_run(int y, std::uint32_t colour) const;
    // The first row, from the top, holding a run of at least `length` pixels of `colour`.
    std::optional<int> first_row_with_run(std::uint32_t colour, int length) const;
    // Writes an RGB PNG.
    void save_png(const std::string& path) const;
};

struct WindowFacts {
    std::string name;       // _NET_WM_NAME (UTF-8)
    std::string role;       // WM_WINDOW_ROLE
    std::string res_class;  // WM_CLASS instance name
    int width = 0;
    int height = 0;
    bool fixed_size = false;  // WM_NORMAL_HINTS: minimum == maximum == current size
    // _NET_WM_ICON: the first image, 0xAARRGGBB per pixel.
    int icon_width = 0;
    int icon_height = 0;
    std::vector<std::uint32_t> icon_argb;
};

class XWindowProbe {
public:
    // Connects to `display` and starts watching top-level windows. Throws when it cannot.
    explicit XWindowProbe(const std::string& display);
    XWindowProbe(const XWindowProbe&) = delete;
    XWindowProbe& operator=(const XWindowProbe&) = delete;
    ~XWindowProbe();

    // Waits until a top-level window named `name` is mapped; false at the deadline.
    bool wait_for_window(const std::string& name, std::chrono::steady_clock::time_point deadline);
    WindowFacts facts() const;
    Picture picture() const;

    // Waits until the window's picture satisfies `test`, looking again after each change that
    // the window reports; returns the picture, or nothing at the deadline.
    std::optional<Picture> wait_for_picture(const std::function<bool(const Picture&)>& test,
                                            std::chrono::steady_clock::time_point deadline);

    // Clicks the left button at (x, y) of the window, through the XTEST extension.
    void click(int x, int y);
    // Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
    void request_close();

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace tellura::testing
