// The strict JSON reader on arbitrary bytes. Checks that it accepts exactly what a conforming
// parser accepts (within the nesting limit), that a parsed tree survives writing and reading
// back unchanged, and that scrub() blanks every text while keeping the tree's shape.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "json/strict_json.h"

namespace {

using tellura::json::Value;

std::size_t depth_of(const Value& v) {
    std::size_t inner = 0;
    if (v.is_array()) {
        for (const Value& e : v.as_array()) inner = std::max(inner, depth_of(e));
        return inner + 1;
    }
    if (v.is_object()) {
        for (const auto& m : v.as_object()) inner = std::max(inner, depth_of(m.value));
        return inner + 1;
    }
    return 0;
}

// True when the tree can be written and read back exactly: no repeated member names (the writer
// keeps one) and no number that the writer cannot spell (infinity from an overlong exponent).
bool writable(const Value& v) {
    switch (v.type()) {
    case Value::Type::Float: return std::isfinite(*v.to_f64());
    case Value::Type::Array:
        for (const Value& e : v.as_array()) {
            if (!writable(e)) return false;
        }
        return true;
    case Value::Type::Object:
        for (const auto& m : v.as_object()) {
            if (tellura::json::find(v, m.name).count != 1 || !writable(m.value)) return false;
        }
        return true;
    default: return true;
    }
}

// Same shape and contents, objects compared by name since the writer sorts members.
// "-0" is read as a negative integer and written back as 0: both integer kinds are one.
bool same(const Value& a, const Value& b) {
    const auto integer = [](const Value& v) {
        return v.type() == Value::Type::Integer || v.type() == Value::Type::Unsigned;
    };
    if (a.type() != b.type() && !(integer(a) && integer(b))) return false;
    switch (a.type()) {
    case Value::Type::Null: return true;
    case Value::Type::Bool: return a.as_bool() == b.as_bool();
    case Value::Type::Integer:
    case Value::Type::Unsigned:
    case Value::Type::Float: return *a.to_f64() == *b.to_f64() && a.to_u32() == b.to_u32();
    case Value::Type::String: return a.as_string() == b.as_string();
    case Value::Type::Array: {
        const auto& x = a.as_array();
        const auto& y = b.as_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!same(x[i], y[i])) return false;
        }
        return true;
    }
    case Value::Type::Object: {
        if (a.as_object().size() != b.as_object().size()) return false;
        for (const auto& m : a.as_object()) {
            const auto found = tellura::json::find(b, m.name);
            if (!found.once() || !same(m.value, *found.value)) return false;
        }
        return true;
    }
    }
    return false;
}

bool scrubbed(const Value& blank, const Value& original) {
    if (blank.type() != original.type()) return false;
    if (blank.is_string()) {
        const std::string& s = blank.as_string();
        return s.size() == original.as_string().size() &&
               s.find_first_not_of('\0') == std::string::npos;
    }
    if (blank.is_array()) {
        const auto& x = blank.as_array();
        const auto& y = original.as_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!scrubbed(x[i], y[i])) return false;
        }
        return true;
    }
    if (blank.is_object()) {
        const auto& x = blank.as_object();
        const auto& y = original.as_object();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (x[i].name.size() != y[i].name.size() ||
                x[i].name.find_first_not_of('\0') != std::string::npos ||
                !scrubbed(x[i].value, y[i].value)) {
                return false;
            }
        }
        return true;
    }
    return same(blank, original);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

    auto unlimited = tellura::json::parse(text, no_limit);
    // The conforming parser skips a leading byte-order mark, which the strict reader refuses.
    const bool byte_order_mark = text.substr(0, 3) == "\xEF\xBB\xBF";
    FUZZ_CHECK(unlimited.ok() == (!byte_order_mark && nlohmann::json::accept(text)));

    auto limited = tellura::json::parse(text);
    if (!unlimited) {
        FUZZ_CHECK(!limited);
        return 0;
    }
    const std::size_t depth = depth_of(unlimited.value());
    FUZZ_CHECK(limited.ok() == (depth <= 256));

    const Value& doc = unlimited.value();
    if (writable(doc)) {
        const std::string written = tellura::json::to_nlohmann(doc).dump();
        auto again = tellura::json::parse(written, no_limit);
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(same(doc, again.value()));
    }

    Value blank = doc;
    tellura::json::scrub(blank);
    FUZZ_CHECK(scrubbed(blank, doc));
    return 0;
}
