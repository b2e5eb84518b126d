// Text that holds a secret (a private key text, a file that contains one). Its bytes are
// overwritten with zeros when it is destroyed or moved from.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

class SecretText {
public:
    SecretText() = default;
    // Takes the buffer over; the caller's string is left empty.
    explicit SecretText(std::string&& text) noexcept : text_(std::move(text)) {}
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText();

    std::string_view view() const noexcept { return text_; }
    std::size_t size() const noexcept { return text_.size(); }

    // Appends without reallocating; precondition: reserve() made room for all appends.
    void reserve(std::size_t n) { text_.reserve(n); }
    void append(std::string_view s);

private:
    void wipe() noexcept;
    std::string text_;
};

}  // namespace orvane
