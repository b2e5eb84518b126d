/*
 * Turns JSON text into a Value tree and works on the finished tree. parse() feeds the text to
 * nlohmann's SAX parser with a DocumentBuilder as receiver: each value becomes a node under the
 * innermost open container, and a handler that returns false ends the parse. The root is then
 * moved out for find(), to_nlohmann() and scrub() to use. Type is read from the index of the
 * variant alternative, so the enum and the variant must list their kinds in the same order.
 */
#include "json/strict_json.h"

#include <cstring>
#include <limits>

namespace tellura::json {

bool Value::is_number() const noexcept {
    const Type t = type();
    return t == Type::Integer || t == Type::Unsigned || t == Type::Float;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
std::optional<double> Value::to_f64() const noexcept {
    switch (type()) {
    case Type::Integer: return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::Unsigned: return static_cast<double>(std::get<std::uint64_t>(v_));
    case Type::Float: return std::get<double>(v_);
    default: return std::nullopt;
    }
}

// Goes by how the number was written, not only by its value: 4294967295 is accepted, 4294967296 is
// out of range, and 1.0 is refused because it was stored as a Float.
std::optional<std::uint32_t> Value::to_u32() const noexcept {
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    if (type() == Type::Unsigned && std::get<std::uint64_t>(v_) <= max) {
        return static_cast<std::uint32_t>(std::get<std::uint64_t>(v_));
    }
    // "-0" is an integer literal with the value 0.
    if (type() == Type::Integer && std::get<std::int64_t>(v_) == 0) {
        return 0;
    }
    return std::nullopt;
}

std::string_view Value::describe() const noexcept {
    switch (type()) {
    case Type::Null: return "null";
    case Type::Bool: return "a boolean";
    case Type::Integer:
    case Type::Unsigned: return "an integer";
    case Type::Float: return "a floating-point number";
    case Type::String: return "a string";
    case Type::Array: return "an array";
    case Type::Object: return "an object";
    }
    // Reached only when the index matches no Type, as with a variant left valueless by an
    // exception.
    return "a value";
}

// Builds a Value from nlohmann's SAX events. Open containers are kept as a chain of pointers;
// a parent is never appended to while one of its children is open, so the pointers stay valid.
class DocumentBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit DocumentBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() override { return add(Value{}); }
    bool boolean(bool b) override { return add(Value{b}); }
    bool number_integer(number_integer_t i) override {
        return add(Value{static_cast<std::int64_t>(i)});
    }
    bool number_unsigned(number_unsigned_t u) override {
        return add(Value{static_cast<std::uint64_t>(u)});
    }
    bool number_float(number_float_t d, const string_t&) override {
        return add(Value{static_cast<double>(d)});
    }
    bool string(string_t& s) override { return add(Value{std::move(s)}); }
    bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Value{Value::Object{}}); }
    bool key(string_t& k) override {
        // The key waits here until its value arrives. A container takes it as soon as it opens, so
        // the keys inside cannot overwrite it.
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value{Value::Array{}}); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // nlohmann's message quotes the offending token; keep only the position and error id
        // so that no input (possibly a secret) ends up in an error text.
        error_ = "invalid JSON at byte " + std::to_string(position) + " (error " +
                 std::to_string(e.id) + ")";
        return false;
    }

    Value take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    // Stores the value as the root, an array element or an object member, and returns its address
    // in the tree. In {"a":[1]} the object becomes the root, the array goes under "a", and 1 goes
    // into the array because that is now the last open container.
    Value* place(Value v) {
        Value* placed = nullptr;
        if (open_.empty()) {
            root_ = std::move(v);
            placed = &root_;
        } else if (Value* top = open_.back(); top->type() == Value::Type::Array) {
            auto& a = std::get<Value::Array>(top->v_);
            a.push_back(std::move(v));
            placed = &a.back();
        } else {
            auto& o = std::get<Value::Object>(top->v_);
            o.push_back(Member{std::move(pending_key_), std::move(v)});
            // A moved-from string has unspecified contents, so it is emptied explicitly.
            pending_key_.clear();
            placed = &o.back().value;
        }
        return placed;
    }
    bool add(Value v) {
        place(std::move(v));
        return true;
    }
    bool open(Value container) {
        // Checked before the container is placed. With a limit of 2, [[1]] passes and the third
        // bracket of [[[1]]] fails; scalars do not count, so a limit of 0 still admits a bare
        // number.
        if (open_.size() >= max_depth_) {
            return fail_with("JSON nesting deeper than " + std::to_string(max_depth_));
        }
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        // The parser reports an end only for a container it has started, so there is an entry to
        // remove.
        open_.pop_back();
        return true;
    }
    bool fail_with(std::string message) {
        error_ = std::move(message);
        return false;
    }

    std::size_t max_depth_;
    Value root_;
    std::vector<Value*> open_;
    std::string pending_key_;
    // Stays empty until a handler refuses something; parse() then has a general text to fall back
    // on.
    std::string error_;
};

