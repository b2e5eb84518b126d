// The H.264 NAL unit header byte: forbidden_zero_bit (0x80), nal_ref_idc (0x60), and
// nal_unit_type (0x1F).
#pragma once

#include <cstdint>

namespace tellura {

inline constexpr std::uint8_t nal_ref_idc_mask = 0x60;
inline constexpr std::uint8_t nal_type_mask = 0x1F;

// The nal_unit_type values this stream looks at.
inline constexpr std::uint8_t nal_type_idr = 5;
inline constexpr std::uint8_t nal_type_sps = 7;
inline constexpr std::uint8_t nal_type_pps = 8;
// RTP fragmentation unit, type A: the RTP payload format's own type in the NAL header.
inline constexpr std::uint8_t nal_type_fu_a = 28;

}  // namespace tellura
