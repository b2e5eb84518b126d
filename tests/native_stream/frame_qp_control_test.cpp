#include "native_stream/frame_qp_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tellura {
namespace {

constexpr double rate = 1290240;
constexpr double fps = 20;
constexpr double bits_per_frame = rate / fps;
constexpr double limit_bytes = frame_qp::key_frame_limit_bytes(rate, fps);
constexpr int qp_count = frame_qp::max_qp - frame_qp::min_qp + 1;

// A picture of a recorded sequence: its key-frame flag, its luma detail (key frames only) and
// the bytes the product's encoder made of it at every quantiser of the range.
struct RecordedPicture {
    bool key = false;
    std::uint64_t detail = 0;
    std::array<double, qp_count> bytes{};
};

// The encoder as the controller meets it: frame sizes by quantiser of the product's encoder on
// real desktop pictures (bench/desktop-content captured at 1280x720), one encoding per
// quantiser, recorded by bench/qp_size_table (bench/README.md says how). It owes nothing to
// the controller's own model of how sizes follow the quantiser.
const std::map<std::string, std::vector<RecordedPicture>>& recorded_sequences() {
    static const auto sequences = [] {
        std::ifstream file(TELLURA_QP_SIZES_CSV);
        if (!file) {
            throw std::runtime_error("cannot open " + std::string(TELLURA_QP_SIZES_CSV));
        }
        std::map<std::string, std::vector<RecordedPicture>> out;
        std::string line;
        std::getline(file, line);  // the column names
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string name, frame, key, detail;
            std::getline(fields, name, ',');
            std::getline(fields, frame, ',');
            std::getline(fields, key, ',');
            std::getline(fields, detail, ',');
            RecordedPicture picture;
            picture.key = key == "1";
            picture.detail = std::stoull(detail);
            for (double& bytes : picture.bytes) {
                std::string value;
                if (!std::getline(fields, value, ',')) {
                    throw std::runtime_error("short row in the size table: " + line);
                }
                bytes = std::stod(value);
            }
            auto& sequence = out[name];
            // The simulation below counts on a key frame every 40 pictures, from the first.
            if (std::stoul(frame) != sequence.size() ||
                picture.key != (sequence.size() % 40 == 0) || picture.key != (picture.detail > 0)) {
                throw std::runtime_error("unexpected row in the size table: " + line);
            }
            sequence.push_back(picture);
        }
        for (const auto& [name, sequence] : out) {
            if (sequence.size() % 40 != 0) {
                throw std::runtime_error("sequence " + name + " does not end before a key frame");
            }
        }
        return out;
    }();
    return sequences;
}

FrameQpControl::Config config(double bits_per_second = rate) {
    FrameQpControl::Config c;
    c.bits_per_second = bits_per_second;
    c.frames_per_second = fps;
    c.key_frame_limit_bytes = frame_qp::key_frame_limit_bytes(bits_per_second, fps);
    return c;
}

struct Picture {
    int qp;
    double bytes;
    bool key;
};

// Runs the controller over pictures `first` to `first + count - 1` of a recorded sequence,
// from its start again where it ends (its length is a multiple of the key-frame interval, so a
// key frame comes there), each picture costing what the encoder made of it at the quantiser
// chosen. Appends them to `out`.
void run(FrameQpControl& control, const std::string& sequence, int first, int count,
         std::vector<Picture>& out) {
    const std::vector<RecordedPicture>& recorded = recorded_sequences().at(sequence);
    for (int i = first; i < first + count; ++i) {
        const RecordedPicture& p = recorded[static_cast<std::size_t>(i) % recorded.size()];
        const int qp = p.key ? control.key_qp(p.detail) : control.inter_qp();
        EXPECT_GE(qp, frame_qp::min_qp);
        EXPECT_LE(qp, frame_qp::max_qp);
        const double bytes = p.bytes[static_cast<std::size_t>(
            std::clamp(qp, frame_qp::min_qp, frame_qp::max_qp) - frame_qp::min_qp)];
        control.account(static_cast<std::size_t>(bytes), qp, p.key, p.detail, 1);
        out.push_back({qp, bytes, p.key});
    }
}

std::vector<Picture> run(FrameQpControl& control, const std::string& sequence, int frames) {
    std::vector<Picture> out;
    run(control, sequence, 0, frames, out);
    return out;
}

double bits_per_second(const std::vector<Picture>& pictures) {
    double bytes = 0;
    for (const auto& p : pictures) {
        bytes += p.bytes;
    }
    return bytes * 8 / (static_cast<double>(pictures.size()) / fps);
}

