/*
 * Checks how H.264 NAL units become RTP payloads, byte for byte, through both
 * `packetize_access_unit` and `packetize`. The table test runs hand-written access units against
 * expected packets: size limits, parameter sets, and unit lists that disagree with the data. Two
 * direct tests then cover the marker flag and putting fragments back together. The expected
 * fragments are cut from the same constant NAL units that go in, so a wrong offset, count or
 * header byte shows as a payload mismatch.
 */
#include "native_stream/h264_nal.h"
#include "native_stream/packetizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tellura {
namespace {

// A NAL unit of `length` bytes: `header`, then a pattern that differs from byte to byte, so a
// fragment taken from the wrong offset shows.
Bytes make_nal(std::uint8_t header, std::size_t length) {
    Bytes nal(length);
    if (length > 0) {
        nal[0] = header;
    }
    // The pattern repeats after 251 bytes. Full fragments start 1178 bytes apart, which is not a
    // multiple of 251, so swapped or repeated fragments compare unequal.
    for (std::size_t i = 1; i < length; ++i) {
        nal[i] = static_cast<std::uint8_t>((i * 7 + 3) % 251);
    }
    return nal;
}

// An access unit listing these NAL units, each behind a 4-byte start code as the encoder writes
// them, so that a unit taken with its neighbour's bytes shows.
EncodedAccessUnit unit_of(std::initializer_list<Bytes> nals,
                          std::optional<Bytes> sps = std::nullopt,
                          std::optional<Bytes> pps = std::nullopt, bool flagged = false) {
    // Start codes go into `data` but not into the listed units: expected payloads begin at the NAL
    // header byte.
    EncodedAccessUnit unit;
    for (const Bytes& nal : nals) {
        unit.data.insert(unit.data.end(), {0, 0, 0, 1});
        unit.append_nal(nal);
    }
    unit.sps = std::move(sps);
    unit.pps = std::move(pps);
    unit.send_parameter_sets = flagged;
    return unit;
}

// Builds an expected fragment: `head` holds the two FU-A bytes, then `count` bytes of `source`
// follow. The range is not checked, so `from + count` must stay within `source`.
Bytes join(Bytes head, const Bytes& source, std::size_t from, std::size_t count) {
    head.insert(head.end(), source.begin() + static_cast<std::ptrdiff_t>(from),
                source.begin() + static_cast<std::ptrdiff_t>(from + count));
    return head;
}

Bytes whole(const Bytes& nal) { return nal; }

// Packet sizes for a failure message, with M after a marked one: three fragments of a 3000-byte
// unit read "1180 1180 645M ".
std::string describe(const std::vector<RtpPayload>& packets) {
    std::string text;
    for (const RtpPayload& p : packets) {
        text += std::to_string(p.payload.size()) + (p.marker ? "M " : " ");
    }
    return text;
}

struct Case {
    std::string name;
    EncodedAccessUnit unit;
    std::vector<RtpPayload> expected;
};

// The lengths sit around the 1180-byte payload limit. A fragment spends 2 bytes on its FU-A
// headers and so carries 1178. The original header byte is not repeated in the fragments, so 2357
// bytes leave 2356, exactly two full ones.
const Bytes idr_3000 = make_nal(0x65, 3000);
const Bytes slice_1180 = make_nal(0x41, 1180);
const Bytes slice_1181 = make_nal(0x41, 1181);
const Bytes slice_2357 = make_nal(0x41, 2357);
const Bytes small_a = make_nal(0x61, 10);
const Bytes small_b = make_nal(0x41, 20);
// These differ from the in-band pair below in header and length, so a packet shows which source
// its parameter set came from.
const Bytes sps = make_nal(0x67, 12);
const Bytes pps = make_nal(0x68, 4);
const Bytes inband_sps = make_nal(0x27, 9);  // type 7 with other NRI bits
const Bytes inband_pps = make_nal(0x28, 5);

std::vector<Case> cases() {
    std::vector<Case> c;
    // Header 0x65 has NRI bits 0x60 and type 5. The FU indicator is 0x60 | 28 = 0x7C; the FU
    // header is the type plus 0x80 on the first fragment and 0x40 on the last, giving 0x85, 0x05
    // and 0x45. Bytes 1 to 2999 split as 1178 + 1178 + 643.
    c.push_back({"idr 3000 bytes as FU-A",
                 unit_of({idr_3000}),
                 {{join({0x7C, 0x85}, idr_3000, 1, 1178), false},
                  {join({0x7C, 0x05}, idr_3000, 1179, 1178), false},
                  {join({0x7C, 0x45}, idr_3000, 2357, 643), true}}});
    c.push_back({"1180 bytes travel whole", unit_of({slice_1180}), {{whole(slice_1180), true}}});
    c.push_back({"1181 bytes give 1180 + 4",
                 unit_of({slice_1181}),
                 {{join({0x5C, 0x81}, slice_1181, 1, 1178), false},
                  {join({0x5C, 0x41}, slice_1181, 1179, 2), true}}});
    c.push_back({"2357 bytes give two full fragments",
                 unit_of({slice_2357}),
                 {{join({0x5C, 0x81}, slice_2357, 1, 1178), false},
                  {join({0x5C, 0x41}, slice_2357, 1179, 1178), true}}});
    c.push_back({"no NAL units (a dropped frame)", unit_of({}), {}});
    c.push_back({"two NAL units: marker on the last packet only",
                 unit_of({small_a, slice_1181}),
                 {{whole(small_a), false},
                  {join({0x5C, 0x81}, slice_1181, 1, 1178), false},
                  {join({0x5C, 0x41}, slice_1181, 1179, 2), true}}});
    {
        EncodedAccessUnit unit = unit_of({small_a});
        // The empty entry sits between two good units, so `small_b` must not be sent although it
        // is intact.
        unit.nals.push_back({unit.data.size(), 0, 1});
        unit.append_nal(small_b);
        c.push_back({"an empty unit ends the frame, no marker", unit, {{whole(small_a), false}}});
    }
    {
        EncodedAccessUnit unit = unit_of({small_a, small_b});
        // `small_b` ends exactly at the end of `data`, so one byte more is enough to overrun it.
        unit.nals.back().size += 1;
        c.push_back({"a unit running past the data ends the frame, no marker",
                     unit,
                     {{whole(small_a), false}}});
    }
    {
        EncodedAccessUnit unit = unit_of({small_a});
        // With a 64-bit size, offset + size = (2^64 - 3) + 4 wraps to 1, which a plain comparison
        // of the sum with the data size would accept.
        unit.nals.push_back({SIZE_MAX - 2, 4, 1});
        c.push_back({"an offset near 2^64 does not wrap", unit, {{whole(small_a), false}}});
    }
    {
        EncodedAccessUnit unit = unit_of({small_a, small_b});
        // Bytes 2 to 4 of `data` are the end of the first start code and the header of `small_a`:
        // 0, 1, 0x61.
        unit.nals[1].offset = 2;  // within the data, but not where the unit lies
        unit.nals[1].size = 3;
        c.push_back({"a unit is sent as listed",
                     unit,
                     {{whole(small_a), false}, {Bytes{0, 1, 0x61}, true}}});
    }
    c.push_back({"no units, flagged: parameter sets only",
                 unit_of({}, sps, pps, true),
                 {{whole(sps), false}, {whole(pps), false}}});
    c.push_back({"no units, unflagged: nothing", unit_of({}, sps, pps, false), {}});
    c.push_back({"flagged: fields first, in-band parameter sets dropped",
                 unit_of({inband_sps, inband_pps, idr_3000}, sps, pps, true),
                 {{whole(sps), false},
                  {whole(pps), false},
                  {join({0x7C, 0x85}, idr_3000, 1, 1178), false},
                  {join({0x7C, 0x05}, idr_3000, 1179, 1178), false},
                  {join({0x7C, 0x45}, idr_3000, 2357, 643), true}}});
    c.push_back({"unflagged: fields ignored, in-band parameter sets sent",
                 unit_of({inband_sps, inband_pps, small_b}, sps, pps, false),
                 {{whole(inband_sps), false}, {whole(inband_pps), false}, {whole(small_b), true}}});
    // The in-band PPS is dropped even though no `pps` field replaces it. `small_a` was not the
    // last unit listed, so it goes out unmarked.
    c.push_back({"flagged frame ending in a parameter set has no marker",
                 unit_of({small_a, inband_pps}, sps, std::nullopt, true),
                 {{whole(sps), false}, {whole(small_a), false}}});
    {
        EncodedAccessUnit unit = unit_of({small_a, small_b}, sps, pps, true);
        // The header byte of `small_a` still says type 1, so a packetizer that read it from the
        // data would send the unit.
        unit.nals[0].type = nal_type_pps;  // the listed type decides, not the header byte
        c.push_back({"flagged: a unit listed as a parameter set is left out",
                     unit,
                     {{whole(sps), false}, {whole(pps), false}, {whole(small_b), true}}});
    }
    return c;
}

TEST(PacketizeAccessUnit, Table) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<RtpPayload> got = packetize_access_unit(c.unit);
        // Fatal on a mismatch, because the loop below indexes `expected` by the packets received.
        ASSERT_EQ(got.size(), c.expected.size()) << describe(got);
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i));
            EXPECT_EQ(got[i].payload, c.expected[i].payload);
            EXPECT_EQ(got[i].marker, c.expected[i].marker);
            EXPECT_LE(got[i].payload.size(), max_single_nal_payload_bytes);
        }
    }
}

