/*
 * Turns an already parsed JSON value into a ControlEvent, or into one error string. The object
 * form and the array form each read the type tag first, take the variant's field list from
 * fields_of(), and collect pointers to the matching values in that list's order. read_fields()
 * then checks types and ranges and builds the event, copying strings out, so the pointers need to
 * live only as long as the caller's value. Errors grow outwards: the small readers say what was
 * wrong, and the reader of the form puts the expected shape in front.
 */
#include "control/control_event.h"

#include <array>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace tellura {
namespace {

// Prefixes for error texts. The number in each variant's shape counts its required fields, so Key
// says 1 although an action may follow. They are plain text: a change to the counts in fields_of()
// has to be made here by hand.
constexpr std::string_view tagged_shape = "internally tagged enum ControlEvent";
constexpr std::string_view pointer_shape = "struct variant ControlEvent::Pointer with 4 elements";
constexpr std::string_view click_shape = "struct variant ControlEvent::Click with 1 element";
constexpr std::string_view key_shape = "struct variant ControlEvent::Key with 1 element";
constexpr std::string_view button_shape = "struct variant ControlEvent::Button with 2 elements";
constexpr std::string_view wheel_shape = "struct variant ControlEvent::Wheel with 2 elements";
constexpr std::string_view text_shape = "struct variant ControlEvent::Text with 1 element";

// A new variant needs a name in read_tag(), a field list in fields_of() and a case in
// read_fields().
enum class Variant { pointer, click, key, button, wheel, text };

using Error = Failure<std::string>;

// Gives a Failure rather than a Result, so the same helper can be returned wherever the error is a
// string.
Error shape_error(std::string_view shape, std::string_view detail) {
    return fail(std::string(shape) + ": " + std::string(detail));
}

std::string backticked(std::string_view name) { return "`" + std::string(name) + "`"; }

// read_string() and read_name() call this only for a value that is not a string, which keeps the
// texts of `key`, `button` and `text` out of describe() and so out of the error.
std::string invalid_type(std::string_view field, const json::Value& v, std::string_view wanted) {
    return "invalid type for " + backticked(field) + ": " + std::string(v.describe()) +
           ", expected " + std::string(wanted);
}

// The variant a "type" value names; the error explains a value that names none.
Result<Variant, std::string> read_tag(const json::Value& tag) {
    // Names are compared exactly, so "Pointer" is an unknown variant.
    if (!tag.is_string()) return fail(invalid_type("type", tag, "a string"));
    const std::string& name = tag.as_string();
    if (name == "pointer") return Variant::pointer;
    if (name == "click") return Variant::click;
    if (name == "key") return Variant::key;
    if (name == "button") return Variant::button;
    if (name == "wheel") return Variant::wheel;
    if (name == "text") return Variant::text;
    return fail("unknown variant " + backticked(name) +
                ", expected one of `pointer`, `click`, `key`, `button`, `wheel`, `text`");
}

Result<double, std::string> read_f64(std::string_view field, const json::Value& v) {
    // No range is applied here: a pointer fraction outside 0 to 1 goes into the event as it is.
    if (auto d = v.to_f64()) return *d;
    return fail(invalid_type(field, v, "a number"));
}

Result<std::uint32_t, std::string> read_u32(std::string_view field, const json::Value& v) {
    if (auto u = v.to_u32()) return *u;
    // Separates a number that does not fit, such as -1 or 4294967296 (invalid value), from
    // something that is no number at all, such as "5" in quotes (invalid type).
    if (v.is_number()) {
        return fail("invalid value for " + backticked(field) + ": " + std::string(v.describe()) +
                    ", expected an integer from 0 to 4294967295");
    }
    return fail(invalid_type(field, v, "an integer from 0 to 4294967295"));
}

Result<std::int32_t, std::string> read_i32(std::string_view field, const json::Value& v) {
    constexpr std::string_view wanted = "an integer from -2147483648 to 2147483647";
    // The stored type decides, not the value, so a number held as anything but an integer is
    // refused before the conversion below.
    const bool integer =
        v.type() == json::Value::Type::Integer || v.type() == json::Value::Type::Unsigned;
    if (!integer) {
        if (v.is_number()) {
            return fail("invalid value for " + backticked(field) + ": " +
                        std::string(v.describe()) + ", expected " + std::string(wanted));
        }
        return fail(invalid_type(field, v, wanted));
    }
    // Exact: every integer of the int32 range, and the bounds, are doubles.
    const double d = *v.to_f64();
    // Must come before the cast, because converting a double outside the int32 range is undefined
    // behaviour. 2147483647 passes and 2147483648 is refused; rounding of a still larger integer
    // cannot bring it back into range.
    if (d < std::numeric_limits<std::int32_t>::min() ||
        d > std::numeric_limits<std::int32_t>::max()) {
        return fail("invalid value for " + backticked(field) + ": " + std::string(v.describe()) +
                    ", expected " + std::string(wanted));
    }
    return static_cast<std::int32_t>(d);
}

// One of `names` (compared exactly), as its index. The error does not repeat the text.
Result<std::size_t, std::string> read_name(std::string_view field, const json::Value& v,
                                           std::initializer_list<std::string_view> names) {
    std::string listed;
    for (const std::string_view name : names) {
        listed += (listed.empty() ? "" : ", ") + backticked(name);
    }
    if (!v.is_string()) return fail(invalid_type(field, v, "one of " + listed));
    std::size_t index = 0;
    for (const std::string_view name : names) {
        // The index follows the order of the caller's list, and callers turn it into an enum
        // value, so that order is part of their contract.
        if (v.as_string() == name) return index;
        ++index;
    }
    return fail("invalid value for " + backticked(field) + ": expected one of " + listed);
}

Result<ControlEvent::Action, std::string> read_action(const json::Value& v) {
    auto index = read_name("action", v, {"down", "up"});
    if (!index) return fail(std::move(index).error());
    return *index == 0 ? ControlEvent::Action::down : ControlEvent::Action::up;
}

Result<std::string, std::string> read_string(std::string_view field, const json::Value& v) {
    if (v.is_string()) return v.as_string();
    return fail(invalid_type(field, v, "a string"));
}

// Reads the fields of one variant from values that are already matched to field names (null
// for an optional field that is not there). Both forms end here, so they accept exactly the
// same values.
Result<ControlEvent, std::string> read_fields(Variant variant,
                                              const std::array<const json::Value*, 4>& fields) {
    // Required slots are dereferenced unchecked: both callers have already refused input that
    // lacks one. Fields are read in order and the first bad one ends the reading, so a bad x hides
    // a bad width.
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
        std::optional<ControlEvent::Action> action;
        // A null pointer means the field was absent. A JSON null that is present arrives as a
        // value and is refused by read_action(), as it is not a string.
        if (fields[1] != nullptr) {
            auto read = read_action(*fields[1]);
            if (!read) return fail(std::move(read).error());
            action = *read;
        }
        return ControlEvent{ControlEvent::Key{std::move(key).value(), action}};
    }
    case Variant::button: {
        // The list has to keep the order of ButtonName's enumerators, since the index is cast
        // straight to it: "middle" gives 1, which is ButtonName::middle.
        auto button = read_name("button", *fields[0], {"left", "middle", "right"});
        if (!button) return fail(std::move(button).error());
        auto action = read_action(*fields[1]);
        if (!action) return fail(std::move(action).error());
        return ControlEvent{
            ControlEvent::Button{static_cast<ControlEvent::ButtonName>(*button), *action}};
    }
    case Variant::wheel: {
        auto dx = read_i32("dx", *fields[0]);
        if (!dx) return fail(std::move(dx).error());
        auto dy = read_i32("dy", *fields[1]);
        if (!dy) return fail(std::move(dy).error());
        return ControlEvent{ControlEvent::Wheel{*dx, *dy}};
    }
    case Variant::text: {
        auto text = read_string("text", *fields[0]);
        if (!text) return fail(std::move(text).error());
        return ControlEvent{ControlEvent::Text{std::move(text).value()}};
    }
    }
    // Reached only by a Variant without a case above, which is a programming error and not bad
    // input, hence an exception instead of a Failure.
    throw std::logic_error("unhandled ControlEvent variant");
}

