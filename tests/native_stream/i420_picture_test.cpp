// I420Picture: a load of changed rectangles converts those and nothing else, byte for byte as a
// full conversion would.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "native_stream/i420_picture.h"

namespace tellura {
namespace {

// Both are even, so the chroma planes are exactly 960x540 and rectangles grown to even coordinates
// can still end on the picture's edge.
constexpr std::uint32_t width = 1920, height = 1080;

// Owns the pixels that `image()` only points into, so it has to outlive every load that reads the
// view.
struct Bgra {
    std::vector<std::uint8_t> bytes;
    std::uint32_t stride;

    // The defaults describe a picture in which everything changed; the partial loads pass their
    // rectangles and `all` as false.
    BgraImage image(std::span<const PixelRect> changed = {}, bool all = true) const {
        return BgraImage{bytes.data(), stride, width, height, changed, all};
    }
};

// Random pixels in rows with some padding, so that the stride differs from the width.
Bgra random_picture(std::uint32_t seed) {
    // 1920 * 4 + 64 gives 7744 bytes a row. The padding is random too, so a conversion that took
    // rows to be packed would drift from the second row on.
    Bgra p{{}, width * 4 + 64};
    p.bytes.resize(std::size_t{p.stride} * height);
    // The generator's sequence is fixed by the standard: a seed gives the same picture on every
    // run, and the tests take different seeds for pictures that must differ.
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < p.bytes.size(); i += 8) {
        const std::uint64_t word = rng();
        std::memcpy(p.bytes.data() + i, &word, 8);  // the size is a multiple of 8
    }
    return p;
}

struct Planes {
    std::vector<std::uint8_t> y, u, v;
};

// Copies the samples out, because the next load writes into the same picture and the tests compare
// its state before and after.
Planes planes_of(const I420Picture& p) {
    const std::size_t luma = std::size_t{p.stride_y()} * p.height();
    const std::size_t chroma = std::size_t{p.stride_uv()} * (p.height() / 2);
    return {{p.y(), p.y() + luma}, {p.u(), p.u() + chroma}, {p.v(), p.v() + chroma}};
}

// The reference result, made in a fresh picture so that no earlier load can show in it. It checks
// with EXPECT because the ASSERT macros need a function returning void.
Planes full_conversion(const Bgra& picture) {
    I420Picture p(width, height);
    auto loaded = p.load(picture.image());
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    return planes_of(p);
}

// A chroma sample covers two by two pixels, hence the even edges: {999, 501, 250, 131} covers x
// 998 to 1249 and y 500 to 631. Nothing is clipped to the picture here; the callers only ask about
// pixels within it.
bool inside(std::span<const PixelRect> rects, std::uint32_t x, std::uint32_t y) {
    for (const PixelRect& r : rects) {
        // As the picture grows them: to even coordinates.
        const std::uint32_t x0 = r.x & ~1u, y0 = r.y & ~1u;
        const std::uint32_t x1 = (r.x + r.width + 1) & ~1u, y1 = (r.y + r.height + 1) & ~1u;
        if (x >= x0 && x < x1 && y >= y0 && y < y1) return true;
    }
    return false;
}

// Every sample equals `want` inside the rectangles and `before` outside them.
void expect_only_inside(const Planes& got, const Planes& want, const Planes& before,
                        std::span<const PixelRect> rects) {
    // Counted rather than expected one by one: about 3.1 million samples are compared, and a
    // broken load should give one failure, not a flood.
    int wrong = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Holds only for planes without padding, where the stride equals the width.
            const std::size_t i = std::size_t{y} * width + x;
            const auto& expected = inside(rects, x, y) ? want.y : before.y;
            wrong += got.y[i] != expected[i];
        }
    }
    for (std::uint32_t y = 0; y < height / 2; ++y) {
        for (std::uint32_t x = 0; x < width / 2; ++x) {
            const std::size_t i = std::size_t{y} * (width / 2) + x;
            // The grown rectangles have even edges, so the top left pixel of a block answers for
            // all four.
            const bool in = inside(rects, 2 * x, 2 * y);
            wrong += got.u[i] != (in ? want.u : before.u)[i];
            wrong += got.v[i] != (in ? want.v : before.v)[i];
        }
    }
    EXPECT_EQ(wrong, 0);
}

// The name becomes part of the test's name, so it has to be unique and made of letters and digits.
struct RectCase {
    const char* name;
    std::vector<PixelRect> rects;
};

class I420PictureLoad : public ::testing::TestWithParam<RectCase> {};

// B differs from A everywhere, so anything converted outside the rectangles shows.
TEST_P(I420PictureLoad, ConvertsTheChangedRectanglesOnly) {
    const Bgra a = random_picture(1);
    const Bgra b = random_picture(2);
    I420Picture picture(width, height);
    // This full load has to come first, since a picture's first load converts everything whatever
    // its rectangles say.
    ASSERT_TRUE(picture.load(a.image()).ok());
    const Planes before = planes_of(picture);

    const auto& rects = GetParam().rects;
    auto loaded = picture.load(b.image(rects, false));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    expect_only_inside(planes_of(picture), full_conversion(b), before, rects);
}

