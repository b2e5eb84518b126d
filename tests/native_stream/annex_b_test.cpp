/*
 * Checks both directions of handling video units: split_annex_b cuts a byte stream at its start
 * codes, and append_length_prefixed writes one unit behind its length. A table pairs each stream
 * with the units expected from it.
 */
#include "native_stream/annex_b.h"

#include <gtest/gtest.h>

#include <string>

namespace tellura {
namespace {

struct Case {
    std::string name;
    Bytes stream;
    std::vector<Bytes> units;
};

TEST(SplitAnnexB, Table) {
    // Zeros before a start code belong to no unit: C0, 0, 0, 0, 1 ends the unit at C0. In 0, 0, 3,
    // 1 the 3 breaks the pattern, so all four bytes stay in the unit.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"no start code", {0x65, 0x88, 0x84}, {}},
        {"four-byte start codes",
         {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 0, 1, 0x68, 0xCE},
         {{0x67, 0x42, 0xC0}, {0x68, 0xCE}}},
        {"three-byte start codes",
         {0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x41, 0x9B},
         {{0x41, 0x9A}, {0x41, 0x9B}}},
        {"mixed, with emulation prevention kept",
         {0, 0, 0, 1, 0x65, 0, 0, 3, 1, 0x10, 0, 0, 1, 0x41, 0x9C},
         {{0x65, 0, 0, 3, 1, 0x10}, {0x41, 0x9C}}},
        {"trailing zero bytes dropped", {0, 0, 1, 0x41, 0x22, 0, 0}, {{0x41, 0x22}}},
        {"bytes before the first start code ignored",
         {0x99, 0x98, 0, 0, 0, 1, 0x06, 0x05},
         {{0x06, 0x05}}},
        {"empty unit between start codes skipped", {0, 0, 1, 0, 0, 1, 0x41, 0x01}, {{0x41, 0x01}}},
        {"start code at the very end", {0, 0, 1, 0x41, 0x01, 0, 0, 1}, {{0x41, 0x01}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto units = split_annex_b(c.stream);
        // Must stop on a mismatch, since the loop uses one index for both lists.
        ASSERT_EQ(units.size(), c.units.size());
        for (std::size_t i = 0; i < units.size(); ++i) {
            EXPECT_EQ(Bytes(units[i].begin(), units[i].end()), c.units[i]);
        }
    }
}

TEST(AppendLengthPrefixed, BigEndianLength) {
    // The byte already present shifts the length to positions 1 to 4, giving 1 + 4 + 772 = 777
    // bytes.
    Bytes out{0xAA};
    Bytes nal(0x01020304 & 0x3FF, 0x41);  // 772 bytes: 0x00 0x00 0x03 0x04
    append_length_prefixed(nal, out);
    ASSERT_EQ(out.size(), 1 + 4 + nal.size());
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out[2], 0x00);
    EXPECT_EQ(out[3], 0x03);
    EXPECT_EQ(out[4], 0x04);
    EXPECT_EQ(out[5], 0x41);
}

}  // namespace
}  // namespace tellura
