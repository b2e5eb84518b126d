#include "native_stream/frame_qp_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iostream>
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

// One frame period of a run: the picture sent in it, if any.
struct Picture {
    int qp = 0;
    double bytes = 0;
    bool key = false;
    int frame_periods = 1;  // the controller's after the period
    bool sent = true;
};

// Runs the controller over pictures `first` to `first + count - 1` of a recorded sequence,
// from its start again where it ends (its length is a multiple of the key-frame interval, so a
// key frame comes there), each picture costing what the encoder made of it at the quantiser
// chosen. Inter pictures come only every `frame_periods()` periods, as the capture loop sends
// them; one sent after periods without a picture costs what their pictures would have cost
// together (as `Replay` below takes it). Appends every period to `out`.
void run(FrameQpControl& control, const std::string& sequence, int first, int count,
         std::vector<Picture>& out) {
    const std::vector<RecordedPicture>& recorded = recorded_sequences().at(sequence);
    int periods = 1;
    std::array<double, qp_count> pending{};
    for (int i = first; i < first + count; ++i, ++periods) {
        const RecordedPicture& p = recorded[static_cast<std::size_t>(i) % recorded.size()];
        if (!p.key) {
            for (std::size_t q = 0; q < pending.size(); ++q) pending[q] += p.bytes[q];
        }
        if (!p.key && periods < control.frame_periods()) {
            out.push_back({0, 0, false, control.frame_periods(), false});
            continue;
        }
        const int qp = p.key ? control.key_qp(p.detail) : control.inter_qp();
        EXPECT_GE(qp, frame_qp::min_qp);
        EXPECT_LE(qp, frame_qp::max_qp);
        const auto q = static_cast<std::size_t>(std::clamp(qp, frame_qp::min_qp, frame_qp::max_qp) -
                                                frame_qp::min_qp);
        const double bytes = p.key ? p.bytes[q] : pending[q];
        pending.fill(0);
        control.account(static_cast<std::size_t>(bytes), qp, p.key, p.detail, periods);
        out.push_back({qp, bytes, p.key, control.frame_periods(), true});
        periods = 0;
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
        std::size_t before = i - 1;
        while (!calm[before].sent) --before;
        EXPECT_EQ(calm[i].qp, calm[before].qp - 2) << "frame " << i;
    }
}

TEST(FrameQpControl, TheQuantiserMovesOneStepAPicture) {
    // The desktop for 2 s, then bursts of change every fourth picture, which cost half as much.
    FrameQpControl control(config(rate * 0.6));
    std::vector<Picture> pictures;
    run(control, "desktop", 0, 40, pictures);
    run(control, "every-fourth", 40, 160, pictures);
    const Picture* previous = nullptr;
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        if (!pictures[i].sent) {
            continue;
        }
        if (previous != nullptr && !pictures[i].key && !previous->key) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_LE(std::abs(pictures[i].qp - previous->qp), 1);
        }
        previous = &pictures[i];
    }
    // Busy pictures at the coarsest quantiser of the full rate, and fewer of them; cheap ones
    // at a low quantiser.
    const auto last_sent_before = [&](std::size_t end) {
        while (!pictures[end - 1].sent) --end;
        return pictures[end - 1];
    };
    EXPECT_GE(last_sent_before(40).qp, frame_qp::coarsest_qp_at_full_rate);
    EXPECT_GE(last_sent_before(40).frame_periods, 2);
    EXPECT_LE(last_sent_before(pictures.size()).qp, 34);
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

// One frame period of a replay in real time: what was sent in it, if anything.
struct Period {
    bool sent = false;
    int qp = 0;
    double bytes = 0;
    bool key = false;
    double queued_before = 0;  // what the link had still to carry when the period began
    double queued_bits = 0;    // after the period
    // The controller's frame periods when the period began, and whether the period went
    // without a picture because of them (rather than for the link).
    int frame_periods = 1;
    bool frame_period_skip = false;
};