TEST(FrameQpControl, HoldsTheRateOnContentOfEveryKind) {
    struct Case {
        const char* sequence;
        double rate_factor;  // of the stream's rate: below 1 the content is expensive for it
    };
    const Case cases[] = {
        {"desktop", 1},         // steady, needs QP 31-34
        {"desktop", 0.5},       // expensive, needs QP 36-42
        {"desktop", 1.5},       // cheap, needs QP 26-30
        {"every-fourth", 1},    // bursts of change, needs QP 26-36
        {"every-fourth", 0.5},  // the same, needs QP 33-42
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sequence) + " at " + std::to_string(c.rate_factor));
        const double target = rate * c.rate_factor;
        FrameQpControl control(config(target));
        const auto pictures = run(control, c.sequence, 1200);  // a minute
        EXPECT_NEAR(bits_per_second(pictures), target, target * 0.02);
    }

    // Content that is still half the time cannot spend the rate: the quantiser stays within
    // three steps of the busy pictures' and the credit is bounded. It stays under the rate.
    for (const char* sequence : {"busy-still", "busy-quiet"}) {
        for (const double rate_factor : {0.5, 1.0, 1.5}) {
            SCOPED_TRACE(std::string(sequence) + " at " + std::to_string(rate_factor));
            FrameQpControl control(config(rate * rate_factor));
            EXPECT_LE(bits_per_second(run(control, sequence, 1200)), rate * rate_factor);
        }
    }
}

TEST(FrameQpControl, KeyFramesStayUnderTheLimitOnceOneHasBeenSeen) {
    // Dense desktop pictures: key frames two steps finer than the inter pictures would be over
    // the limit, and only the first, before any has been measured, may be.
    FrameQpControl control(config());
    const auto pictures = run(control, "desktop", 400);
    const auto& recorded = recorded_sequences().at("desktop");
    for (std::size_t i = 40; i < pictures.size(); i += 40) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_TRUE(pictures[i].key);
        EXPECT_LE(pictures[i].bytes, limit_bytes);
        // ...and not needlessly coarse: one step finer would have been over.
        const auto& sizes = recorded[i % recorded.size()].bytes;
        EXPECT_GT(sizes[static_cast<std::size_t>(pictures[i].qp - 1 - frame_qp::min_qp)],
                  frame_qp::key_frame_margin * limit_bytes);
    }

    // The same pictures under a limit twice as high, which leaves room: key frames two steps
    // finer than the inter pictures.
    FrameQpControl::Config twice = config();
    twice.key_frame_limit_bytes *= 2;
    FrameQpControl roomy(twice);
    const auto calm = run(roomy, "desktop", 200);
    for (std::size_t i = 40; i < calm.size(); i += 40) {
        EXPECT_EQ(calm[i].qp, calm[i - 1].qp - 2) << "frame " << i;
    }
}

TEST(FrameQpControl, TheQuantiserMovesOneStepAPicture) {
    // The desktop for 2 s, then bursts of change every fourth picture, which cost half as much.
    FrameQpControl control(config(rate * 0.6));
    std::vector<Picture> pictures;
    run(control, "desktop", 0, 40, pictures);
    run(control, "every-fourth", 40, 160, pictures);
    for (std::size_t i = 2; i < pictures.size(); ++i) {
        if (pictures[i].key || pictures[i - 1].key) {
            continue;
        }
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_LE(std::abs(pictures[i].qp - pictures[i - 1].qp), 1);
    }
    EXPECT_GE(pictures[39].qp, 38) << "busy pictures at a high quantiser";
    EXPECT_LE(pictures.back().qp, 34) << "cheap pictures at a low one";
}

TEST(FrameQpControl, AStillScreenDoesNotSetUpABurst) {
    // Busy, then 5 s of a still screen, then busy again: the first busy picture after the still
    // ones stays near an average picture's size instead of being coded at the lowest quantiser.
    FrameQpControl control(config());
    const auto pictures = run(control, "still-then-busy", 160);
    // (At the lowest quantiser it would cost 1.5 average pictures, and more after it.)
    EXPECT_LT(pictures[130].bytes * 8, 1.25 * bits_per_frame);
    double bits = 0;
    for (std::size_t i = 130; i < 150; ++i) {
        bits += pictures[i].bytes * 8;
    }
    // One second's budget and at most the half second of credit the still screen saved.
    EXPECT_LT(bits, 1.5 * rate * 1.05);
}

}  // namespace
}  // namespace tellura
