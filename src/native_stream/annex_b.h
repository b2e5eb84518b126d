// Annex B byte streams (NAL units behind 00 00 01 or 00 00 00 01 start codes) and the
// 4-byte big-endian length-prefixed layout that the rest of the stream uses.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "native_stream/encoded_access_unit.h"

namespace tellura {

// The NAL units of an Annex B stream, in order, as views into `stream`: start codes and the
// zero bytes before them are not part of a unit. Bytes before the first start code are ignored.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream);

// Appends `nal` to `out` behind its length as a 4-byte big-endian unsigned integer.
void append_length_prefixed(std::span<const std::uint8_t> nal, Bytes& out);

}  // namespace tellura