// The recorded sequence replayed as the capture loop drives the encoder: each frame period the
// controller is asked whether a picture fits, and a period it refuses is skipped. Every 40th
// picture sent is a key frame (as the encoder makes them), costing what the table's last key
// picture did. The picture after skipped ones shows the changes of all of them and is taken to
// cost what they would have cost together, up to what a key frame costs at its quantiser. A
// link of `link_rate` carries what is sent.
class Replay {
public:
    Replay(FrameQpControl& control, std::string sequence)
        : control_(control), recorded_(recorded_sequences().at(sequence)) {}

    void run(int periods, double link_rate, std::vector<Period>& out) {
        for (int i = 0; i < periods; ++i, ++period_) {
            const RecordedPicture& p = recorded_[period_ % recorded_.size()];
            if (p.key) {
                key_picture_ = &p;  // its inter cost is not in the table: the previous one's
            } else {
                last_inter_ = &p;
            }
            for (std::size_t q = 0; q < pending_inter_.size(); ++q) {
                pending_inter_[q] += last_inter_ != nullptr ? last_inter_->bytes[q] : 0;
            }
            Period result;
            result.queued_before = queued_bits_;
            result.frame_periods = control_.frame_periods();
            result.frame_period_skip =
                sent_ > 0 && !(sent_ % 40 == 0) &&
                static_cast<int>(period_ - last_sent_) < result.frame_periods;
            const bool key = sent_ % 40 == 0;
            if (control_.picture_fits(static_cast<double>(period_ - last_sent_), key)) {
                const int qp = key ? control_.key_qp(key_picture_->detail) : control_.inter_qp();
                const auto q = static_cast<std::size_t>(qp - frame_qp::min_qp);
                const double bytes = key ? key_picture_->bytes[q]
                                         : std::min(pending_inter_[q], key_picture_->bytes[q]);
                control_.account(static_cast<std::size_t>(bytes), qp, key,
                                 key ? key_picture_->detail : 0,
                                 sent_ > 0 ? static_cast<double>(period_ - last_sent_) : 1);
                result.sent = true;
                result.qp = qp;
                result.bytes = bytes;
                result.key = key;
                queued_bits_ += bytes * 8;
                pending_inter_.fill(0);
                last_sent_ = period_;
                ++sent_;
            }
            queued_bits_ = std::max(0.0, queued_bits_ - link_rate / fps);
            result.queued_bits = queued_bits_;
            out.push_back(result);
        }
    }

private:
    FrameQpControl& control_;
    const std::vector<RecordedPicture>& recorded_;
    std::size_t period_ = 0;
    std::size_t last_sent_ = 0;
    std::size_t sent_ = 0;
    const RecordedPicture* key_picture_ = nullptr;
    const RecordedPicture* last_inter_ = nullptr;
    std::array<double, qp_count> pending_inter_{};
    double queued_bits_ = 0;
};

double sent_bits(const std::vector<Period>& periods, std::size_t from, std::size_t to) {
    double bits = 0;
    for (std::size_t i = from; i < to; ++i) bits += periods[i].bytes * 8;
    return bits;
}

std::size_t skipped(const std::vector<Period>& periods, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t i = from; i < to; ++i) n += periods[i].sent ? 0 : 1;
    return n;
}

// At the stream's rate no period is skipped for the link: the only periods without a picture
// are frame periods given up, where content wants a quantiser over the full rate's ceiling in
// bursts (the busy desktop), and content that does not has every period.
TEST(FrameQpControl, NothingIsSkippedWhileTheRateSuitsTheContent) {
    for (const char* sequence : {"desktop", "every-fourth", "busy-still", "still-then-busy"}) {
        SCOPED_TRACE(sequence);
        FrameQpControl control(config());
        Replay replay(control, sequence);
        std::vector<Period> periods;
        replay.run(1200, rate, periods);
        for (std::size_t i = 0; i < periods.size(); ++i) {
            if (!periods[i].sent) {
                EXPECT_TRUE(periods[i].frame_period_skip)
                    << "period " << i << " skipped for the link";
            }
        }
    }
    // Content with room at the full rate's ceiling keeps every period.
    for (const char* sequence : {"every-fourth", "still-then-busy"}) {
        SCOPED_TRACE(sequence);
        FrameQpControl control(config(rate * 1.5));
        Replay replay(control, sequence);
        std::vector<Period> periods;
        replay.run(1200, rate * 1.5, periods);
        EXPECT_EQ(skipped(periods, 0, periods.size()), 0u);
    }
}