// B equals A outside the rectangles: the partial load gives exactly B's full conversion.
TEST_P(I420PictureLoad, EqualsAFullConversionWhenOnlyTheRectanglesChanged) {
    const Bgra a = random_picture(3);
    Bgra b = a;
    const Bgra noise = random_picture(4);
    const auto& rects = GetParam().rects;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // The noise fills the grown rectangle, not just the one passed: for {3, 1, 1, 1} the
            // pixels at x 2 to 3 and y 0 to 1 change, and the load has to pick up all four.
            if (!inside(rects, x, y)) continue;
            const std::size_t at = std::size_t{y} * b.stride + std::size_t{x} * 4;
            for (int k = 0; k < 4; ++k) b.bytes[at + k] = noise.bytes[at + k];
        }
    }
    I420Picture picture(width, height);
    ASSERT_TRUE(picture.load(a.image()).ok());
    ASSERT_TRUE(picture.load(b.image(rects, false)).ok());
    const Planes got = planes_of(picture);
    const Planes want = full_conversion(b);
    EXPECT_TRUE(got.y == want.y);
    EXPECT_TRUE(got.u == want.u);
    EXPECT_TRUE(got.v == want.v);
}

// The rectangle at 1915, 1075 would end at 2015, 1175 and has to be cut at the picture's edge;
// with no rectangles the load has to leave every sample as it was.
INSTANTIATE_TEST_SUITE_P(
    Rects, I420PictureLoad,
    ::testing::Values(
        RectCase{"OddAligned", {{101, 37, 77, 15}, {3, 1, 1, 1}, {999, 501, 250, 131}}},
        RectCase{"AtTheRightAndBottomEdges", {{1900, 0, 20, 1080}, {0, 1070, 1920, 10}}},
        RectCase{"ReachingPastTheEdges", {{1915, 1075, 100, 100}}},
        RectCase{"Overlapping", {{100, 100, 300, 200}, {250, 150, 300, 200}}}, RectCase{"None", {}},
        RectCase{"TwoByTwo", {{0, 0, 2, 2}, {640, 360, 2, 2}, {1918, 1078, 2, 2}}},
        RectCase{"OneLineOfText", {{0, 600, 1920, 18}}},
        RectCase{"TheWholeFrame", {{0, 0, 1920, 1080}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(I420Picture, ConvertsEverythingOnTheFirstLoadAndWhenAllChanged) {
    const Bgra a = random_picture(5);
    const Bgra b = random_picture(6);
    // Sixteen pixels of two million: a load that went by this rectangle alone would leave nearly
    // the whole picture unconverted.
    const PixelRect small{10, 10, 4, 4};
    I420Picture picture(width, height);
    // Nothing was loaded yet: the rectangles cannot be trusted.
    ASSERT_TRUE(picture.load(a.image({&small, 1}, false)).ok());
    const Planes first = planes_of(picture);
    const Planes want_a = full_conversion(a);
    EXPECT_TRUE(first.y == want_a.y && first.u == want_a.u && first.v == want_a.v);

    // The same rectangle again, but now the flag for everything changed has to win over the list.
    ASSERT_TRUE(picture.load(b.image({&small, 1}, true)).ok());
    const Planes second = planes_of(picture);
    const Planes want_b = full_conversion(b);
    EXPECT_TRUE(second.y == want_b.y && second.u == want_b.u && second.v == want_b.v);
}

TEST(I420Picture, RefusesAPictureOfAnotherSize) {
    const Bgra a = random_picture(7);
    I420Picture picture(1280, 720);
    auto loaded = picture.load(a.image());
    ASSERT_FALSE(loaded.ok());
    // Only the two sizes are looked for, so the rest of the message can be reworded freely.
    EXPECT_NE(loaded.error().find("1920x1080"), std::string::npos) << loaded.error();
    EXPECT_NE(loaded.error().find("1280x720"), std::string::npos) << loaded.error();
}

TEST(I420Picture, ScalesAFullSizePictureToHalfTheArea) {
    // A flat picture stays flat, whatever the filter's rounding.
    Bgra flat{std::vector<std::uint8_t>(std::size_t{width} * 4 * height), width * 4};
    for (std::size_t i = 0; i < flat.bytes.size(); i += 4) {
        flat.bytes[i] = 40;
        flat.bytes[i + 1] = 160;
        flat.bytes[i + 2] = 220;
        flat.bytes[i + 3] = 255;
    }
    I420Picture full(width, height);
    ASSERT_TRUE(full.load(flat.image()).ok());
    // 1356 x 762 is 1033272 pixels, just under half of 2073600, and both sides are even, giving
    // chroma planes of 678x381.
    I420Picture half(1356, 762);
    half.scale_from(full);
    const Planes got = planes_of(half);
    ASSERT_EQ(got.y.size(), std::size_t{1356} * 762);
    ASSERT_EQ(got.u.size(), std::size_t{678} * 381);
    // Compared with the full picture's own first sample, so the test needs no colour conversion
    // constants. ASSERT stops at the first wrong sample.
    for (std::uint8_t s : got.y) ASSERT_EQ(s, full.y()[0]);
    for (std::uint8_t s : got.u) ASSERT_EQ(s, full.u()[0]);
    for (std::uint8_t s : got.v) ASSERT_EQ(s, full.v()[0]);
}

}  // namespace
}  // namespace tellura
