// One encoded frame as the encoder returns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "native_stream/h264_nal.h"

namespace tellura {

using Bytes = std::vector<std::uint8_t>;

// Where one NAL unit lies in its access unit's `data`: `size` bytes from `offset`, the first of
// them the NAL header; `type` is its nal_unit_type as the encoder reported it.
struct NalUnit {
    std::size_t offset = 0;
    std::size_t size = 0;
    std::uint8_t type = 0;
};

struct EncodedAccessUnit {
    // Bytes the encoder wrote for the frame; `nals` says where its units lie in them (what lies
    // between them, such as start codes, is not sent).
    Bytes data;
    // The NAL units of the frame in decoding order, parameter sets among them or not; empty
    // when the encoder dropped the frame.
    std::vector<NalUnit> nals;
    std::optional<Bytes> sps;  // without start code
    std::optional<Bytes> pps;
    // The receiver needs `sps` and `pps` before this frame (it starts with an IDR picture).
    bool send_parameter_sets = false;
    // When the picture was captured, for its presentation time; none: one frame period after
    // the previous frame.
    std::optional<std::chrono::steady_clock::time_point> captured_at{};
    // The quantiser the picture was coded at (0: not known), and whether it is a refinement
    // picture: the previous picture's content again, finer.
    int qp = 0;
    bool refinement = false;
    // Whether it is a repeat: the previous picture again, unchanged, coding nothing.
    bool repeat = false;

    // The bytes of `nal`; empty when it does not lie within `data`.
    std::span<const std::uint8_t> bytes(const NalUnit& nal) const {
        if (nal.offset > data.size() || nal.size > data.size() - nal.offset) return {};
        return std::span<const std::uint8_t>(data).subspan(nal.offset, nal.size);
    }

    // Appends `nal` (header byte first) to `data` and lists it with the type from its header.
    void append_nal(std::span<const std::uint8_t> nal) {
        const std::size_t offset = data.size();
        data.insert(data.end(), nal.begin(), nal.end());
        nals.push_back({offset, nal.size(),
                        static_cast<std::uint8_t>(nal.empty() ? 0 : nal[0] & nal_type_mask)});
    }
};

}  // namespace tellura
