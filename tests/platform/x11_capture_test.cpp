// The X11 capture backend against a real X server (Xvfb).
#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "platform/capture.h"
#include "platform/desktop.h"
#include "platform/x_painter.h"
#include "support/xvfb.h"

namespace tellura::platform {
namespace {

using tellura::testing::FilledRect;
using tellura::testing::Xvfb;

// Given as 0xRRGGBB without alpha, as FilledRect and looks_like take them; looks_like checks the
// alpha byte separately.
constexpr std::uint32_t red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF, white = 0xFFFFFF;

// Red, green, blue and white quadrants.
void paint_quadrants(const Xvfb& x, std::uint16_t w, std::uint16_t h) {
    // Halves round down, so an odd size would leave its last column or row in the black that
    // paint_root fills first. The screens used here all have even sides.
    const auto hw = static_cast<std::uint16_t>(w / 2);
    const auto hh = static_cast<std::uint16_t>(h / 2);
    tellura::testing::paint_root(
        x.display(), w, h,
        {{0, 0, hw, hh, red},
         {static_cast<std::int16_t>(hw), 0, hw, hh, green},
         {0, static_cast<std::int16_t>(hh), hw, hh, blue},
         {static_cast<std::int16_t>(hw), static_cast<std::int16_t>(hh), hw, hh, white}});
}

// 0xAARRGGBB of the pixel at (x, y) of a BGRA picture.
std::uint32_t pixel(const BgraImage& image, std::uint32_t x, std::uint32_t y) {
    // Rows are stride_bytes apart, which may be more than width * 4. There is no bounds check, so
    // callers compare the picture's size before they read from it.
    const std::uint8_t* p = image.pixels + std::size_t{y} * image.stride_bytes + std::size_t{x} * 4;
    // Memory order is B, G, R, A: the bytes 00 00 FF FF give 0xFFFF0000, opaque red.
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// Opaque and within 3 levels of `rgb` in each channel: filtered scaling may round a little.
bool looks_like(std::uint32_t argb, std::uint32_t rgb) {
    // Alpha gets no tolerance, unlike the colour channels below.
    if (argb >> 24 != 0xFF) return false;
    for (int shift : {0, 8, 16}) {
        // Signed on purpose: for a wanted 0 the lower bound is -3, which would wrap to a huge
        // value in unsigned arithmetic and reject every level.
        const int got = static_cast<int>((argb >> shift) & 0xFF);
        const int want = static_cast<int>((rgb >> shift) & 0xFF);
        if (got < want - 3 || got > want + 3) return false;
    }
    return true;
}

// Pixels within `radius` of (x, y) that do not look like `rgb`.
int pixels_unlike(const BgraImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t radius,
                  std::uint32_t rgb) {
    int n = 0;
    // Visits a square of side 2 * radius + 1, so radius 8 covers 17 x 17 = 289 pixels. The square
    // must lie inside the picture; with x or y below radius the unsigned subtraction wraps.
    for (std::uint32_t yy = y - radius; yy <= y + radius; ++yy) {
        for (std::uint32_t xx = x - radius; xx <= x + radius; ++xx) {
            n += looks_like(pixel(image, xx, yy), rgb) ? 0 : 1;
        }
    }
    return n;
}

// An empty picture passes, so the size has to be checked before this result means anything.
bool all_opaque(const BgraImage& image) {
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            if (pixel(image, x, y) >> 24 != 0xFF) return false;
        }
    }
    return true;
}

TEST(X11Capture, ListsTheWholeScreenWhenNoOtherMonitorIsDefined) {
    Xvfb x(1920, 1080);
    // The desktop is a temporary that is gone after this statement; what it returned has to stay
    // usable on its own.
    auto displays = make_desktop(x.display())->capture()->displays();
    ASSERT_TRUE(displays.ok()) << displays.error().detail;
    ASSERT_EQ(displays->size(), 1u);
    const CaptureDisplay& d = displays->front();
    EXPECT_EQ(d.id, 0u);
    EXPECT_EQ(d.x_points, 0);
    EXPECT_EQ(d.y_points, 0);
    EXPECT_EQ(d.width_points, 1920.0);
    EXPECT_EQ(d.height_points, 1080.0);
}

TEST(X11Capture, ListsThePrimaryMonitorFirstAndCapturesEachMonitorOnItsOwn) {
    Xvfb x(1920, 1080);
    paint_quadrants(x, 1920, 1080);
    // The geometry is width in pixels/millimetres x height in pixels/millimetres + x + y, and
    // "none" ties the monitor to no output. The right monitor is defined before the primary one,
    // so listing in order of definition would fail the checks below.
    ASSERT_EQ(x.run("xrandr --setmonitor right 960/254x1080/286+960+0 none"), 0);
    // The leading * marks the monitor as primary.
    ASSERT_EQ(x.run("xrandr --setmonitor '*left' 960/254x1080/286+0+0 none"), 0);
    auto capture = make_desktop(x.display())->capture();
    auto displays = capture->displays();
    ASSERT_TRUE(displays.ok()) << displays.error().detail;
    // The third entry is as wide as the whole screen and comes after the two monitors defined
    // above.
    ASSERT_EQ(displays->size(), 3u);
    EXPECT_EQ((*displays)[0].x_points, 0);
    EXPECT_EQ((*displays)[0].width_points, 960.0);
    EXPECT_EQ((*displays)[1].x_points, 960);
    EXPECT_EQ((*displays)[1].width_points, 960.0);
    EXPECT_EQ((*displays)[2].width_points, 1920.0);

    tellura::testing::warp_pointer(x.display(), 5, 1075);  // out of the way
    // The 960x1080 monitor is halved. Stream pixel (120, 135) is screen pixel (960 + 240, 270), in
    // green; (120, 405) is (1200, 810), in white. If the monitor's offset were lost, these points
    // would show red and blue instead.
    auto right = capture->screenshot_source((*displays)[1], 480, 540);
    auto image = right->capture();
    ASSERT_TRUE(image.ok()) << image.error().detail;
    EXPECT_TRUE(looks_like(pixel(*image, 120, 135), green));
    EXPECT_TRUE(looks_like(pixel(*image, 360, 135), green));
    EXPECT_TRUE(looks_like(pixel(*image, 120, 405), white));
}

// One screen streamed whole: the first instance scales by two thirds, the second keeps every
// pixel.
struct SizeCase {
    int screen_w, screen_h;
    std::uint32_t stream_w, stream_h;
};

class X11Screenshot : public ::testing::TestWithParam<SizeCase> {};

TEST_P(X11Screenshot, ShowsThePictureAtTheStreamSizeWithThePointer) {
    const SizeCase c = GetParam();
    Xvfb x(c.screen_w, c.screen_h);
    paint_quadrants(x, static_cast<std::uint16_t>(c.screen_w),
                    static_cast<std::uint16_t>(c.screen_h));
    auto capture = make_desktop(x.display())->capture();
    auto displays = capture->displays();
    ASSERT_TRUE(displays.ok()) << displays.error().detail;
    auto source = capture->screenshot_source(displays->front(), c.stream_w, c.stream_h);

    // The pointer in the red quadrant, a fifth of the way in from the corner.
    tellura::testing::warp_pointer(x.display(), static_cast<std::int16_t>(c.screen_w / 5),
                                   static_cast<std::int16_t>(c.screen_h / 5));
    auto image = source->capture();
    ASSERT_TRUE(image.ok()) << image.error().detail;
    // The size checks are fatal because pixel() below would otherwise read outside the picture.
    ASSERT_EQ(image->width, c.stream_w);
    ASSERT_EQ(image->height, c.stream_h);
    ASSERT_GE(image->stride_bytes, c.stream_w * 4);
    const std::uint32_t qx = c.stream_w / 4, qy = c.stream_h / 4;
    // Red is sampled at an eighth of the picture instead of a quarter, up and left of the pointer:
    // (160, 90) against a pointer at (256, 144) for 1280x720.
    EXPECT_TRUE(looks_like(pixel(*image, qx / 2, qy / 2), red));
    EXPECT_TRUE(looks_like(pixel(*image, 3 * qx, qy), green));
    EXPECT_TRUE(looks_like(pixel(*image, qx, 3 * qy), blue));
    EXPECT_TRUE(looks_like(pixel(*image, 3 * qx, 3 * qy), white));
    EXPECT_TRUE(all_opaque(*image));
    // The same fifth as on the screen: 1920 / 5 = 384 scaled by two thirds is 256, which is 1280 /
    // 5.
    const std::uint32_t px = c.stream_w / 5, py = c.stream_h / 5;
    EXPECT_GT(pixels_unlike(*image, px, py, 8, red), 10) << "no pointer drawn";

    // Every request shows the present state: the pointer has moved into the white quadrant.
    tellura::testing::warp_pointer(x.display(), static_cast<std::int16_t>(c.screen_w * 4 / 5),
                                   static_cast<std::int16_t>(c.screen_h * 4 / 5));
    image = source->capture();
    ASSERT_TRUE(image.ok()) << image.error().detail;
    // The old place must be plain red again in all 289 pixels, so the pointer may not stay behind
    // in a picture that the source reuses.
    EXPECT_EQ(pixels_unlike(*image, px, py, 8, red), 0);
    EXPECT_GT(pixels_unlike(*image, c.stream_w * 4 / 5, c.stream_h * 4 / 5, 8, white), 10);
}

INSTANTIATE_TEST_SUITE_P(Sizes, X11Screenshot,
                         ::testing::Values(SizeCase{1920, 1080, 1280, 720},
                                           SizeCase{1024, 768, 1024, 768}));

// Pixels of two pictures of the same size that differ.
int pixels_differing(const BgraImage& a, const BgraImage& b) {
    // A negative count can never equal the expected 0, so a size mismatch fails the caller's check
    // without reading past the smaller picture.
    if (a.width != b.width || a.height != b.height) return -1;
    int n = 0;
    for (std::uint32_t y = 0; y < a.height; ++y) {
        // Each comparison adds 0 or 1. It is exact and includes alpha, with none of the tolerance
        // of looks_like.
        for (std::uint32_t x = 0; x < a.width; ++x) n += pixel(a, x, y) != pixel(b, x, y);
    }
    return n;
}

// Right and bottom edges are exclusive: x = 10 with width 4 holds 10 to 13. An empty rectangle
// holds nothing.
bool contains(const PixelRect& r, std::uint32_t x, std::uint32_t y) {
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

// The changed rectangles of `image` cover every pixel of `box` and lie within `margin` of it.
void expect_changed_around(const BgraImage& image, const PixelRect& box, std::uint32_t margin) {
    EXPECT_FALSE(image.all_changed);
    // Without this check an empty list would pass the loop over the rectangles. A fatal failure
    // leaves only this helper; the calling test goes on.
    ASSERT_FALSE(image.changed.empty());
    // The box must be at least `margin` away from the left and top edges, or the unsigned
    // subtraction wraps.
    const PixelRect near{box.x - margin, box.y - margin, box.width + 2 * margin,
                         box.height + 2 * margin};
    for (const PixelRect& r : image.changed) {
        // Position and size must be even, so an odd box has to be widened: columns 1355 to 1363
        // need a rectangle from 1354 that is 10 wide. The margin leaves room for this.
        EXPECT_TRUE(r.x % 2 == 0 && r.y % 2 == 0 && r.width % 2 == 0 && r.height % 2 == 0)
            << r.x << "," << r.y << " " << r.width << "x" << r.height;
        // Two opposite corners inside `near` put the whole rectangle inside it.
        EXPECT_TRUE(contains(near, r.x, r.y) &&
                    contains(near, r.x + r.width - 1, r.y + r.height - 1))
            << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }
    // Tested pixel by pixel, so several rectangles may cover the box together, and may overlap,
    // without a wrong count.
    int uncovered = 0;
    for (std::uint32_t y = box.y; y < box.y + box.height; ++y) {
        for (std::uint32_t x = box.x; x < box.x + box.width; ++x) {
            uncovered += std::none_of(image.changed.begin(), image.changed.end(),
                                      [&](const PixelRect& r) { return contains(r, x, y); });
        }
    }
    EXPECT_EQ(uncovered, 0);
}

// A screen, the whole of it streamed at some size; `margin`: how far a scaled change may reach.
struct PartialCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    int screen_w, screen_h;
    std::uint32_t stream_w, stream_h;
    std::uint32_t margin;
};

// Each test gets its own server and one source_ that lives through all its captures, because
// partial changes are reported relative to that source's previous picture.
class X11PartialCapture : public ::testing::TestWithParam<PartialCase> {
protected:
    void SetUp() override {
        const PartialCase& c = GetParam();
        x_ = std::make_unique<Xvfb>(c.screen_w, c.screen_h);
        paint_quadrants(*x_, static_cast<std::uint16_t>(c.screen_w),
                        static_cast<std::uint16_t>(c.screen_h));
        capture_ = make_desktop(x_->display())->capture();
        auto displays = capture_->displays();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
        // source_ without a null check.
        ASSERT_TRUE(displays.ok()) << displays.error().detail;
        display_ = displays->front();
        source_ = capture_->screenshot_source(display_, c.stream_w, c.stream_h);
    }

