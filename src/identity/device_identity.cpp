#include "identity/device_identity.h"

#include <mutex>
#include <stdexcept>

#include <sodium.h>

namespace orvane {
namespace {

constexpr int b64_variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    });
}

std::string to_base64url(const std::uint8_t* bytes, std::size_t n) {
    std::string out(sodium_base64_encoded_len(n, b64_variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, b64_variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// libsodium 1.0.18 decodes every byte from 0x80 up as the digit 63 instead of rejecting it, so
// a key text with a non-ASCII character would load as a different key: check the alphabet first.
bool only_base64url_alphabet(std::string_view text) {
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

DeviceIdentity::DeviceIdentity(const Key& seed) : seed_(seed) {
    // libsodium hashes the seed and clamps the scalar inside `expanded`, then overwrites it with
    // seed || public key; it is wiped here in turn.
    std::uint8_t expanded[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(public_key_.data(), expanded, seed_.data());
    sodium_memzero(expanded, sizeof expanded);
}

DeviceIdentity DeviceIdentity::generate() {
    ensure_sodium();
    Key seed;
    randombytes_buf(seed.data(), seed.size());
    DeviceIdentity identity(seed);
    sodium_memzero(seed.data(), seed.size());
    return identity;
}

tellura::Result<DeviceIdentity, IdentityError> DeviceIdentity::from_private_key_base64url(
    std::string_view text) {
    ensure_sodium();
    if (!only_base64url_alphabet(text)) {
        return tellura::fail(IdentityError{IdentityError::Kind::InvalidKey, {}});
    }
    Key seed;
    std::size_t decoded = 0;
    const char* end = nullptr;
    // Strict: no character outside the alphabet, no padding, zero spare bits, and the whole
    // text consumed. A decoded length other than 32 is the same error.
    const int rc = sodium_base642bin(seed.data(), seed.size(), text.data(), text.size(),
                                     /*ignore=*/nullptr, &decoded, &end, b64_variant);
    const bool canonical = rc == 0 && end == text.data() + text.size() && decoded == key_bytes &&
                           text.size() == key_text_chars;
    if (!canonical) {
        sodium_memzero(seed.data(), seed.size());
        return tellura::fail(IdentityError{IdentityError::Kind::InvalidKey, {}});
    }
    DeviceIdentity identity(seed);
    sodium_memzero(seed.data(), seed.size());
    return identity;
}

std::string DeviceIdentity::public_key_base64url() const {
    return to_base64url(public_key_.data(), public_key_.size());
}

SecretText DeviceIdentity::private_key_base64url() const {
    return SecretText(to_base64url(seed_.data(), seed_.size()));
}

DeviceIdentity::DeviceIdentity(DeviceIdentity&& other) noexcept
    : seed_(other.seed_), public_key_(other.public_key_) {
    sodium_memzero(other.seed_.data(), other.seed_.size());
}

DeviceIdentity& DeviceIdentity::operator=(DeviceIdentity&& other) noexcept {
    if (this != &other) {
        seed_ = other.seed_;
        public_key_ = other.public_key_;
        sodium_memzero(other.seed_.data(), other.seed_.size());
    }
    return *this;
}

DeviceIdentity::~DeviceIdentity() { sodium_memzero(seed_.data(), seed_.size()); }

std::string remote_id() {
    ensure_sodium();
    std::uint8_t bytes[8];
    randombytes_buf(bytes, sizeof bytes);
    std::string id;
    id.reserve(9);
    for (int i = 0; i < 8; ++i) {
        if (i == 4) id.push_back('-');
        id.push_back(tellura_id_alphabet[bytes[i] % 32]);
    }
    return id;
}

std::string random_uuid_v4() {
    ensure_sodium();
    std::uint8_t b[16];
    randombytes_buf(b, sizeof b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0F]);
    }
    return out;
}

}  // namespace orvane
