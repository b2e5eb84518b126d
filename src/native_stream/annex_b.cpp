#include "native_stream/annex_b.h"

namespace tellura {
namespace {

// Index of the next 00 00 01 at or after `from`, or stream.size() when there is none.
std::size_t find_start_code(std::span<const std::uint8_t> stream, std::size_t from) {
    for (std::size_t i = from; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            return i;
        }
    }
    return stream.size();
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream) {
    std::vector<std::span<const std::uint8_t>> units;
    std::size_t code = find_start_code(stream, 0);
    while (code < stream.size()) {
        const std::size_t begin = code + 3;
        code = find_start_code(stream, begin);
        std::size_t end = code;
        // A NAL unit never ends in a zero byte: zeros here belong to a 4-byte start code or
        // are trailing_zero_8bits.
        while (end > begin && stream[end - 1] == 0) {
            --end;
        }
        if (end > begin) {
            units.push_back(stream.subspan(begin, end - begin));
        }
    }
    return units;
}

void append_length_prefixed(std::span<const std::uint8_t> nal, Bytes& out) {
    const auto n = static_cast<std::uint32_t>(nal.size());
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace tellura