struct VariantFields {
    // The order is both the position in the array form and the slot that read_fields() expects.
    // Unused names stay empty and lie beyond count + optional.
    std::array<std::string_view, 4> names;
    std::size_t count;     // the required fields come first
    std::size_t optional;  // then these may follow
    std::string_view positional_shape;
};

VariantFields fields_of(Variant variant) {
    switch (variant) {
    case Variant::pointer: return {{"x", "y", "width", "height"}, 4, 0, pointer_shape};
    case Variant::click: return {{"button"}, 1, 0, click_shape};
    case Variant::key: return {{"key", "action"}, 1, 1, key_shape};
    case Variant::button: return {{"button", "action"}, 2, 0, button_shape};
    case Variant::wheel: return {{"dx", "dy"}, 2, 0, wheel_shape};
    case Variant::text: return {{"text"}, 1, 0, text_shape};
    }
    throw std::logic_error("unhandled ControlEvent variant");
}

// Only the tag and the variant's own fields are looked up, so other members cause no error here.
Result<ControlEvent, std::string> read_object(const json::Value& object) {
    const json::Lookup tag = json::find(object, "type");
    if (tag.count == 0) return shape_error(tagged_shape, "missing field `type`");
    if (tag.count > 1) return shape_error(tagged_shape, "duplicate field `type`");
    auto variant = read_tag(*tag.value);
    if (!variant) return shape_error(tagged_shape, variant.error());

    const VariantFields wanted = fields_of(*variant);
    std::array<const json::Value*, 4> values{};
    for (std::size_t i = 0; i < wanted.count + wanted.optional; ++i) {
        const json::Lookup field = json::find(object, wanted.names[i]);
        // Leaves the slot null for an absent optional field. For a key event, a missing "action"
        // (i = 1, count = 1) is skipped, while a missing "key" (i = 0) goes on to the error.
        if (field.count == 0 && i >= wanted.count) continue;
        if (field.count == 0) {
            return shape_error(tagged_shape, "missing field " + backticked(wanted.names[i]));
        }
        // A repeated field is refused, optional ones included, rather than one of its values being
        // picked.
        if (field.count > 1) {
            return shape_error(tagged_shape, "duplicate field " + backticked(wanted.names[i]));
        }
        values[i] = field.value;
    }
    auto event = read_fields(*variant, values);
    if (!event) return shape_error(tagged_shape, event.error());
    return event;
}

Result<ControlEvent, std::string> read_array(const json::Value::Array& elements) {
    if (elements.empty()) return shape_error(tagged_shape, "missing field `type`");
    auto variant = read_tag(elements.front());
    if (!variant) return shape_error(tagged_shape, variant.error());

    const VariantFields wanted = fields_of(*variant);
    // The tag is not counted. The check for an empty array above keeps this subtraction from
    // wrapping round.
    const std::size_t given = elements.size() - 1;
    // ["wheel", 3] gives 1 where 2 are required and fails with "invalid length 1"; ["key", "a",
    // "down"] gives 2, within 1 + 1. Surplus elements are errors here, unlike surplus members of
    // an object.
    if (given < wanted.count || given > wanted.count + wanted.optional) {
        return shape_error(wanted.positional_shape, "invalid length " + std::to_string(given));
    }
    std::array<const json::Value*, 4> values{};
    // The length check bounds `given` by count + optional, at most 4, so this stays inside the
    // array. An optional element left out keeps its null.
    for (std::size_t i = 0; i < given; ++i) values[i] = &elements[i + 1];
    auto event = read_fields(*variant, values);
    // The variant is known by now, so the error names its own shape; a bad tag above could only
    // name the enum.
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
