// Rate control by picture: picks the quantiser of each picture so that the stream holds its
// average rate, keeps the quantiser steady (a steady quantiser spends bits where the picture
// changes, which is what screen content needs), and bounds key frames by a size. Pure logic,
// fed with what the encoder produced.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tellura {

class FrameQpControl {
public:
    struct Config {
        double bits_per_second = 0;
        double frames_per_second = 0;
        int min_qp = 0;
        int max_qp = 0;
        int start_qp = 0;                 // the first pictures' quantiser, before anything is known
        double key_frame_limit_bytes = 0; // 0: key frames are not bounded
        // Frames over which a surplus or a shortfall of bits is made up.
        double horizon_frames = 0;
        // How much credit a stream of cheap pictures may build up, in seconds of the rate.
        double max_credit_seconds = 0;
    };

    explicit FrameQpControl(const Config &config);

    // The quantiser for the next inter picture.
    int inter_qp();

    // The quantiser for the next key frame of a picture with `detail` (its sum of luma
    // gradients): two steps finer than the inter pictures', coarser where the predicted size
    // would not stay under the limit.
    int key_qp(std::uint64_t detail);

    // What an encoded picture cost: `bytes` at `qp`, shown for `frames` frame periods (more
    // than 1 after pictures were skipped).
    void account(std::size_t bytes, int qp, bool key_frame, std::uint64_t detail, double frames);

private:
    Config config_;
    double bits_per_frame_;
    double fullness_bits_ = 0; // bits produced minus bits allowed so far
    // What an inter picture costs at the reference quantiser, as a running estimate; 0 while
    // unknown.
    double inter_complexity_ = 0;
    // Key-frame bytes per unit of detail at the reference quantiser.
    double key_bytes_per_detail_;
    int qp_;
    int last_busy_qp_ = 0; // of the last inter picture that was not still; 0 before one
};

} // namespace tellura