// Under a budget held low, the frame rate goes first: no inter picture is coded coarser than
// the full rate's ceiling until pictures come only every fourth period, and a higher budget
// brings the full frame rate back.
TEST(FrameQpControl, UnderALowBudgetTheFrameRateDropsBeforeTheQuantiserPassesTheCeiling) {
    constexpr double low = 300000;
    for (const char* sequence : {"desktop", "busy-still"}) {
        SCOPED_TRACE(sequence);
        FrameQpControl control(config());
        Replay replay(control, sequence);
        std::vector<Period> periods;
        replay.run(40, rate, periods);
        control.set_bits_per_second(low);
        replay.run(400, low, periods);
        bool coarser_seen = false;
        for (std::size_t i = 40; i < periods.size(); ++i) {
            const Period& p = periods[i];
            if (p.sent && !p.key && p.qp > frame_qp::coarsest_qp_at_full_rate) {
                EXPECT_EQ(p.frame_periods, frame_qp::max_frame_periods) << "period " << i;
                coarser_seen = true;
            }
        }
        EXPECT_TRUE(coarser_seen) << "the budget was not low enough to show anything";
        // A coarser picture comes at least four periods after the picture before it.
        std::size_t last_sent = 0;
        for (std::size_t i = 1; i < periods.size(); ++i) {
            if (!periods[i].sent) continue;
            if (!periods[i].key && periods[i].qp > frame_qp::coarsest_qp_at_full_rate) {
                EXPECT_GE(i - last_sent, std::size_t{frame_qp::max_frame_periods})
                    << "period " << i;
            }
            last_sent = i;
        }
        EXPECT_LE(sent_bits(periods, 40, periods.size()) / 20, low * 1.05);

        // The stream's rate again, on content that suits it: back to every period.
        control.set_bits_per_second(rate * 1.5);
        Replay calm(control, "every-fourth");
        std::vector<Period> after;
        calm.run(400, rate * 1.5, after);
        EXPECT_EQ(control.frame_periods(), 1);
        EXPECT_EQ(skipped(after, 300, 400), 0u);
    }
}

// A picture is sent only when what the link still has to carry leaves room for it: at most
// the queue the controller allows, what is left of a key frame within its bound, and the credit
// of a stream that spent less than its rate.
void expect_sent_only_with_room(const std::vector<Period>& periods, std::size_t from,
                                double link_rate) {
    const double room = (frame_qp::max_queue_seconds + frame_qp::max_credit_seconds) * link_rate +
                        (frame_qp::key_frame_limit_average_frames - 1) * link_rate / fps;
    for (std::size_t i = from; i < periods.size(); ++i) {
        if (periods[i].sent) {
            EXPECT_LE(periods[i].queued_before, room) << "period " << i;
        }
    }
}

TEST(FrameQpControl, ARateCutHoldsFromTheNextPictureWithSkips) {
    constexpr double low = 200000;
    FrameQpControl control(config());
    Replay replay(control, "desktop");
    std::vector<Period> periods;
    replay.run(70, rate, periods);  // past the second key frame, in its payback
    control.set_bits_per_second(low);
    replay.run(200, low, periods);
    // The second after the cut: its inter pictures within the new rate (a key frame falling due
    // in it is bounded on its own, below); the content needs several times the rate at QP 42,
    // so pictures come every fourth period at QP 42, and fewer where the link is still busy.
    double inter_bits = 0;
    for (std::size_t i = 70; i < 90; ++i) inter_bits += periods[i].key ? 0 : periods[i].bytes * 8;
    EXPECT_LE(inter_bits, low);
    EXPECT_GE(skipped(periods, 70, 90), 15u);
    for (std::size_t i = 70; i < periods.size(); ++i) {
        if (periods[i].sent) {
            EXPECT_EQ(periods[i].qp, frame_qp::max_qp) << "period " << i;
            EXPECT_EQ(periods[i].frame_periods, frame_qp::max_frame_periods) << "period " << i;
        }
    }
    // The ten seconds after the cut hold the new rate but for what the link has still queued at
    // the end, and use it.
    expect_sent_only_with_room(periods, 70, low);
    EXPECT_LE((sent_bits(periods, 70, periods.size()) - periods.back().queued_bits) / 10,
              low * 1.05);
    EXPECT_GE(sent_bits(periods, 70, periods.size()) / 10, low * 0.8);
}

