/*
 * Checks signing identities against a published key pair, freshly generated keys and a table of
 * malformed texts, then the random identifiers issued beside them. Key texts go in through
 * from_private_key_base64url and are compared with what the identity writes back out. The tests
 * share two key constants and no changing state, so their order does not matter.
 */
#include "identity/device_identity.h"

#include <set>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// RFC 8032, section 7.1, test 1.
constexpr const char* rfc_seed = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
constexpr const char* rfc_public = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";

TEST(DeviceIdentity, LoadsTheRfc8032KeyPair) {
    auto id = DeviceIdentity::from_private_key_base64url(rfc_seed);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->public_key_base64url(), rfc_public);
    EXPECT_EQ(id->private_key_base64url().view(), rfc_seed);
}

// The 100 texts of 43 digits put about 130 digits on the two symbols where base64url differs from
// standard base64, so a wrong alphabet shows here though one key might miss it.
TEST(DeviceIdentity, GeneratedKeyRoundTripsThroughItsText) {
    for (int i = 0; i < 50; ++i) {
        const DeviceIdentity made = DeviceIdentity::generate();
        const std::string pub = made.public_key_base64url();
        // Held in a variable because the view taken below points into it.
        const SecretText priv = made.private_key_base64url();
        for (std::string_view text : {std::string_view(pub), priv.view()}) {
            EXPECT_EQ(text.size(), 43u);
            EXPECT_EQ(text.find_first_of("+/="), std::string_view::npos);
        }
        auto loaded = DeviceIdentity::from_private_key_base64url(priv.view());
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(loaded->public_key_base64url(), pub);
    }
}

TEST(DeviceIdentity, RejectsEveryNonCanonicalText) {
    const std::string seed = rfc_seed;
    struct Case {
        const char* why;
        std::string text;
    };
    // 32 bytes fill 42 digits and 4 bits of the 43rd, whose 2 spare bits must be zero: the seed
    // ends in A (0), so B (1) sets one. 42 digits hold 31 bytes, 44 hold 33, and 41 match no whole
    // number of bytes.
    const Case cases[] = {
        {"padding", seed + "="},
        {"spare bits set", seed.substr(0, 42) + "B"},
        {"31 bytes", "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyufw"},
        {"33 bytes", "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2B4"},
        {"empty", ""},
        {"standard alphabet", "+" + seed.substr(1)},
        {"slash", seed.substr(0, 10) + "/" + seed.substr(11)},
        {"inner space", seed.substr(0, 10) + " " + seed.substr(11)},
        {"trailing newline", seed + "\n"},
        {"length 1 mod 4", seed.substr(0, 41)},
        {"nul byte", seed.substr(0, 42) + std::string(1, '\0')},
        // Same length, bytes from 0x80 up: the decoder read each of them as a digit.
        {"two-byte character", seed.substr(0, 15) + "\xd0\x9e" + seed.substr(17)},
        {"byte 0xff", seed.substr(0, 20) + "\xff" + seed.substr(21)},
        {"byte 0x80", "\x80" + seed.substr(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = DeviceIdentity::from_private_key_base64url(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, IdentityError::Kind::InvalidKey);
        // The cause stays empty, so a logged error cannot repeat part of the key.
        EXPECT_TRUE(r.error().cause.empty());
    }
}

TEST(RemoteId, HasTheShapeAndUsesTheWholeAlphabet) {
    // Issued IDs and the server's records use exactly these symbols.
    ASSERT_EQ(tellura_id_alphabet, "ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
    const std::string_view alphabet = tellura_id_alphabet;
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = remote_id();
        ASSERT_EQ(id.size(), 9u);
        ASSERT_EQ(id[4], '-');
        for (int j = 0; j < 9; ++j) {
            if (j == 4) continue;
            ASSERT_NE(alphabet.find(id[j]), std::string::npos) << id;
            seen.insert(id[j]);
        }
    }
    // 2000 IDs carry 16000 symbols, about 500 for each of the 32, so chance does not explain a
    // missing one.
    EXPECT_EQ(seen.size(), 32u);
}

TEST(RandomUuid, IsVersion4LowerCase) {
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        const std::string id = random_uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        for (int j : {8, 13, 18, 23}) EXPECT_EQ(id[j], '-');
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 200u);
}

}  // namespace
}  // namespace orvane
