// The control-event reader on arbitrary JSON. Checks that a read event holds exactly the values
// written, that it reads back the same from both of its JSON forms, that member order does not
// matter, and that neither the result nor an error depends on the `key` or `button` text beyond
// carrying it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "main/control_event.h"
#include "json/strict_json.h"

namespace {

using tellura::ControlEvent;
using tellura::json::Value;

constexpr std::string_view stand_in = "\x01stand-in";

bool same_event(const ControlEvent& a, const ControlEvent& b) {
    if (a.action.index() != b.action.index()) return false;
    if (const auto* p = std::get_if<ControlEvent::Pointer>(&a.action)) {
        const auto& q = std::get<ControlEvent::Pointer>(b.action);
        return p->x == q.x && p->y == q.y && p->width == q.width && p->height == q.height;
    }
    if (const auto* c = std::get_if<ControlEvent::Click>(&a.action)) {
        return c->button == std::get<ControlEvent::Click>(b.action).button;
    }
    return std::get<ControlEvent::Key>(a.action).key == std::get<ControlEvent::Key>(b.action).key;
}

bool same_result(const tellura::Result<ControlEvent, std::string>& a,
                 const tellura::Result<ControlEvent, std::string>& b) {
    if (a.ok() != b.ok()) return false;
    return a.ok() ? same_event(a.value(), b.value()) : a.error() == b.error();
}

// The text that the event carries (empty for a pointer).
std::string* carried_text(ControlEvent& e) {
    if (auto* c = std::get_if<ControlEvent::Click>(&e.action)) return &c->button;
    if (auto* k = std::get_if<ControlEvent::Key>(&e.action)) return &k->key;
    return nullptr;
}

// Every string that could be a `key` or `button` text replaced by the stand-in.
Value with_texts_replaced(const Value& v) {
    if (v.is_object()) {
        Value::Object members = v.as_object();
        for (auto& m : members) {
            if ((m.name == "key" || m.name == "button") && m.value.is_string()) {
                m.value = Value(std::string(stand_in));
            }
        }
        return Value(std::move(members));
    }
    if (v.is_array()) {
        Value::Array elements = v.as_array();
        for (std::size_t i = 1; i < elements.size(); ++i) {
            if (elements[i].is_string()) elements[i] = Value(std::string(stand_in));
        }
        return Value(std::move(elements));
    }
    return v;
}

Value reparsed(const nlohmann::json& j) {
    auto v = tellura::json::parse(j.dump());
    FUZZ_CHECK(v.ok());
    return std::move(v).value();
}

void check_read_back(const ControlEvent& event) {
    nlohmann::json object;
    nlohmann::json positional;
    if (const auto* p = std::get_if<ControlEvent::Pointer>(&event.action)) {
        if (!std::isfinite(p->x) || !std::isfinite(p->y)) return;  // JSON cannot spell them
        object = {{"type", "pointer"},
                  {"x", p->x},
                  {"y", p->y},
                  {"width", p->width},
                  {"height", p->height}};
        positional = nlohmann::json::array({"pointer", p->x, p->y, p->width, p->height});
    } else if (const auto* c = std::get_if<ControlEvent::Click>(&event.action)) {
        object = {{"type", "click"}, {"button", c->button}};
        positional = nlohmann::json::array({"click", c->button});
    } else {
        const auto& k = std::get<ControlEvent::Key>(event.action);
        object = {{"type", "key"}, {"key", k.key}};
        positional = nlohmann::json::array({"key", k.key});
    }
    for (const nlohmann::json& form : {object, positional}) {
        auto again = tellura::read_control_event(reparsed(form));
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(same_event(again.value(), event));
    }
}

void check_values(const Value& doc, const ControlEvent& event) {
    const bool tagged = doc.is_object();
    FUZZ_CHECK(tagged || doc.is_array());
    std::size_t next = 1;
    // The value of field `name`: the member in the tagged form, the next element otherwise.
    const auto field = [&](std::string_view name) -> const Value& {
        if (!tagged) return doc.as_array().at(next++);
        const auto found = tellura::json::find(doc, name);
        FUZZ_CHECK(found.once());
        return *found.value;
    };
    const Value& tag = tagged ? field("type") : doc.as_array().at(0);
    FUZZ_CHECK(tag.is_string());
    if (const auto* p = std::get_if<ControlEvent::Pointer>(&event.action)) {
        FUZZ_CHECK(tag.as_string() == "pointer");
        FUZZ_CHECK(field("x").to_f64() == p->x);
        FUZZ_CHECK(field("y").to_f64() == p->y);
        FUZZ_CHECK(field("width").to_u32() == p->width);
        FUZZ_CHECK(field("height").to_u32() == p->height);
        if (!tagged) FUZZ_CHECK(doc.as_array().size() == 5);
    } else if (const auto* c = std::get_if<ControlEvent::Click>(&event.action)) {
        FUZZ_CHECK(tag.as_string() == "click");
        const Value& button = field("button");
        FUZZ_CHECK(button.is_string() && button.as_string() == c->button);
        if (!tagged) FUZZ_CHECK(doc.as_array().size() == 2);
    } else {
        FUZZ_CHECK(tag.as_string() == "key");
        const Value& key = field("key");
        FUZZ_CHECK(key.is_string() &&
                   key.as_string() == std::get<ControlEvent::Key>(event.action).key);
        if (!tagged) FUZZ_CHECK(doc.as_array().size() == 2);
    }
}

bool starts_with_shape(const std::string& error) {
    for (std::string_view shape : {"internally tagged enum ControlEvent: ",
                                   "struct variant ControlEvent::Pointer with 4 elements: ",
                                   "struct variant ControlEvent::Click with 1 element: ",
                                   "struct variant ControlEvent::Key with 1 element: "}) {
        if (error.starts_with(shape)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto doc = tellura::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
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
        Value::Object reversed(value.as_object().rbegin(), value.as_object().rend());
        FUZZ_CHECK(same_result(tellura::read_control_event(Value(std::move(reversed))), read));
    }

    const auto replaced = tellura::read_control_event(with_texts_replaced(value));
    FUZZ_CHECK(replaced.ok() == read.ok());
    if (read) {
        ControlEvent expected = read.value();
        if (std::string* text = carried_text(expected)) *text = stand_in;
        FUZZ_CHECK(same_event(replaced.value(), expected));
    } else {
        FUZZ_CHECK(replaced.error() == read.error());
    }
    return 0;
}