TEST(Packetize, MarkerOnlyOnLastFragmentAndOnlyWhenAsked) {
    const std::vector<RtpPayload> with = packetize(idr_3000, true);
    ASSERT_EQ(with.size(), 3u);
    EXPECT_EQ(with[0].payload.size(), 1180u);
    EXPECT_EQ(with[1].payload.size(), 1180u);
    // The last 643 bytes of the unit plus the 2 FU-A header bytes.
    EXPECT_EQ(with[2].payload.size(), 645u);
    EXPECT_FALSE(with[0].marker);
    EXPECT_FALSE(with[1].marker);
    EXPECT_TRUE(with[2].marker);

    for (const RtpPayload& p : packetize(idr_3000, false)) {
        EXPECT_FALSE(p.marker);
    }
    // An empty NAL unit gives no packet at all, even with the marker asked for.
    EXPECT_TRUE(packetize({}, true).empty());
}

TEST(Packetize, FragmentsReassembleToTheNalUnit) {
    // F bit set in the header: it must not leak into the FU indicator.
    Bytes nal = make_nal(0xE5, 5000);
    const std::vector<RtpPayload> packets = packetize(nal, true);
    // Rebuilds the header byte as a receiver would: the top three bits from the FU indicator, the
    // type from the FU header. Here 0x7C & 0xE0 = 0x60, and with type 5 that makes 0x65.
    Bytes rebuilt{static_cast<std::uint8_t>((packets.front().payload[0] & 0xE0) |
                                            (packets.front().payload[1] & nal_type_mask))};
    for (const RtpPayload& p : packets) {
        EXPECT_EQ(p.payload[0], 0x7C);
        // Skips the two FU-A bytes, leaving the fragment's share of the unit.
        rebuilt.insert(rebuilt.end(), p.payload.begin() + 2, p.payload.end());
    }
    // The input header 0xE5 comes back as 0x65, so the F bit is cleared before comparing;
    // everything else must match.
    nal[0] &= 0x7F;
    EXPECT_EQ(rebuilt, nal);
}

}  // namespace
}  // namespace tellura
