// One encoded frame as the encoder returns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace tellura {

using Bytes = std::vector<std::uint8_t>;

struct EncodedAccessUnit {
    // NAL units, each preceded by its length as a 4-byte big-endian unsigned integer, no start
    // codes; empty when the encoder dropped the frame.
    Bytes data;
    std::optional<Bytes> sps;  // without length prefix or start code
    std::optional<Bytes> pps;
    // The receiver needs `sps` and `pps` before this frame (it starts with an IDR picture).
    bool send_parameter_sets = false;
    // When the picture was captured, for its presentation time; none: one frame period after
    // the previous frame.
    std::optional<std::chrono::steady_clock::time_point> captured_at{};
};

}  // namespace tellura
