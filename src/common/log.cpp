#include "common/log.h"

#include <glib.h>

#include <algorithm>
#include <array>

namespace tellura::log {

namespace {

constexpr char domain[] = "Tellura";

// Characters that a terminal or a text view acts on although they are valid UTF-8: the C1
// controls (U+009B starts a terminal sequence as ESC [ does) and Unicode's bidirectional
// controls, which reorder how the rest of the line reads.
bool acts_on_display(gunichar c) {
    return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Escapes what a terminal or a line-based reader would act on: C0 and C1 controls, DEL,
// bidirectional controls (each byte of their UTF-8 form) and any byte that does not start a
// valid UTF-8 sequence. Stops at a whole character once the cap is hit.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), max_message_bytes) + 8);
    constexpr char hex[] = "0123456789abcdef";
    const char* p = text.data();
    const char* const end = text.data() + text.size();
    while (p < end) {
        const auto byte = static_cast<unsigned char>(*p);
        std::size_t length = 1;
        bool escape = byte < 0x20 || byte == 0x7f;
        if (byte >= 0x80) {
            const gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(end - p));
            if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
                escape = true;
            } else {
                length = static_cast<std::size_t>(g_utf8_next_char(p) - p);
                escape = acts_on_display(c);
            }
        }
        const std::size_t added = escape ? 4 * length : length;
        if (out.size() + added > max_message_bytes) {
            out.append(" [cut]");
            break;
        }
        if (escape) {
            for (std::size_t i = 0; i < length; ++i) {
                const auto escaped = static_cast<unsigned char>(p[i]);
                out.append("\\x");
                out.push_back(hex[escaped >> 4]);
                out.push_back(hex[escaped & 0x0f]);
            }
        } else {
            out.append(p, length);
        }
        p += length;
    }
    return out;
}

struct LevelFields {
    GLogLevelFlags flags;
    const char* priority;  // syslog priority, as journald expects it
};

LevelFields fields_of(Level level) {
    switch (level) {
    case Level::debug: return {G_LOG_LEVEL_DEBUG, "7"};
    case Level::info: return {G_LOG_LEVEL_INFO, "6"};
    case Level::warning: break;
    }
    return {G_LOG_LEVEL_WARNING, "4"};
}

}  // namespace

void show_debug_lines() {
    const char* const current = g_getenv("G_MESSAGES_DEBUG");
    const std::string_view list = current != nullptr ? current : "";
    if (list == "all") return;
    // GLib reads the variable as domain names separated by spaces.
    std::size_t start = 0;
    while (start < list.size()) {
        const std::size_t end = std::min(list.find(' ', start), list.size());
        if (list.substr(start, end - start) == domain) return;
        start = end + 1;
    }
    const std::string value = list.empty() ? std::string(domain) : std::string(list) + ' ' + domain;
    g_setenv("G_MESSAGES_DEBUG", value.c_str(), TRUE);
}

namespace {

// GLib's default writer puts debug and info lines on stdout; tellura-invoke answers on stdout,
// so every line goes to stderr (or the journal) instead. GLib takes this setting only before the
// process starts its first thread, so it is made while the program loads.
const bool stderr_only = [] {
    g_log_writer_default_set_use_stderr(TRUE);
    return true;
}();

}  // namespace

void write(Level level, std::string_view message) noexcept {
    try {
        const std::string text = printable(message);
        const LevelFields level_fields = fields_of(level);
        const std::array<GLogField, 3> fields{{
            {"PRIORITY", level_fields.priority, -1},
            {"GLIB_DOMAIN", domain, -1},
            {"MESSAGE", text.c_str(), -1},
        }};
        g_log_structured_array(level_fields.flags, fields.data(), fields.size());
    } catch (...) {
        // Out of memory: the line is lost, the caller goes on.
    }
}

}  // namespace tellura::log
