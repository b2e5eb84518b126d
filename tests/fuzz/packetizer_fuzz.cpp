// The access-unit packetizer on arbitrary frames: arbitrary bytes with an arbitrary list of NAL
// units in them (in and out of range, empty, of any listed type). Rebuilds every NAL unit from
// the payloads and checks it against an independent reading of the list: payload sizes, FU-A
// indicator and header bits, fragment order, the marker (at most one, only on the frame's last
// payload), and that every byte of every NAL unit that is sent arrives exactly once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_check.h"
#include "native_stream/h264_nal.h"
#include "native_stream/packetizer.h"

namespace {

using tellura::Bytes;
using tellura::EncodedAccessUnit;
using tellura::RtpPayload;

struct ExpectedNal {
    std::span<const std::uint8_t> bytes;
    bool marker;
};

// What should be sent, in order, derived from the frame without the packetizer's code.
std::vector<ExpectedNal> expected_nals(const EncodedAccessUnit& unit) {
    std::vector<ExpectedNal> out;
    const bool flagged = unit.send_parameter_sets;
    if (flagged && unit.sps && !unit.sps->empty()) out.push_back({*unit.sps, false});
    if (flagged && unit.pps && !unit.pps->empty()) out.push_back({*unit.pps, false});
    const std::span<const std::uint8_t> data(unit.data);
    for (std::size_t i = 0; i < unit.nals.size(); ++i) {
        const tellura::NalUnit& n = unit.nals[i];
        if (n.size == 0 || n.offset >= data.size() || n.size > data.size() - n.offset) break;
        const bool parameter_set =
            n.type == tellura::nal_type_sps || n.type == tellura::nal_type_pps;
        if (flagged && parameter_set) continue;
        out.push_back({data.subspan(n.offset, n.size), i + 1 == unit.nals.size()});
    }
    return out;
}

// Checks the payloads that carry `nal`, starting at `next`; returns the index after them.
std::size_t check_nal(const std::vector<RtpPayload>& packets, std::size_t next,
                      const ExpectedNal& nal, bool last_of_list) {
    const std::size_t size = nal.bytes.size();
    if (size <= tellura::max_single_nal_payload_bytes) {
        FUZZ_CHECK(next < packets.size());
        const RtpPayload& p = packets[next];
        FUZZ_CHECK(Bytes(nal.bytes.begin(), nal.bytes.end()) == p.payload);
        FUZZ_CHECK(p.marker == (nal.marker && last_of_list));
        return next + 1;
    }
    const std::uint8_t header = nal.bytes[0];
    const std::uint8_t indicator = (header & tellura::nal_ref_idc_mask) | tellura::nal_type_fu_a;
    std::size_t offset = 1;  // the NAL header travels in the FU indicator and header
    bool first = true;
    while (offset < size) {
        FUZZ_CHECK(next < packets.size());
        const RtpPayload& p = packets[next++];
        FUZZ_CHECK(p.payload.size() > 2 && p.payload.size() <= 1180);
        FUZZ_CHECK(p.payload[0] == indicator);
        const std::uint8_t fu = p.payload[1];
        FUZZ_CHECK((fu & tellura::nal_type_mask) == (header & tellura::nal_type_mask));
        FUZZ_CHECK((fu & 0x20) == 0);  // reserved bit
        FUZZ_CHECK(((fu & 0x80) != 0) == first);
        const std::size_t fragment = p.payload.size() - 2;
        const bool last = offset + fragment == size;
        FUZZ_CHECK(offset + fragment <= size);
        FUZZ_CHECK(((fu & 0x40) != 0) == last);
        FUZZ_CHECK(last || fragment == tellura::fu_a_fragment_bytes);
        FUZZ_CHECK(std::equal(p.payload.begin() + 2, p.payload.end(),
                              nal.bytes.begin() + static_cast<std::ptrdiff_t>(offset)));
        FUZZ_CHECK(p.marker == (last && nal.marker && last_of_list));
        FUZZ_CHECK(!(first && last));  // a fragmented unit has at least two fragments
        offset += fragment;
        first = false;
    }
    return next;
}

// Units of any size up to several fragments behind start codes, as the encoder lists them,
// cheap to reach from few bytes.
void synthesize_units(FuzzedDataProvider& in, EncodedAccessUnit& unit) {
    constexpr std::size_t max_frame_bytes = 64 * 1024;  // keeps each run fast
    while (in.remaining_bytes() > 4 && unit.data.size() < max_frame_bytes) {
        const auto n = in.ConsumeIntegralInRange<std::uint32_t>(0, 6000);
        Bytes nal(n);
        if (n > 0) nal[0] = in.ConsumeIntegral<std::uint8_t>();
        for (std::uint32_t i = 1; i < n; ++i) nal[i] = static_cast<std::uint8_t>(i * 31);
        unit.data.insert(unit.data.end(), {0, 0, 0, 1});
        unit.append_nal(nal);
    }
}

// Arbitrary bytes and an arbitrary list: offsets and sizes anywhere, near the ends of the range
// too, and types that need not match the header byte.
void arbitrary_units(FuzzedDataProvider& in, EncodedAccessUnit& unit) {
    const auto count = in.ConsumeIntegralInRange<std::size_t>(0, 16);
    for (std::size_t i = 0; i < count; ++i) {
        tellura::NalUnit n;
        n.offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(0, 8192)
                                    : in.ConsumeIntegral<std::size_t>();
        n.size = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(0, 8192)
                                  : in.ConsumeIntegral<std::size_t>();
        n.type = in.ConsumeIntegralInRange<std::uint8_t>(0, 31);
        unit.nals.push_back(n);
    }
    unit.data = in.ConsumeRemainingBytes<std::uint8_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider in(bytes, size);
    EncodedAccessUnit unit;
    const auto flags = in.ConsumeIntegral<std::uint8_t>();
    unit.send_parameter_sets = (flags & 1) != 0;
    if (flags & 2) unit.sps = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 2400));
    if (flags & 4) unit.pps = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 64));
    if (flags & 8) {
        synthesize_units(in, unit);
    } else {
        arbitrary_units(in, unit);
    }

    const std::vector<RtpPayload> packets = tellura::packetize_access_unit(unit);

    std::size_t markers = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        FUZZ_CHECK(!packets[i].payload.empty() && packets[i].payload.size() <= 1180);
        if (packets[i].marker) {
            ++markers;
            FUZZ_CHECK(i + 1 == packets.size());
        }
    }
    FUZZ_CHECK(markers <= 1);

    const std::vector<ExpectedNal> nals = expected_nals(unit);
    std::size_t next = 0;
    for (std::size_t i = 0; i < nals.size(); ++i) {
        next = check_nal(packets, next, nals[i], i + 1 == nals.size());
    }
    FUZZ_CHECK(next == packets.size());
    return 0;
}
