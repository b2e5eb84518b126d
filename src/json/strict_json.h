// Strict JSON reading: a document model that keeps every object member as written (order and
// repeats), and tells integers from numbers written with a fraction or an exponent. Records that
// come from outside (files, server replies, page arguments) are checked against it member by
// member.
//
// Writing goes through nlohmann::json, whose objects keep members in ascending byte order, so
// `dump()` yields the compact, sorted bodies that the client sends and stores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tellura::json {

struct Member;

class Value {
public:
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;  // in document order, repeated names kept

    // Integer: a negative integer literal; Unsigned: a non-negative integer literal;
    // Float: any number with a fraction or exponent, or an integer too large for 64 bits.
    enum class Type { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

    Value() = default;
    // Defined below Member: building the variant needs Member complete (clang insists).
    explicit Value(bool b);
    explicit Value(std::int64_t i);
    explicit Value(std::uint64_t u);
    explicit Value(double d);
    explicit Value(std::string s);
    explicit Value(Array a);
    explicit Value(Object o);

    Type type() const noexcept { return static_cast<Type>(v_.index()); }
    bool is_null() const noexcept { return type() == Type::Null; }
    bool is_bool() const noexcept { return type() == Type::Bool; }
    bool is_string() const noexcept { return type() == Type::String; }
    bool is_number() const noexcept;
    bool is_array() const noexcept { return type() == Type::Array; }
    bool is_object() const noexcept { return type() == Type::Object; }

    // Preconditions: the matching is_*() holds.
    bool as_bool() const { return std::get<bool>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }

    // Any JSON number as a 64-bit float; absent for non-numbers.
    std::optional<double> to_f64() const noexcept;
    // A JSON integer written without fraction or exponent, within 0..4294967295.
    std::optional<std::uint32_t> to_u32() const noexcept;

    // What the value is, in words, for error messages ("a string", "an integer", ...).
    std::string_view describe() const noexcept;

private:
    friend class DocumentBuilder;
    friend nlohmann::json to_nlohmann(const Value& value);
    friend void scrub(Value& value) noexcept;

    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
                 Object>
        v_;
};

struct Member {
    std::string name;
    Value value;
};

inline Value::Value(bool b) : v_(b) {}
inline Value::Value(std::int64_t i) : v_(i) {}
inline Value::Value(std::uint64_t u) : v_(u) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

// Parses exactly one JSON value. White space may surround it; anything else before or after it
// (a byte-order mark too) is an error, as are invalid UTF-8, and nesting deeper than
// `max_depth`. The error text is for developers and never holds the input.
Result<Value, std::string> parse(std::string_view text, std::size_t max_depth = 256);

// How often an object holds a member, and its (first) value.
struct Lookup {
    std::size_t count = 0;
    const Value* value = nullptr;  // first occurrence, or null when count is 0

    bool once() const noexcept { return count == 1; }
};

// Precondition: object.is_object().
Lookup find(const Value& object, std::string_view name);

// Overwrites every string and member name in the tree with zero bytes, for documents that held
// a secret. The tree keeps its shape.
void scrub(Value& value) noexcept;

// Converts to nlohmann::json (repeated members: the last one wins).
nlohmann::json to_nlohmann(const Value& value);

}  // namespace tellura::json