    // A new source's picture: grabbed whole on a new connection.
    void expect_equal_to_a_fresh_capture(const BgraImage& image) {
        const PartialCase& c = GetParam();
        // The pointer has not moved since `image` was taken, so both pictures show it in the same
        // place and can be compared exactly. Stale or misplaced parts of a partial update show up
        // as differing pixels.
        auto fresh_source = capture_->screenshot_source(display_, c.stream_w, c.stream_h);
        auto fresh = fresh_source->capture();
        ASSERT_TRUE(fresh.ok()) << fresh.error().detail;
        // A source with no earlier picture has nothing to compare with; this makes sure the
        // reference really is a whole grab.
        ASSERT_TRUE(fresh->all_changed);
        EXPECT_EQ(pixels_differing(image, *fresh), 0);
    }

    // `r` of the screen in stream pixels, rounded outwards.
    PixelRect on_stream(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) const {
        const PartialCase& c = GetParam();
        // Multiplies before dividing, in 64 bits, so the division truncates only once and the
        // product cannot overflow.
        const auto sx = [&](std::uint64_t v) { return v * c.stream_w / c.screen_w; };
        const auto sy = [&](std::uint64_t v) { return v * c.stream_h / c.screen_h; };
        const auto x0 = static_cast<std::uint32_t>(sx(x)), y0 = static_cast<std::uint32_t>(sy(y));
        // Maps the last pixel inside the rectangle, not the edge after it, and adds 1 below. From
        // 2560 to 1920, x = 1219 and w = 120 give 914 and 1338 * 3 / 4 = 1003, so the width is 90.
        // A single pixel stays one pixel wide and never becomes empty.
        const auto x1 = static_cast<std::uint32_t>(sx(std::uint64_t{x} + w - 1));
        const auto y1 = static_cast<std::uint32_t>(sy(std::uint64_t{y} + h - 1));
        return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    }

