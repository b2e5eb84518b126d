// The product's log: GLib structured logging in the domain "Tellura". With GLib's default writer
// it reaches the journal when the program runs under systemd (a desktop session) and stderr
// otherwise; debug lines show only with G_MESSAGES_DEBUG=Tellura (or =all).
//
// A line says what happened for the developer. It never carries a key, a secret, a public key,
// an SDP text or a URL's query: callers pass paths, statuses and library error texts only.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tellura::log {

enum class Level : std::uint8_t { debug = 1, info, warning };

// Writes one line. Control characters (C0, DEL, C1 and the bidirectional ones) and bytes that are
// not UTF-8 are escaped as \xNN, byte by byte, and the line is cut at max_message_bytes, so text
// from outside can neither forge lines nor drive a terminal. Any thread; never throws.
void write(Level level, std::string_view message) noexcept;

inline constexpr std::size_t max_message_bytes = 1024;

// Makes debug lines show, as G_MESSAGES_DEBUG=Tellura does: adds the domain to that variable
// unless it names it already or is "all". Call before any other thread starts (it sets the
// environment).
void show_debug_lines();

namespace detail {
template <class T>
void append(std::string& out, const T& part) {
    if constexpr (std::is_same_v<T, bool>) {
        out.append(part ? "true" : "false");
    } else if constexpr (std::is_same_v<T, char>) {
        out.push_back(part);
    } else if constexpr (std::is_integral_v<T>) {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, part);
        out.append(digits, result.ptr);
    } else if constexpr (std::is_pointer_v<T>) {
        out.append(part != nullptr ? std::string_view(part) : std::string_view("(null)"));
    } else {
        out.append(std::string_view(part));
    }
}

template <class... Parts>
void write_parts(Level level, const Parts&... parts) noexcept {
    try {
        std::string line;
        (append(line, parts), ...);
        write(level, line);
    } catch (...) {
        // Out of memory while building a log line: the line is lost, the caller goes on.
    }
}
}  // namespace detail

// One line from its parts: strings, characters, integers and booleans, joined without
// separators (`log::debug("HTTP ", status, " from ", path)`).
template <class... Parts>
void debug(const Parts&... parts) noexcept {
    detail::write_parts(Level::debug, parts...);
}
template <class... Parts>
void info(const Parts&... parts) noexcept {
    detail::write_parts(Level::info, parts...);
}
// For broken invariants and lost results, not for expected failures of the network or the
// platform (those are debug lines).
template <class... Parts>
void warning(const Parts&... parts) noexcept {
    detail::write_parts(Level::warning, parts...);
}

}  // namespace tellura::log