TEST(FrameQpControl, ARiseIsFollowedOverAFewSeconds) {
    constexpr double low = 300000;
    FrameQpControl control(config(low));
    Replay replay(control, "every-fourth");
    std::vector<Period> periods;
    replay.run(100, low, periods);
    control.set_bits_per_second(rate);
    replay.run(400, rate, periods);
    EXPECT_EQ(control.bits_per_second(), rate);
    const double first_second = sent_bits(periods, 100, 120);
    EXPECT_LT(first_second, 2 * low) << "a gentle rise";
    // Five seconds on, the stream is at the new rate.
    EXPECT_NEAR(sent_bits(periods, 200, 500) / 15, rate, rate * 0.1);
    for (std::size_t i = 101; i < periods.size(); ++i) {
        if (periods[i].sent && !periods[i].key && periods[i - 1].sent && !periods[i - 1].key) {
            EXPECT_LE(std::abs(periods[i].qp - periods[i - 1].qp), 1) << "period " << i;
        }
    }

    // A still screen (ten seconds without a picture) shows nothing about the path: the first
    // picture after it takes up a second's rise only.
    FrameQpControl after_still(config(low));
    run(after_still, "desktop", 40);
    after_still.set_bits_per_second(rate);
    after_still.account(20000, frame_qp::max_qp, false, 0, 200);
    EXPECT_DOUBLE_EQ(after_still.bits_per_second(), low * frame_qp::max_rise_per_second);
}

TEST(FrameQpControl, ASlightChangeMovesTheQuantiserByAStepAtMost) {
    for (const double factor : {0.9, 0.95, 1.05, 1.1}) {
        SCOPED_TRACE(factor);
        FrameQpControl control(config());
        std::vector<Picture> pictures;
        run(control, "desktop", 0, 30, pictures);
        control.set_bits_per_second(rate * factor);
        run(control, "desktop", 30, 5, pictures);
        int previous = 0;
        for (std::size_t i = 25; i < pictures.size(); ++i) {
            if (!pictures[i].sent) continue;
            if (previous > 0 && i >= 30) {
                EXPECT_LE(std::abs(pictures[i].qp - previous), 1);
            }
            previous = pictures[i].qp;
        }
    }
}

TEST(FrameQpControl, AfterAKeyFrameOverItsBoundPicturesWaitUntilTheLinkCarriedIt) {
    // At 150 kbit/s a desktop key frame at QP 42 is several times its bound.
    constexpr double low = 150000;
    FrameQpControl control(config());
    control.set_bits_per_second(low);
    Replay replay(control, "desktop");
    std::vector<Period> periods;
    replay.run(400, low, periods);
    ASSERT_TRUE(periods[0].key);
    EXPECT_GT(periods[0].bytes, 2 * frame_qp::key_frame_limit_bytes(low, fps));
    std::size_t next = 1;
    while (!periods[next].sent) ++next;
    EXPECT_LE(periods[next].queued_before,
              (frame_qp::max_queue_seconds + frame_qp::key_frame_limit_average_frames / fps) * low);
    expect_sent_only_with_room(periods, 1, low);
    EXPECT_LE(sent_bits(periods, 0, periods.size()) / 20, low * 1.05);
}

