// The control-event reader on arbitrary JSON. Checks that a read event holds exactly the values
// written, that it reads back the same from both of its JSON forms, that member order does not
// matter, and that neither the result nor an error depends on the free texts (a click's `button`,
// a key's `key`, a text's `text`) beyond carrying them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "control/control_event.h"
#include "fuzz/fuzz_check.h"
#include "json/strict_json.h"

namespace {

using tellura::ControlEvent;
using tellura::json::Value;

// The first byte is 0x01, since the hex escape ends at the "s", which is no hex digit. No tag,
// button or action name used here equals this text, so a reader that gave some free text a special
// meaning would answer differently once it is replaced.
constexpr std::string_view stand_in = "\x01stand-in";

// The index test comes first because each std::get on b throws if b holds another variant than a.
// Numbers are compared exactly: 0.0 equals -0.0, and a NaN would not even equal itself.
bool same_event(const ControlEvent& a, const ControlEvent& b) {
    if (a.action.index() != b.action.index()) return false;
    if (const auto* p = std::get_if<ControlEvent::Pointer>(&a.action)) {
        const auto& q = std::get<ControlEvent::Pointer>(b.action);
        return p->x == q.x && p->y == q.y && p->width == q.width && p->height == q.height;
    }
    if (const auto* c = std::get_if<ControlEvent::Click>(&a.action)) {
        return c->button == std::get<ControlEvent::Click>(b.action).button;
    }
    // A key's action is optional: two missing actions are equal, but a missing one differs from an
    // explicit "down".
    if (const auto* k = std::get_if<ControlEvent::Key>(&a.action)) {
        const auto& l = std::get<ControlEvent::Key>(b.action);
        return k->key == l.key && k->action == l.action;
    }
    if (const auto* u = std::get_if<ControlEvent::Button>(&a.action)) {
        const auto& v = std::get<ControlEvent::Button>(b.action);
        return u->button == v.button && u->action == v.action;
    }
    if (const auto* w = std::get_if<ControlEvent::Wheel>(&a.action)) {
        const auto& z = std::get<ControlEvent::Wheel>(b.action);
        return w->dx == z.dx && w->dy == z.dy;
    }
    // Reached only when no branch above matched, so a new variant needs its own branch, or
    // std::get throws here.
    return std::get<ControlEvent::Text>(a.action).text ==
           std::get<ControlEvent::Text>(b.action).text;
}

const char* action_name(ControlEvent::Action action) {
    return action == ControlEvent::Action::down ? "down" : "up";
}

const char* button_name(ControlEvent::ButtonName name) {
    switch (name) {
    case ControlEvent::ButtonName::left: return "left";
    case ControlEvent::ButtonName::middle: return "middle";
    case ControlEvent::ButtonName::right: return "right";
    }
    return "";
}

// Errors must match as whole strings, not merely both be present.
bool same_result(const tellura::Result<ControlEvent, std::string>& a,
                 const tellura::Result<ControlEvent, std::string>& b) {
    if (a.ok() != b.ok()) return false;
    return a.ok() ? same_event(a.value(), b.value()) : a.error() == b.error();
}

// The free text that the event carries (none for the other variants).
std::string* carried_text(ControlEvent& e) {
    // The pointer leads into e, so writing through it changes the event, and it is good only while
    // e lives and keeps this variant. Button has no entry because its name is an enum value, not
    // free text.
    if (auto* c = std::get_if<ControlEvent::Click>(&e.action)) return &c->button;
    if (auto* k = std::get_if<ControlEvent::Key>(&e.action)) return &k->key;
    if (auto* t = std::get_if<ControlEvent::Text>(&e.action)) return &t->text;
    return nullptr;
}

// The member that holds a variant's free text, or empty when the tag names no such variant.
std::string_view free_text_field(const Value& tag) {
    if (!tag.is_string()) return {};
    if (tag.as_string() == "click") return "button";
    if (tag.as_string() == "key") return "key";
    if (tag.as_string() == "text") return "text";
    // The tag "button" ends up here too: check_values accepts only left, middle or right for it,
    // so replacing that name would turn a good event into an error.
    return {};
}

// The free text replaced by the stand-in, wherever the document's tag says it is.
Value with_texts_replaced(const Value& v) {
    if (v.is_object()) {
        const auto tag = tellura::json::find(v, "type");
        if (tag.count == 0) return v;
        const std::string_view field = free_text_field(*tag.value);
        Value::Object members = v.as_object();
        // A repeated member is replaced at each occurrence, so it stays a repeat, and a member
        // that is not a string keeps its type. The document thus keeps whatever made the reader
        // refuse it.
        for (auto& m : members) {
            if (!field.empty() && m.name == field && m.value.is_string()) {
                m.value = Value(std::string(stand_in));
            }
        }
        return Value(std::move(members));
    }
    // The size test guards both index 0 and index 1, so ["click"] comes back unchanged. In ["key",
    // "a", "down"] only "a" is replaced; the action is not free text.
    if (v.is_array() && v.as_array().size() > 1 && !free_text_field(v.as_array()[0]).empty()) {
        Value::Array elements = v.as_array();
        if (elements[1].is_string()) elements[1] = Value(std::string(stand_in));
        return Value(std::move(elements));
    }
    return v;
}

// Goes through text so that the project's own parser builds the Value. dump() throws on a string
// that is not valid UTF-8, so the event's texts must be valid by now.
Value reparsed(const nlohmann::json& j) {
    auto v = tellura::json::parse(j.dump());
    FUZZ_CHECK(v.ok());
    return std::move(v).value();
}

// Writes the event in the tagged and the positional form and reads each back. Both are compared
// with the same event, so they also agree with each other.
void check_read_back(const ControlEvent& event) {
    nlohmann::json object;
    nlohmann::json positional;
    if (const auto* p = std::get_if<ControlEvent::Pointer>(&event.action)) {
        // dump() would write an infinity or a NaN as null, which is a different document. Such an
        // event skips only this check; check_values has already run on it.
        if (!std::isfinite(p->x) || !std::isfinite(p->y)) return;  // JSON cannot spell them
        object = {{"type", "pointer"},
                  {"x", p->x},
                  {"y", p->y},
                  {"width", p->width},
                  {"height", p->height}};
        // array() forces an array, where bare braces would let the library choose between array
        // and object.
        positional = nlohmann::json::array({"pointer", p->x, p->y, p->width, p->height});
    } else if (const auto* c = std::get_if<ControlEvent::Click>(&event.action)) {
        object = {{"type", "click"}, {"button", c->button}};
        positional = nlohmann::json::array({"click", c->button});
    } else if (const auto* k = std::get_if<ControlEvent::Key>(&event.action)) {
        object = {{"type", "key"}, {"key", k->key}};
        positional = nlohmann::json::array({"key", k->key});
        // A missing action is left out of both forms rather than written as null: ["key", "a"],
        // not ["key", "a", null].
        if (k->action) {
            object["action"] = action_name(*k->action);
            positional.push_back(action_name(*k->action));
        }
    } else if (const auto* b = std::get_if<ControlEvent::Button>(&event.action)) {
        object = {{"type", "button"},
                  {"button", button_name(b->button)},
                  {"action", action_name(b->action)}};
        positional =
            nlohmann::json::array({"button", button_name(b->button), action_name(b->action)});
    } else if (const auto* w = std::get_if<ControlEvent::Wheel>(&event.action)) {
        object = {{"type", "wheel"}, {"dx", w->dx}, {"dy", w->dy}};
        positional = nlohmann::json::array({"wheel", w->dx, w->dy});
    } else {
        const auto& t = std::get<ControlEvent::Text>(event.action);
        object = {{"type", "text"}, {"text", t.text}};
        positional = nlohmann::json::array({"text", t.text});
    }
    for (const nlohmann::json& form : {object, positional}) {
        auto again = tellura::read_control_event(reparsed(form));
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(same_event(again.value(), event));
    }
}

// Ties the event to the document it came from. check_read_back alone would not notice a value that
// was misread once and then written and read consistently.
void check_values(const Value& doc, const ControlEvent& event) {
    const bool tagged = doc.is_object();
    FUZZ_CHECK(tagged || doc.is_array());
    // Element 0 is the tag. In the positional form field() ignores the name and takes the next
    // element, so the calls below must follow the order of the fields: for ["pointer", 10, 20,
    // 640, 480], x is element 1 and height element 4.
    std::size_t next = 1;
    // The value of field `name`: the member in the tagged form, the next element otherwise.
    const auto field = [&](std::string_view name) -> const Value& {
        if (!tagged) return doc.as_array().at(next++);
        const auto found = tellura::json::find(doc, name);
        // An accepted event may not have a field it uses given twice.
        FUZZ_CHECK(found.once());
        return *found.value;
    };
    const Value& tag = tagged ? field("type") : doc.as_array().at(0);
    FUZZ_CHECK(tag.is_string());
    if (const auto* p = std::get_if<ControlEvent::Pointer>(&event.action)) {
        FUZZ_CHECK(tag.as_string() == "pointer");
        // FUZZ_CHECK evaluates its condition exactly once in every build, so a field() call inside
        // it moves next on by one.
        FUZZ_CHECK(field("x").to_f64() == p->x);
        FUZZ_CHECK(field("y").to_f64() == p->y);
        FUZZ_CHECK(field("width").to_u32() == p->width);
        FUZZ_CHECK(field("height").to_u32() == p->height);
        // The tag and four fields; a longer array must have been refused. Further members of a
        // tagged object are not checked here.
        if (!tagged) FUZZ_CHECK(doc.as_array().size() == 5);
    } else if (const auto* c = std::get_if<ControlEvent::Click>(&event.action)) {
        FUZZ_CHECK(tag.as_string() == "click");
        const Value& button = field("button");
        FUZZ_CHECK(button.is_string() && button.as_string() == c->button);
        if (!tagged) FUZZ_CHECK(doc.as_array().size() == 2);
    } else if (const auto* k = std::get_if<ControlEvent::Key>(&event.action)) {
        FUZZ_CHECK(tag.as_string() == "key");
        const Value& key = field("key");
        FUZZ_CHECK(key.is_string() && key.as_string() == k->key);
        const std::size_t fields = k->action ? 2 : 1;
        if (k->action) {
            const Value& action = field("action");
            FUZZ_CHECK(action.is_string() && action.as_string() == action_name(*k->action));
        } else if (tagged) {
            // An event without an action must come from a document without that member, so an
            // action that is null or unusable has to be an error, not silently dropped. The size
            // check below covers the array form.
            FUZZ_CHECK(tellura::json::find(doc, "action").count == 0);
        }
        if (!tagged) FUZZ_CHECK(doc.as_array().size() == fields + 1);
    } else if (const auto* b = std::get_if<ControlEvent::Button>(&event.action)) {
        FUZZ_CHECK(tag.as_string() == "button");
        const Value& button = field("button");
        FUZZ_CHECK(button.is_string() && button.as_string() == button_name(b->button));
        const Value& action = field("action");
        FUZZ_CHECK(action.is_string() && action.as_string() == action_name(b->action));
        if (!tagged) FUZZ_CHECK(doc.as_array().size() == 3);
    } else if (const auto* w = std::get_if<ControlEvent::Wheel>(&event.action)) {
        FUZZ_CHECK(tag.as_string() == "wheel");
        // Compared as doubles, so a reader that cut 1.5 down to 1 would fail here.
        FUZZ_CHECK(field("dx").to_f64() == static_cast<double>(w->dx));
        FUZZ_CHECK(field("dy").to_f64() == static_cast<double>(w->dy));
        if (!tagged) FUZZ_CHECK(doc.as_array().size() == 3);
    } else {
        FUZZ_CHECK(tag.as_string() == "text");
        const Value& text = field("text");
        FUZZ_CHECK(text.is_string() &&
                   text.as_string() == std::get<ControlEvent::Text>(event.action).text);
        if (!tagged) FUZZ_CHECK(doc.as_array().size() == 2);
    }
}

// Only the start of the message is fixed. The element counts leave out the tag and, for Key, the
// optional action.
bool starts_with_shape(const std::string& error) {
    for (std::string_view shape : {"internally tagged enum ControlEvent: ",
                                   "struct variant ControlEvent::Pointer with 4 elements: ",
                                   "struct variant ControlEvent::Click with 1 element: ",
                                   "struct variant ControlEvent::Key with 1 element: ",
                                   "struct variant ControlEvent::Button with 2 elements: ",
                                   "struct variant ControlEvent::Wheel with 2 elements: ",
                                   "struct variant ControlEvent::Text with 1 element: "}) {
        if (error.starts_with(shape)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto doc = tellura::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    // Input that is not accepted as JSON says nothing about the event reader, so it is skipped.
    if (!doc) return 0;
    const Value& value = doc.value();
    const auto read = tellura::read_control_event(value);

    if (read) {
        check_values(value, read.value());
        check_read_back(read.value());
    } else {
        FUZZ_CHECK(starts_with_shape(read.error()));
    }

    if (value.is_object()) {
        // Names and values move together, and repeated members stay. With the order turned round,
        // a document with two faults must still give the very same error text. Arrays are left out
        // because position carries meaning there.
        Value::Object reversed(value.as_object().rbegin(), value.as_object().rend());
        FUZZ_CHECK(same_result(tellura::read_control_event(Value(std::move(reversed))), read));
    }

    const auto replaced = tellura::read_control_event(with_texts_replaced(value));
    // Must come before the branches below, which call value() or error() on replaced according to
    // read alone.
    FUZZ_CHECK(replaced.ok() == read.ok());
    if (read) {
        ControlEvent expected = read.value();
        // Events without a free text stay as they are, so for them the replaced document must give
        // the original event.
        if (std::string* text = carried_text(expected)) *text = stand_in;
        FUZZ_CHECK(same_event(replaced.value(), expected));
    } else {
        // Equal errors show that the message does not quote the free text.
        FUZZ_CHECK(replaced.error() == read.error());
    }
    return 0;
}
