#include "identity/secret_text.h"

#include <cassert>

#include <sodium.h>

namespace orvane {

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
    other.wipe();
    other.text_.clear();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
        other.text_.clear();
    }
    return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::append(std::string_view s) {
    assert(text_.size() + s.size() <= text_.capacity());
    text_.append(s);
}

void SecretText::wipe() noexcept {
    // The whole capacity: short strings live inside the object, long ones in the heap block.
    if (text_.capacity() > 0) sodium_memzero(text_.data(), text_.capacity());
}

}  // namespace orvane