// A refinement picture waits until the link has carried everything, and what it costs is made
// up over the horizon without making the next change coarser or keeping it back.
TEST(FrameQpControl, ARefinementWaitsForTheLinkAndLeavesTheNextChangeAlone) {
    FrameQpControl refined(config());
    EXPECT_FALSE(refined.refinement_fits(1)) << "nothing to refine before the first picture";
    run(refined, "desktop", 30);
    FrameQpControl unrefined(config());
    run(unrefined, "desktop", 30);

    // A large change leaves bits queued for a few periods.
    for (FrameQpControl* control : {&refined, &unrefined}) {
        control->account(static_cast<std::size_t>(6 * bits_per_frame / 8), 36, false, 0, 1);
    }
    EXPECT_FALSE(refined.refinement_fits(1));
    double frames = 2;
    while (!refined.refinement_fits(frames)) {
        frames += 1;
        ASSERT_LT(frames, 100) << "the link never carried what was queued";
    }
    EXPECT_FALSE(refined.refinement_fits(frames - 1));
    // A refinement of eight average frames, then the next change two periods later.
    refined.account_refinement(static_cast<std::size_t>(8 * bits_per_frame / 8), frames);
    EXPECT_FALSE(refined.refinement_fits(1)) << "a second refinement before the first is carried";
    EXPECT_TRUE(refined.picture_fits(2, false));
    // The change comes at the quantiser it would have had without the refinement, and the
    // second after it at most two steps coarser while the refinement is made up over the
    // horizon and the credit the still screen saved is gone (paying for the refinement at once
    // takes three steps and more).
    const RecordedPicture& change = recorded_sequences().at("desktop")[1];
    const int qp = refined.inter_qp();
    EXPECT_EQ(qp, unrefined.inter_qp());
    const auto bytes = static_cast<std::size_t>(change.bytes[qp - frame_qp::min_qp]);
    refined.account(bytes, qp, false, 0, 2);
    unrefined.account(bytes, qp, false, 0, frames + 2);
    std::vector<Picture> with, without;
    run(refined, "desktop", 2, 20, with);
    run(unrefined, "desktop", 2, 20, without);
    for (std::size_t i = 0; i < with.size(); ++i) {
        EXPECT_LE(with[i].qp, without[i].qp + 2) << "picture " << i << " after the change";
    }
}

TEST(FrameQpControl, ARefinementGoesStraightToTheRefinedQuantiserWhereItFits) {
    FrameQpControl control(config());
    std::vector<Picture> pictures;
    run(control, "desktop", 0, 1, pictures);  // a key frame calibrates the size model
    const std::uint64_t detail = recorded_sequences().at("desktop")[0].detail;
    struct Case {
        int coarsest;
        std::uint64_t detail;
        int min_expected, max_expected;
    };
    const Case cases[] = {
        {36, detail, frame_qp::refined_qp, frame_qp::refined_qp},       // the desktop: one picture
        {30, 40 * detail, frame_qp::refined_qp, frame_qp::refined_qp},  // no step above 26 left
        {36, 0, frame_qp::refined_qp, frame_qp::refined_qp},            // nothing measured
        {frame_qp::refined_qp + 2, detail, frame_qp::refined_qp, frame_qp::refined_qp},
        // Far too much for a second of the rate: a step of at least six, above 26.
        {42, 40 * detail, frame_qp::finest_refinable_qp + 1, 42 - frame_qp::min_refinement_step},
        {36, 40 * detail, frame_qp::finest_refinable_qp + 1, 36 - frame_qp::min_refinement_step},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "from " << c.coarsest << ", detail " << c.detail);
        const int qp = control.refinement_qp(c.coarsest, c.detail);
        EXPECT_GE(qp, c.min_expected);
        EXPECT_LE(qp, c.max_expected);
    }
    // A lower rate takes more steps for the same content.
    FrameQpControl low(config(300000));
    run(low, "desktop", 0, 1, pictures);
    EXPECT_GT(low.refinement_qp(42, 4 * detail), control.refinement_qp(42, 4 * detail));
}

}  // namespace
}  // namespace tellura