Result<Value, std::string> parse(std::string_view text, std::size_t max_depth) {
    // nlohmann's lexer silently skips a UTF-8 byte-order mark at the start. None of our writers
    // puts one there, so it is a stray byte before the value like any other.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return fail(std::string("invalid JSON at byte 0 (a byte-order mark)"));
    }
    DocumentBuilder builder(max_depth);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json, /*strict=*/true);
    } catch (const nlohmann::json::exception& e) {
        // Only the id is passed on, because the exception's own message may quote the input.
        return fail(std::string("invalid JSON (error ") + std::to_string(e.id) + ")");
    }
    if (!ok) {
        return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    }
    return builder.take_root();
}

// Reads to the end even after a match, since the count must include repeats: for {"a":1,"a":2} it
// yields count 2 and the value 1. The pointer leads into the given tree and is valid only while
// that tree is neither changed nor destroyed.
Lookup find(const Value& object, std::string_view name) {
    Lookup found;
    for (const Member& m : object.as_object()) {
        if (m.name == name) {
            if (found.count++ == 0) found.value = &m.value;
        }
    }
    return found;
}

namespace {
void wipe(std::string& s) noexcept {
    // Unlike a plain memset, this call is not optimised away when the string is never read again.
    if (!s.empty()) explicit_bzero(s.data(), s.size());
}
}  // namespace

// Recurses once per nesting level, so the depth limit given to parse() also bounds the stack used
// here. Numbers and booleans keep their values.
void scrub(Value& value) noexcept {
    switch (value.type()) {
    case Value::Type::String: wipe(std::get<std::string>(value.v_)); break;
    case Value::Type::Array:
        for (Value& e : std::get<Value::Array>(value.v_)) scrub(e);
        break;
    case Value::Type::Object:
        for (Member& m : std::get<Value::Object>(value.v_)) {
            wipe(m.name);
            scrub(m.value);
        }
        break;
    default: break;
    }
}

nlohmann::json to_nlohmann(const Value& value) {
    switch (value.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return value.as_bool();
    case Value::Type::Integer: return std::get<std::int64_t>(value.v_);
    // Kept apart from the signed case so that values above the signed range, such as
    // 18446744073709551615, stay exact.
    case Value::Type::Unsigned: return std::get<std::uint64_t>(value.v_);
    case Value::Type::Float: return std::get<double>(value.v_);
    case Value::Type::String: return value.as_string();
    case Value::Type::Array: {
        nlohmann::json a = nlohmann::json::array();
        for (const Value& e : value.as_array()) a.push_back(to_nlohmann(e));
        return a;
    }
    case Value::Type::Object: {
        nlohmann::json o = nlohmann::json::object();
        // Assignment replaces an earlier member of the same name, whereas find() points to the
        // first. Code that uses both on one document gets different values for a repeated name
        // unless it checks once().
        for (const Member& m : value.as_object()) o[m.name] = to_nlohmann(m.value);
        return o;
    }
    }
    return nullptr;
}

}  // namespace tellura::json
