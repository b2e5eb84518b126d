#include "native_stream/frame_qp_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace tellura {
namespace {

constexpr double rate = 1290240;
constexpr double fps = 20;
constexpr double bits_per_frame = rate / fps;
constexpr double limit_bytes = 10 * bits_per_frame / 8;

FrameQpControl::Config config() {
    FrameQpControl::Config c;
    c.bits_per_second = rate;
    c.frames_per_second = fps;
    c.min_qp = 26;
    c.max_qp = 42;
    c.start_qp = 36;
    c.key_frame_limit_bytes = limit_bytes;
    return c;
}

// A stand-in for the encoder: an inter picture costs `complexity(frame)` bits at QP 36 and
// half as much every 6 steps up; a key frame costs `key_bytes_per_detail` bytes per unit of
// detail at QP 36 and 7 % less a step up. Key frames every 40 frames.
struct Simulation {
    std::function<double(int)> complexity;
    double key_bytes_per_detail = 0.004;
    std::uint64_t detail = 18'000'000;

    struct Picture {
        int qp;
        double bytes;
        bool key;
    };

    std::vector<Picture> run(FrameQpControl &control, int frames) const {
        std::vector<Picture> out;
        for (int i = 0; i < frames; ++i) {
            const bool key = i % 40 == 0;
            const int qp = key ? control.key_qp(detail) : control.inter_qp();
            const double bytes =
                key ? key_bytes_per_detail * static_cast<double>(detail) * std::pow(0.93, qp - 36)
                    : complexity(i) * std::exp2(-(qp - 36) / 6.0) / 8;
            control.account(static_cast<std::size_t>(bytes), qp, key, key ? detail : 0, 1);
            out.push_back({qp, bytes, key});
        }
        return out;
    }
};

TEST(FrameQpControl, HoldsTheRateOnContentOfEveryKind) {
    struct Case {
        const char *name;
        std::function<double(int)> complexity;
    };
    const Case cases[] = {
        {"steady, needs QP 36", [](int) { return bits_per_frame * 0.85; }},
        {"cheap, needs a low QP", [](int) { return bits_per_frame * 0.3; }},
        {"expensive, needs a high QP", [](int) { return bits_per_frame * 1.6; }},
        {"a scroll every other picture",
         [](int i) { return i % 2 ? bits_per_frame * 1.6 : bits_per_frame * 0.1; }},
        {"two seconds busy, two quiet",
         [](int i) { return (i / 40) % 2 ? bits_per_frame * 1.6 : bits_per_frame * 0.5; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FrameQpControl control(config());
        const auto pictures = Simulation{c.complexity}.run(control, 1200); // a minute
        double bytes = 0;
        for (const auto &p : pictures) {
            bytes += p.bytes;
            ASSERT_GE(p.qp, 26);
            ASSERT_LE(p.qp, 42);
        }
        EXPECT_NEAR(bytes * 8 / (1200 / fps), rate, rate * 0.02);
    }
}

TEST(FrameQpControl, KeyFramesStayUnderTheLimitOnceOneHasBeenSeen) {
    // The pictures are denser than the first guess: only the first key frame may be over.
    FrameQpControl control(config());
    Simulation sim{[](int) { return bits_per_frame * 0.85; }};
    sim.key_bytes_per_detail = 0.006;
    const auto pictures = sim.run(control, 400);
    for (std::size_t i = 40; i < pictures.size(); i += 40) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_TRUE(pictures[i].key);
        EXPECT_LE(pictures[i].bytes, limit_bytes);
        // ...and not needlessly coarse: one step finer would have been over.
        EXPECT_GT(pictures[i].bytes / 0.93, 0.97 * limit_bytes);
    }

    // Sparse pictures: key frames two steps finer than the inter pictures.
    FrameQpControl sparse(config());
    Simulation light{[](int) { return bits_per_frame * 0.85; }};
    light.detail = 2'000'000;
    const auto calm = light.run(sparse, 200);
    for (std::size_t i = 40; i < calm.size(); i += 40) {
        EXPECT_EQ(calm[i].qp, calm[i - 1].qp - 2) << "frame " << i;
    }
}

TEST(FrameQpControl, TheQuantiserMovesOneStepAPicture) {
    // Busy for 2 s, then cheap.
    FrameQpControl control(config());
    const auto pictures = Simulation{[](int i) {
                              return i < 40 ? bits_per_frame * 1.6 : bits_per_frame * 0.3;
                          }}.run(control, 120);
    for (std::size_t i = 2; i < pictures.size(); ++i) {
        if (pictures[i].key || pictures[i - 1].key) {
            continue;
        }
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_LE(std::abs(pictures[i].qp - pictures[i - 1].qp), 1);
    }
    EXPECT_GE(pictures[20].qp, 39) << "busy pictures at a high quantiser";
    EXPECT_LE(pictures.back().qp, 29) << "cheap pictures at a low one";
}

TEST(FrameQpControl, AStillScreenDoesNotSetUpABurst) {
    // Busy, then 5 s of a still screen, then busy again: the first busy picture after the still
    // ones stays near an average picture's size instead of being coded at the lowest quantiser.
    FrameQpControl control(config());
    const auto pictures = Simulation{[](int i) {
                              return i < 30 || i >= 130 ? bits_per_frame * 1.2 : 300.0;
                          }}.run(control, 160);
    EXPECT_LT(pictures[130].bytes * 8, 2.5 * bits_per_frame);
    double bits = 0;
    for (std::size_t i = 130; i < 150; ++i) {
        bits += pictures[i].bytes * 8;
    }
    // One second's budget and at most the half second of credit the still screen saved.
    EXPECT_LT(bits, 1.5 * rate * 1.05);
}

} // namespace
} // namespace tellura