    // Declared first so that it is destroyed last: the server outlives the capture and the source
    // that talk to it.
    std::unique_ptr<Xvfb> x_;
    std::shared_ptr<ScreenCapture> capture_;
    CaptureDisplay display_{};
    std::unique_ptr<ScreenshotSource> source_;
};

TEST_P(X11PartialCapture, AFilledBoxIsAllThatChangesAndThePictureMatchesAWholeGrab) {
    // Parked far from the box drawn below, so the pointer adds nothing to the changed rectangles.
    tellura::testing::warp_pointer(x_->display(), 40, 40);
    auto first = source_->capture();
    ASSERT_TRUE(first.ok()) << first.error().detail;
    EXPECT_TRUE(first->all_changed);

    // Odd coordinates, across the border of two quadrants.
    const auto mx = static_cast<std::int16_t>(GetParam().screen_w / 2 - 61);
    // On a 1920 wide screen mx is 899, so the box covers columns 899 to 1018 and crosses the red
    // and green border at 960.
    tellura::testing::fill_root_rect(x_->display(), {mx, 301, 120, 80, 0x336699});
    auto image = source_->capture();
    ASSERT_TRUE(image.ok()) << image.error().detail;
    expect_changed_around(*image, on_stream(static_cast<std::uint32_t>(mx), 301, 120, 80),
                          GetParam().margin);
    expect_equal_to_a_fresh_capture(*image);

    // Nothing happened since: nothing changed.
    image = source_->capture();
    ASSERT_TRUE(image.ok()) << image.error().detail;
    EXPECT_FALSE(image->all_changed);
    // No rectangles together with all_changed false is how an unchanged picture is told; the
    // capture itself still succeeds.
    EXPECT_TRUE(image->changed.empty());
}

TEST_P(X11PartialCapture, APointerMoveChangesItsOldAndNewPlaceAndLeavesNoTrail) {
    tellura::testing::warp_pointer(x_->display(), 501, 401);
    // Sets the picture with the pointer at its first place as the base for the next capture's
    // changes.
    ASSERT_TRUE(source_->capture().ok());
    tellura::testing::warp_pointer(x_->display(), 901, 611);
    auto image = source_->capture();
    ASSERT_TRUE(image.ok()) << image.error().detail;
    EXPECT_FALSE(image->all_changed);
    // Only the pointer's own position is checked, as one stream pixel: at two thirds, (501, 401)
    // becomes (334, 267).
    for (const PixelRect& hot : {on_stream(501, 401, 1, 1), on_stream(901, 611, 1, 1)}) {
        EXPECT_TRUE(std::any_of(image->changed.begin(), image->changed.end(),
                                [&](const PixelRect& r) { return contains(r, hot.x, hot.y); }))
            << "pointer at " << hot.x << "," << hot.y << " not in the changed rectangles";
    }
    std::uint64_t changed_pixels = 0;
    for (const PixelRect& r : image->changed) changed_pixels += std::uint64_t{r.width} * r.height;
    // Room for two 70 x 70 areas, 9800 pixels in all. One box around both places would fail even
    // when halved, where it is about 200 x 105 = 21000 pixels, so the places must be reported
    // separately.
    EXPECT_LE(changed_pixels, 2u * 70 * 70);
    expect_equal_to_a_fresh_capture(*image);
}

// The scales are 1, 3/4, 1/2 and 2/3. Scaled cases get a wider margin because filtering spreads a
// change to neighbouring pixels.
INSTANTIATE_TEST_SUITE_P(Screens, X11PartialCapture,
                         ::testing::Values(PartialCase{"Unscaled", 1920, 1080, 1920, 1080, 2},
                                           PartialCase{"Scaled", 2560, 1440, 1920, 1080, 4},
                                           PartialCase{"HalvedIn4K", 3840, 2160, 1920, 1080, 4},
                                           PartialCase{"ByTwoThirds", 1920, 1080, 1280, 720, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A monitor of odd size (at an odd place) streams one pixel narrower and shorter: cropped,
// every pixel as on the screen, also after a change at its new edge.
TEST(X11Capture, AnOddMonitorIsCroppedNotScaled) {
    Xvfb x(1920, 1080);
    std::vector<FilledRect> stripes;
    // Thin stripes, 3 columns wide every 23 and 2 rows high every 17, make a shift or a rescale by
    // a single pixel visible as differing pixels. They reach x = 1451 and y = 1072, across nearly
    // the whole odd monitor.
    for (std::int16_t i = 0; i < 64; ++i) {
        stripes.push_back(
            {static_cast<std::int16_t>(i * 23), 0, 3, 1080, i % 2 == 0 ? red : 0x00FFFFu});
        stripes.push_back({0, static_cast<std::int16_t>(i * 17), 1920, 2, green});
    }
    tellura::testing::paint_root(x.display(), 1920, 1080, stripes);
    ASSERT_EQ(x.run("xrandr --setmonitor odd 1365/361x767/203+101+51 none"), 0);
    tellura::testing::warp_pointer(x.display(), 1800, 1000);  // outside the odd monitor
    auto capture = make_desktop(x.display())->capture();
    auto displays = capture->displays();
    ASSERT_TRUE(displays.ok()) << displays.error().detail;
    // Found by its width, so the test does not depend on the monitor's place in the list.
    const auto odd = std::find_if(displays->begin(), displays->end(),
                                  [](const CaptureDisplay& d) { return d.width_points == 1365; });
    ASSERT_NE(odd, displays->end());
    auto source = capture->screenshot_source(*odd, 1364, 766);
    // The reference is an unscaled grab of the full screen, from a display written by hand instead
    // of one taken from displays().
    auto whole_screen = capture->screenshot_source(CaptureDisplay{9, 0, 0, 1920, 1080}, 1920, 1080);

    // Picture pixel (0, 0) must equal screen pixel (101, 51), the monitor's origin. The comparison
    // is exact, since cropping leaves no rounding to allow for.
    const auto expect_as_on_screen = [&](const BgraImage& image) {
        auto screen = whole_screen->capture();
        ASSERT_TRUE(screen.ok()) << screen.error().detail;
        ASSERT_EQ(image.width, 1364u);
        ASSERT_EQ(image.height, 766u);
        int differing = 0;
        for (std::uint32_t y = 0; y < 766; ++y) {
            for (std::uint32_t xx = 0; xx < 1364; ++xx) {
                differing += pixel(image, xx, y) != pixel(*screen, xx + 101, y + 51);
            }
        }
        EXPECT_EQ(differing, 0);
    };
    auto image = source->capture();
    ASSERT_TRUE(image.ok()) << image.error().detail;
    expect_as_on_screen(*image);

    // The box starts at column 1355 of the monitor, and the cropped picture ends at column 1363.
    // Of its 20 columns 9 are visible, hence the 9 x 20 box expected below.
    tellura::testing::fill_root_rect(x.display(), {101 + 1355, 51 + 700, 20, 20, blue});
    image = source->capture();
    ASSERT_TRUE(image.ok()) << image.error().detail;
    expect_changed_around(*image, {1355, 700, 9, 20}, 2);
    expect_as_on_screen(*image);
}

TEST(X11Capture, AServerThatDiesFailsTheScreenshotWithoutEndingTheProcess) {
    auto x = std::make_unique<Xvfb>(640, 480);
    auto capture = make_desktop(x->display())->capture();
    auto source = capture->screenshot_source(CaptureDisplay{0, 0, 0, 640, 480}, 320, 240);
    // A working capture first, so that the failure below can only come from the loss of the
    // server.
    ASSERT_TRUE(source->capture().ok());
    // Ends the server while the source still exists.
    x.reset();
    auto lost = source->capture();
    ASSERT_FALSE(lost.ok());
    // Refused is what a server without shared memory leads to; a lost server must not be reported
    // that way.
    EXPECT_NE(lost.error().kind, CaptureErrorKind::refused);
    // Asking again must fail in the same orderly way, not only the first time.
    EXPECT_FALSE(source->capture().ok());
}

TEST(X11Capture, AServerThatStopsAnsweringFailsTheScreenshotWithinTheBound) {
    Xvfb x(640, 480);
    // The desktop and the capture are temporaries here; the source has to work after both handles
    // are gone.
    auto source = make_desktop(x.display())
                      ->capture()
                      ->screenshot_source(CaptureDisplay{0, 0, 0, 640, 480}, 640, 480);
    ASSERT_TRUE(source->capture().ok());
    const int pid = x.pid();
    // A stopped process keeps its sockets open, so the client sees silence and no disconnect; only
    // a time limit inside capture() can end the call. SIGCONT is sent before any check, because a
    // failed ASSERT returns at once and would leave the server stopped.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    auto hung = source->capture();
    ::kill(pid, SIGCONT);
    ASSERT_FALSE(hung.ok());
    EXPECT_EQ(hung.error().kind, CaptureErrorKind::failed);
    // The next request connects afresh.
    EXPECT_TRUE(source->capture().ok());
}

TEST(X11Capture, NoServerMeansUnavailable) {
    auto capture = make_desktop(tellura::testing::unused_display())->capture();
    auto displays = capture->displays();
    ASSERT_FALSE(displays.ok());
    EXPECT_EQ(displays.error().kind, CaptureErrorKind::unavailable);
    // Starting must report the error itself, without first handing out a capture that never
    // delivers.
    auto test = capture->start_test_capture(CaptureDisplay{0, 0, 0, 640, 480}, 640, 360,
                                            std::make_shared<std::atomic<std::uint64_t>>(0));
    ASSERT_FALSE(test.ok());
    EXPECT_EQ(test.error().kind, CaptureErrorKind::unavailable);
}

TEST(X11Capture, NoSharedMemoryMeansRefused) {
    Xvfb x(640, 480, {"-extension", "MIT-SHM"});
    auto capture = make_desktop(x.display())->capture();
    auto displays = capture->displays();
    // Listing displays still works without the extension; only starting the test capture is
    // refused.
    ASSERT_TRUE(displays.ok()) << displays.error().detail;
    auto test = capture->start_test_capture(displays->front(), 640, 360,
                                            std::make_shared<std::atomic<std::uint64_t>>(0));
    ASSERT_FALSE(test.ok());
    EXPECT_EQ(test.error().kind, CaptureErrorKind::refused);
}

TEST(X11Capture, TestCaptureCountsDeliveredPicturesUntilStopped) {
    Xvfb x(640, 480);
    auto capture = make_desktop(x.display())->capture();
    // The test sleeps on this counter through wait(0), so whoever raises it must also notify.
    auto frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto test = capture->start_test_capture(CaptureDisplay{0, 0, 0, 640, 480}, 640, 360, frames);
    ASSERT_TRUE(test.ok()) << test.error().detail;
    // Stop once the first picture has come; nothing may be counted after stop returns.
    while (frames->load() == 0) frames->wait(0);
    (*test)->stop();
    const std::uint64_t at_stop = frames->load();
    // With -> this resets the smart pointer held in the result and destroys the capture, while
    // (*test)->stop() above calls the capture itself. The count is compared after both, so a late
    // picture from either step would be seen.
    test->reset();
    EXPECT_GE(at_stop, 1u);
    EXPECT_EQ(frames->load(), at_stop);
}

// What a wait for a change of the left monitor (of two) ends with after each kind of change.
TEST(X11Capture, WaitForChangeTellsChangesOfTheMonitorAndItsPointer) {
    Xvfb x(1920, 1080);
    paint_quadrants(x, 1920, 1080);
    ASSERT_EQ(x.run("xrandr --setmonitor '*left' 960/254x1080/286+0+0 none"), 0);
    ASSERT_EQ(x.run("xrandr --setmonitor right 960/254x1080/286+960+0 none"), 0);
    const std::string& d = x.display();
    tellura::testing::warp_pointer(d, 1800, 900);  // on the right monitor, away from the left
    // The first wait has no deadline and an empty stop token that can never fire, so it ends only
    // if the source reports a possible change by itself.
    auto left =
        make_desktop(d)->capture()->screenshot_source(CaptureDisplay{0, 0, 0, 960, 1080}, 480, 540);
    // Nothing has been captured yet, so nothing is known about the screen.
    EXPECT_EQ(left->wait_for_change(std::chrono::steady_clock::time_point::max(), {}),
              DisplayChange::maybe_changed);

    struct Case {
        const char* what;
        std::function<void()> act;
        DisplayChange expected;
    };
    using tellura::testing::fill_root_rect;
    using tellura::testing::warp_pointer;
    // The order matters: the pointer stays where the previous case left it. It moves within the
    // right monitor, enters the left one, moves there and leaves again.
    const Case cases[] = {
        {"nothing happens", [] {}, DisplayChange::unchanged},
        {"drawing on the other monitor",
         [&] {
             fill_root_rect(d, {1200, 100, 200, 200, red});
         },
         DisplayChange::unchanged},
        {"drawing on this monitor",
         [&] {
             fill_root_rect(d, {100, 100, 50, 50, green});
         },
         DisplayChange::maybe_changed},
        {"one pixel on this monitor's edge",
         [&] {
             // The last column and row of the 960x1080 monitor, where an off-by-one in its bounds
             // would miss the change.
             fill_root_rect(d, {959, 1079, 1, 1, blue});
         },
         DisplayChange::maybe_changed},
        {"the pointer moves on the other monitor", [&] { warp_pointer(d, 1700, 800); },
         DisplayChange::unchanged},
        {"the pointer moves onto this monitor", [&] { warp_pointer(d, 300, 300); },
         DisplayChange::maybe_changed},
        {"the pointer moves on this monitor", [&] { warp_pointer(d, 320, 300); },
         DisplayChange::maybe_changed},
        {"the pointer leaves this monitor", [&] { warp_pointer(d, 1700, 800); },
         DisplayChange::maybe_changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes in whatever the previous case changed, so the wait below answers for this case
        // alone.
        ASSERT_TRUE(left->capture().ok());
        // Runs to completion before the wait starts, as the painter functions wait for the server.
        // The source must therefore notice changes made between its capture and the wait.
        c.act();
        // An unchanged screen keeps the wait to its deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        EXPECT_EQ(left->wait_for_change(deadline, {}), c.expected);
    }
    // A change made before a capture is in that capture and wakes nobody afterwards.
    fill_root_rect(d, {200, 200, 50, 50, white});
    ASSERT_TRUE(left->capture().ok());
    EXPECT_EQ(left->wait_for_change(
                  std::chrono::steady_clock::now() + std::chrono::milliseconds(300), {}),
              DisplayChange::unchanged);
}

// A wait without a deadline ends when another thread interrupts it.
TEST(X11Capture, WaitForChangeEndsOnInterrupt) {
    Xvfb x(640, 480);
    auto source = make_desktop(x.display())
                      ->capture()
                      ->screenshot_source(CaptureDisplay{0, 0, 0, 640, 480}, 640, 480);
    // Needed as a base: before any capture the wait would return maybe_changed at once and the
    // interrupt would not be tested.
    ASSERT_TRUE(source->capture().ok());
    std::stop_source interrupt;
    // The stop may be requested before or after the wait begins, and both must end it. Declared
    // after `interrupt`, the thread is joined before the stop source it refers to is destroyed.
    std::jthread interrupter([&] { interrupt.request_stop(); });
    EXPECT_EQ(source->wait_for_change(std::chrono::steady_clock::time_point::max(),
                                      interrupt.get_token()),
              DisplayChange::unchanged);
}

}  // namespace
}  // namespace tellura::platform
