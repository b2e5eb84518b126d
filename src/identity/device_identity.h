// The device's long-term Ed25519 key pair (RFC 8032) and the Tellura ID.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "identity/identity_error.h"
#include "identity/secret_text.h"

namespace orvane {

class DeviceIdentity {
public:
    static constexpr std::size_t key_bytes = 32;
    static constexpr std::size_t key_text_chars = 43;

    // A new key pair from the operating system's secure random source.
    static DeviceIdentity generate();
    // The key pair whose seed `text` encodes as canonical unpadded base64url of exactly 32
    // bytes; anything else is `InvalidKey`.
    static tellura::Result<DeviceIdentity, IdentityError> from_private_key_base64url(
        std::string_view text);

    // The 32-byte public key as unpadded base64url (43 characters).
    std::string public_key_base64url() const;
    // The 32-byte seed as unpadded base64url (43 characters), wiped when released.
    SecretText private_key_base64url() const;

    // Moving leaves the source wiped; the seed is wiped on destruction.
    DeviceIdentity(DeviceIdentity&& other) noexcept;
    DeviceIdentity& operator=(DeviceIdentity&& other) noexcept;
    DeviceIdentity(const DeviceIdentity&) = delete;
    DeviceIdentity& operator=(const DeviceIdentity&) = delete;
    ~DeviceIdentity();

private:
    using Key = std::array<std::uint8_t, key_bytes>;
    explicit DeviceIdentity(const Key& seed);

    Key seed_{};
    Key public_key_{};
};

// The 32 symbols of a Tellura ID: upper-case letters and digits without the look-alikes I, O, 0
// and 1. The development server's session codes use them too.
inline constexpr std::string_view tellura_id_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static_assert(tellura_id_alphabet.size() == 32);

// A new Tellura ID: eight symbols of tellura_id_alphabet, printed "XXXX-XXXX".
std::string remote_id();

// A random version 4 UUID in lower-case hyphenated form (36 characters).
std::string random_uuid_v4();

}  // namespace orvane
