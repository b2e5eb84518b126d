/*
 * Turns a parsed JSON value into a ControlEvent, or into one error string that says what was
 * wrong. The object and array forms each read the tag first, take the variant's field names and
 * count from fields_of, and line up pointers to the field values in that order. read_fields then
 * checks the types and builds the event. Reading stops at the first problem, and the form's reader
 * puts the expected shape in front of the message. Nothing is kept between calls, and the finished
 * event owns its strings.
 */
#include "main/control_event.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace tellura {
namespace {

// These texts open the error messages, as in "internally tagged enum ControlEvent: missing field
// `type`". The element counts written in the three variant shapes must agree with the counts in
// fields_of.
constexpr std::string_view tagged_shape = "internally tagged enum ControlEvent";
constexpr std::string_view pointer_shape = "struct variant ControlEvent::Pointer with 4 elements";
constexpr std::string_view click_shape = "struct variant ControlEvent::Click with 1 element";
constexpr std::string_view key_shape = "struct variant ControlEvent::Key with 1 element";

enum class Variant { pointer, click, key };

using Error = Failure<std::string>;

Error shape_error(std::string_view shape, std::string_view detail) {
    return fail(std::string(shape) + ": " + std::string(detail));
}

std::string backticked(std::string_view name) { return "`" + std::string(name) + "`"; }

std::string invalid_type(std::string_view field, const json::Value& v, std::string_view wanted) {
    return "invalid type for " + backticked(field) + ": " + std::string(v.describe()) +
           ", expected " + std::string(wanted);
}

// The variant a "type" value names; the error explains a value that names none.
Result<Variant, std::string> read_tag(const json::Value& tag) {
    // The type check has to come before as_string. The names are then compared exactly, so
    // "Pointer" is an unknown variant.
    if (!tag.is_string()) return fail(invalid_type("type", tag, "a string"));
    const std::string& name = tag.as_string();
    if (name == "pointer") return Variant::pointer;
    if (name == "click") return Variant::click;
    if (name == "key") return Variant::key;
    return fail("unknown variant " + backticked(name) +
                ", expected one of `pointer`, `click`, `key`");
}

// Accepts whatever to_f64 converts; it does not hold the number to the range 0 to 1.
Result<double, std::string> read_f64(std::string_view field, const json::Value& v) {
    if (auto d = v.to_f64()) return *d;
    return fail(invalid_type(field, v, "a number"));
}

// A number that does not fit and a value that is no number get different errors: -1 is an "invalid
// value", a string is an "invalid type".
Result<std::uint32_t, std::string> read_u32(std::string_view field, const json::Value& v) {
    if (auto u = v.to_u32()) return *u;
    if (v.is_number()) {
        return fail("invalid value for " + backticked(field) + ": " + std::string(v.describe()) +
                    ", expected an integer from 0 to 4294967295");
    }
    return fail(invalid_type(field, v, "an integer from 0 to 4294967295"));
}

// Any string passes, the empty one included; which buttons or keys exist is not decided here.
Result<std::string, std::string> read_string(std::string_view field, const json::Value& v) {
    if (v.is_string()) return v.as_string();
    return fail(invalid_type(field, v, "a string"));
}

// Reads the fields of one variant from values that are already matched to field names. Both
// forms end here, so they accept exactly the same values.
Result<ControlEvent, std::string> read_fields(Variant variant,
                                              const std::array<const json::Value*, 4>& fields) {
    // The entries are dereferenced unchecked, so the caller must have filled as many as fields_of
    // counts for this variant, in its order. Fields are checked one after another: if x and width
    // are both wrong, only x is reported.
    switch (variant) {
    case Variant::pointer: {
        auto x = read_f64("x", *fields[0]);
        if (!x) return fail(std::move(x).error());
        auto y = read_f64("y", *fields[1]);
        if (!y) return fail(std::move(y).error());
        auto width = read_u32("width", *fields[2]);
        if (!width) return fail(std::move(width).error());
        auto height = read_u32("height", *fields[3]);
        if (!height) return fail(std::move(height).error());
        return ControlEvent{ControlEvent::Pointer{*x, *y, *width, *height}};
    }
    case Variant::click: {
        auto button = read_string("button", *fields[0]);
        if (!button) return fail(std::move(button).error());
        return ControlEvent{ControlEvent::Click{std::move(button).value()}};
    }
    case Variant::key: {
        auto key = read_string("key", *fields[0]);
        if (!key) return fail(std::move(key).error());
        return ControlEvent{ControlEvent::Key{std::move(key).value()}};
    }
    }
    // The switch has no default, so that the compiler can warn when a new variant lacks a case;
    // only a value outside the enum gets here.
    throw std::logic_error("unhandled ControlEvent variant");
}

// Names past `count` are empty views, so loops must stop at `count`, not at the array's size.
struct VariantFields {
    std::array<std::string_view, 4> names;
    std::size_t count;
    std::string_view positional_shape;
};

// The order of the names is also the order of the array form and of the indexes in read_fields, so
// a reordering here must be made there too.
VariantFields fields_of(Variant variant) {
    switch (variant) {
    case Variant::pointer: return {{"x", "y", "width", "height"}, 4, pointer_shape};
    case Variant::click: return {{"button"}, 1, click_shape};
    case Variant::key: return {{"key"}, 1, key_shape};
    }
    throw std::logic_error("unhandled ControlEvent variant");
}

// Members are looked up by name, so their order does not matter and additional ones are ignored. A
// repeated field is refused instead of picking one of its values.
Result<ControlEvent, std::string> read_object(const json::Value& object) {
    const json::Lookup tag = json::find(object, "type");
    if (tag.count == 0) return shape_error(tagged_shape, "missing field `type`");
    if (tag.count > 1) return shape_error(tagged_shape, "duplicate field `type`");
    auto variant = read_tag(*tag.value);
    if (!variant) return shape_error(tagged_shape, variant.error());

    const VariantFields wanted = fields_of(*variant);
    std::array<const json::Value*, 4> values{};
    for (std::size_t i = 0; i < wanted.count; ++i) {
        const json::Lookup field = json::find(object, wanted.names[i]);
        if (field.count == 0) {
            return shape_error(tagged_shape, "missing field " + backticked(wanted.names[i]));
        }
        if (field.count > 1) {
            return shape_error(tagged_shape, "duplicate field " + backticked(wanted.names[i]));
        }
        values[i] = field.value;
    }
    auto event = read_fields(*variant, values);
    if (!event) return shape_error(tagged_shape, event.error());
    return event;
}

// Until the tag is read the variant is unknown, so errors carry the general shape; after that they
// carry the variant's own.
Result<ControlEvent, std::string> read_array(const json::Value::Array& elements) {
    if (elements.empty()) return shape_error(tagged_shape, "missing field `type`");
    auto variant = read_tag(elements.front());
    if (!variant) return shape_error(tagged_shape, variant.error());

    const VariantFields wanted = fields_of(*variant);
    // The tag does not count: ["pointer", 0.5, 0.5, 1920] gives 3 where 4 are wanted, and the
    // error ends in "invalid length 3". The check for an empty array above keeps this subtraction
    // from wrapping around.
    const std::size_t given = elements.size() - 1;
    if (given != wanted.count) {
        return shape_error(wanted.positional_shape, "invalid length " + std::to_string(given));
    }
    std::array<const json::Value*, 4> values{};
    for (std::size_t i = 0; i < wanted.count; ++i) values[i] = &elements[i + 1];
    auto event = read_fields(*variant, values);
    if (!event) return shape_error(wanted.positional_shape, event.error());
    return event;
}

}  // namespace

Result<ControlEvent, std::string> read_control_event(const json::Value& value) {
    if (value.is_object()) return read_object(value);
    if (value.is_array()) return read_array(value.as_array());
    return shape_error(tagged_shape,
                       "invalid type: " + std::string(value.describe()) + ", expected an object");
}

}  // namespace tellura
