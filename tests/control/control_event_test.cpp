/*
 * Feeds JSON values to the control event reader and to the inject_input command, and checks the
 * exact event or the error text that comes back. One table of cases drives both paths: each case
 * is parsed, an accepted event is flattened to one line and compared whole, and a rejected one is
 * matched by two fragments of its message. The command tests that use a fake injector read its log
 * to see whether anything reached injection. A valid event gets that far only once the shared
 * AppState holds a session that the customer has allowed, so those tests set the state up before
 * they dispatch.
 */
#include "control/control_event.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_input.h"
#include "main/errors.h"
#include "main/remote_control_commands.h"
#include "platform/desktop.h"
#include "support/allowed_session.h"

namespace tellura {
namespace {

// Malformed JSON throws, which fails the test, so a typing mistake in a case cannot pass for a
// rejection by the reader. Repeated members have to survive this step: the cases that expect
// "duplicate field" get their input from here and look for that message in the reader's error.
json::Value parse_or_die(std::string_view text) {
    auto v = json::parse(text);
    if (!v) throw std::runtime_error(v.error());
    return std::move(v.value());
}

// One line per event, so that a case states the whole expected record.
std::string show(const ControlEvent& event) {
    // The sizes print as unsigned and the coordinates with 17 significant digits, enough to tell
    // any two doubles apart: 0.5 stays "0.5", while 1E-1 shows as "0.10000000000000001". The
    // longest line is about 80 characters, 24 for each double and 10 for each size plus the word
    // and spaces, so the buffer does not cut it.
    if (const auto* p = std::get_if<ControlEvent::Pointer>(&event.action)) {
        char text[128];
        std::snprintf(text, sizeof text, "pointer %.17g %.17g %u %u", p->x, p->y, p->width,
                      p->height);
        return text;
    }
    if (const auto* c = std::get_if<ControlEvent::Click>(&event.action)) {
        // The button of a click is plain text and is shown as received, so "Middle" keeps its
        // capital. The button of a Button event is an enum and goes through the name table below.
        return "click " + c->button;
    }
    const auto action = [](ControlEvent::Action a) {
        return a == ControlEvent::Action::down ? "down" : "up";
    };
    if (const auto* k = std::get_if<ControlEvent::Key>(&event.action)) {
        // The action of a key is optional. Without one nothing follows the key, so a plain press
        // reads "key Enter" and a held one "key Shift down".
        return "key " + k->key + (k->action ? std::string(" ") + action(*k->action) : "");
    }
    if (const auto* b = std::get_if<ControlEvent::Button>(&event.action)) {
        // Indexed by the enum's numeric value, so the order here must stay that of the
        // enumerators: left 0, middle 1, right 2.
        static const char* names[] = {"left", "middle", "right"};
        return std::string("button ") + names[static_cast<int>(b->button)] + " " +
               action(b->action);
    }
    if (const auto* w = std::get_if<ControlEvent::Wheel>(&event.action)) {
        return "wheel " + std::to_string(w->dx) + " " + std::to_string(w->dy);
    }
    // Text is taken to be the one alternative left. If the variant gains another without a branch
    // above, std::get throws std::bad_variant_access here and the case fails instead of showing a
    // wrong line.
    return "text " + std::get<ControlEvent::Text>(event.action).text;
}

// Expected for every rejection of the object form, even when the variant is known and just one
// field is bad. The positional form gives it only while the tag itself is missing or wrong; after
// that the error names the shape of the variant.
constexpr const char* tagged = "internally tagged enum ControlEvent";
// The element counts leave out the tag: ["pointer",0.5,0.5,1440] is reported as "invalid length 3"
// against these 4 elements.
constexpr const char* pointer_shape = "struct variant ControlEvent::Pointer with 4 elements";
constexpr const char* click_shape = "struct variant ControlEvent::Click with 1 element";
// Says 1 element although a second, the action, is accepted: ["key","Enter"] and
// ["key","Shift","down"] both pass, and three elements after the tag are "invalid length 3".
constexpr const char* key_shape = "struct variant ControlEvent::Key with 1 element";
constexpr const char* button_shape = "struct variant ControlEvent::Button with 2 elements";
constexpr const char* wheel_shape = "struct variant ControlEvent::Wheel with 2 elements";
constexpr const char* text_shape = "struct variant ControlEvent::Text with 1 element";

// A null `event` marks a rejected case. Such a case must set both `shape` and `why`, because the
// tests hand them to std::string::find, which may not be given null.
struct Case {
    // Must be one complete JSON value, since the command test also pastes it unquoted into an
    // object as the value of "event".
    const char* json;
    const char* event;  // show() of the accepted event, or null when rejected
    const char* shape;  // expected-shape text in the error (rejected cases)
    const char* why;    // explanation in the error (rejected cases)
};

// Rules the rows pin down: field order is free and unknown fields are ignored in the object form,
// so a key event may carry "button":5. Coordinates are not limited to 0 to 1. Sizes run from 0 to
// 4294967295 and wheel steps from -2147483648 to 2147483647, both written as integers: 1920.0 and
// 1e3 are refused although their values are whole. Tags are case-sensitive. The inputs are raw
// strings, so \n in the typed text is a JSON escape, while the expected line holds a real newline.
const Case cases[] = {
    // Object form.
    {R"({"type":"pointer","x":0.5,"y":0.5,"width":1440,"height":900})", "pointer 0.5 0.5 1440 900",
     nullptr, nullptr},
    {R"({"x":0.5,"y":0.5,"width":1440,"height":900,"type":"pointer"})", "pointer 0.5 0.5 1440 900",
     nullptr, nullptr},
    {R"({"height":900,"type":"pointer","y":1E-1,"width":1440,"x":1})",
     "pointer 1 0.10000000000000001 1440 900", nullptr, nullptr},
    {R"({"type":"pointer","x":-3.5,"y":2.5E3,"width":0,"height":4294967295})",
     "pointer -3.5 2500 0 4294967295", nullptr, nullptr},
    {R"({"type":"click","button":"left","extra":[1,{"type":null}],"x":"y"})", "click left", nullptr,
     nullptr},
    {R"({"button":"Middle","type":"click"})", "click Middle", nullptr, nullptr},
    {R"({"type":"key","key":"é"})", "key é", nullptr, nullptr},
    {R"({"type":"key","key":"","button":5})", "key ", nullptr, nullptr},

    {R"("pointer")", nullptr, tagged, "invalid type: a string"},
    {"null", nullptr, tagged, "invalid type: null"},
    {"4", nullptr, tagged, "invalid type: an integer"},
    {"{}", nullptr, tagged, "missing field `type`"},
    {R"({"x":0.5,"y":0.5,"width":1440,"height":900})", nullptr, tagged, "missing field `type`"},
    {R"({"type":"click","button":"left","type":"click"})", nullptr, tagged,
     "duplicate field `type`"},
    {R"({"type":1,"button":"left"})", nullptr, tagged, "invalid type for `type`: an integer"},
    {R"({"type":null,"button":"left"})", nullptr, tagged, "invalid type for `type`: null"},
    {R"({"type":"Pointer","x":0.5,"y":0.5,"width":1440,"height":900})", nullptr, tagged,
     "unknown variant `Pointer`"},
    {R"({"type":"CLICK","button":"left"})", nullptr, tagged, "unknown variant `CLICK`"},
    {R"({"type":"pointer","x":"0.5","y":0.5,"width":1440,"height":900})", nullptr, tagged,
     "invalid type for `x`: a string"},
    {R"({"type":"pointer","y":0.5,"width":1440,"height":900})", nullptr, tagged,
     "missing field `x`"},
    {R"({"type":"pointer","x":0.5,"y":0.5,"width":1440})", nullptr, tagged,
     "missing field `height`"},
    {R"({"type":"pointer","x":0.5,"y":0.5,"width":1440,"height":900,"width":1440})", nullptr,
     tagged, "duplicate field `width`"},
    {R"({"type":"pointer","x":0.5,"y":0.5,"width":1920.0,"height":900})", nullptr, tagged,
     "invalid value for `width`"},
    {R"({"type":"pointer","x":0.5,"y":0.5,"width":1e3,"height":900})", nullptr, tagged,
     "invalid value for `width`"},
    {R"({"type":"pointer","x":0.5,"y":0.5,"width":-1,"height":900})", nullptr, tagged,
     "invalid value for `width`"},
    {R"({"type":"pointer","x":0.5,"y":0.5,"width":1440,"height":4294967296})", nullptr, tagged,
     "invalid value for `height`"},
    {R"({"type":"pointer","x":0.5,"y":0.5,"width":"1440","height":900})", nullptr, tagged,
     "invalid type for `width`: a string"},
    {R"({"type":"click"})", nullptr, tagged, "missing field `button`"},
    {R"({"type":"click","button":null})", nullptr, tagged, "invalid type for `button`: null"},
    {R"({"type":"key","key":13})", nullptr, tagged, "invalid type for `key`: an integer"},
    {R"({"type":"key","key":"a","key":"b"})", nullptr, tagged, "duplicate field `key`"},

    // The variants for holding, scrolling and typing.
    {R"({"type":"button","button":"left","action":"down"})", "button left down", nullptr, nullptr},
    {R"({"action":"up","button":"middle","type":"button"})", "button middle up", nullptr, nullptr},
    {R"({"type":"wheel","dx":-3,"dy":2})", "wheel -3 2", nullptr, nullptr},
    {R"({"type":"wheel","dx":2147483647,"dy":-2147483648})", "wheel 2147483647 -2147483648",
     nullptr, nullptr},
    {R"({"type":"wheel","dx":-0,"dy":0})", "wheel 0 0", nullptr, nullptr},
    {R"({"type":"key","key":"Control","action":"down"})", "key Control down", nullptr, nullptr},
    {R"({"type":"key","action":"up","key":"c"})", "key c up", nullptr, nullptr},
    {R"({"type":"text","text":"Привет,\n€ 😀"})", "text Привет,\n€ 😀", nullptr, nullptr},
    {R"({"type":"text","text":""})", "text ", nullptr, nullptr},
    {R"({"type":"Wheel","dx":1,"dy":1})", nullptr, tagged,
     "unknown variant `Wheel`, expected one of `pointer`, `click`, `key`, `button`, `wheel`, "
     "`text`"},
    {R"({"type":"button","button":"Left","action":"down"})", nullptr, tagged,
     "invalid value for `button`: expected one of `left`, `middle`, `right`"},
    {R"({"type":"button","button":3,"action":"down"})", nullptr, tagged,
     "invalid type for `button`: an integer, expected one of `left`, `middle`, `right`"},
    {R"({"type":"button","button":"left"})", nullptr, tagged, "missing field `action`"},
    {R"({"type":"button","button":"left","action":"press"})", nullptr, tagged,
     "invalid value for `action`: expected one of `down`, `up`"},
    {R"({"type":"button","button":"left","action":"up","action":"up"})", nullptr, tagged,
     "duplicate field `action`"},
    {R"({"type":"wheel","dx":1.0,"dy":0})", nullptr, tagged,
     "invalid value for `dx`: a floating-point number, expected an integer from -2147483648 to "
     "2147483647"},
    {R"({"type":"wheel","dx":0,"dy":2147483648})", nullptr, tagged, "invalid value for `dy`"},
    {R"({"type":"wheel","dx":0,"dy":-2147483649})", nullptr, tagged, "invalid value for `dy`"},
    {R"({"type":"wheel","dx":"1","dy":0})", nullptr, tagged, "invalid type for `dx`: a string"},
    {R"({"type":"wheel","dy":0})", nullptr, tagged, "missing field `dx`"},
    {R"({"type":"key","key":"a","action":"Down"})", nullptr, tagged, "invalid value for `action`"},
    {R"({"type":"key","key":"a","action":null})", nullptr, tagged,
     "invalid type for `action`: null"},
    {R"({"type":"key","key":"a","action":"up","action":"up"})", nullptr, tagged,
     "duplicate field `action`"},
    {R"({"type":"text"})", nullptr, tagged, "missing field `text`"},
    {R"({"type":"text","text":["a"]})", nullptr, tagged, "invalid type for `text`: an array"},

    // Positional form.
    {R"(["click","left"])", "click left", nullptr, nullptr},
    {R"(["pointer",0.5,0.5,1440,900])", "pointer 0.5 0.5 1440 900", nullptr, nullptr},
    {R"(["key","Enter"])", "key Enter", nullptr, nullptr},
    {"[]", nullptr, tagged, "missing field `type`"},
    {R"([1,"left"])", nullptr, tagged, "invalid type for `type`: an integer"},
    {R"(["Click","left"])", nullptr, tagged, "unknown variant `Click`"},
    {R"(["pointer",0.5,0.5,1440])", nullptr, pointer_shape, "invalid length 3"},
    {R"(["pointer",0.5,0.5,1440,900,0])", nullptr, pointer_shape, "invalid length 5"},
    {R"(["pointer"])", nullptr, pointer_shape, "invalid length 0"},
    {R"(["pointer","0.5",0.5,1440,900])", nullptr, pointer_shape, "invalid type for `x`: a string"},
    {R"(["pointer",0.5,0.5,1920.0,900])", nullptr, pointer_shape, "invalid value for `width`"},
    {R"(["click"])", nullptr, click_shape, "invalid length 0"},
    {R"(["click","left","right"])", nullptr, click_shape, "invalid length 2"},
    {R"(["click",true])", nullptr, click_shape, "invalid type for `button`: a boolean"},
    {R"(["key"])", nullptr, key_shape, "invalid length 0"},
    {R"(["key",5])", nullptr, key_shape, "invalid type for `key`: an integer"},
    {R"(["button","right","up"])", "button right up", nullptr, nullptr},
    {R"(["wheel",0,-1])", "wheel 0 -1", nullptr, nullptr},
    {R"(["key","Shift","down"])", "key Shift down", nullptr, nullptr},
    {R"(["text","abc"])", "text abc", nullptr, nullptr},
    {R"(["button","left"])", nullptr, button_shape, "invalid length 1"},
    {R"(["button","left","down",1])", nullptr, button_shape, "invalid length 3"},
    {R"(["button","up","left"])", nullptr, button_shape, "invalid value for `button`"},
    {R"(["wheel",1])", nullptr, wheel_shape, "invalid length 1"},
    {R"(["wheel",1,0.5])", nullptr, wheel_shape, "invalid value for `dy`"},
    {R"(["key","a","down","up"])", nullptr, key_shape, "invalid length 3"},
    {R"(["key","a","left"])", nullptr, key_shape, "invalid value for `action`"},
    {R"(["key","a",true])", nullptr, key_shape, "invalid type for `action`: a boolean"},
    {R"(["text"])", nullptr, text_shape, "invalid length 0"},
    {R"(["text","a","b"])", nullptr, text_shape, "invalid length 2"},
    {R"(["text",5])", nullptr, text_shape, "invalid type for `text`: an integer"},
};

// The first case that is wrongly accepted or refused ends the test, because the event or the error
// can be read only in the matching state. A mere difference in text is recorded and the loop goes
// on to the next case.
TEST(ControlEventReader, AcceptsAndRejectsBothForms) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto event = read_control_event(parse_or_die(c.json));
        if (c.event != nullptr) {
            ASSERT_TRUE(event.ok()) << event.error();
            EXPECT_EQ(show(*event), c.event);
        } else {
            ASSERT_FALSE(event.ok()) << show(*event);
            // The two fragments are searched for separately, so neither their order nor the words
            // around them are fixed. A row may give just the start of an explanation, as "unknown
            // variant `Click`" does.
            EXPECT_NE(event.error().find(c.shape), std::string::npos) << event.error();
            EXPECT_NE(event.error().find(c.why), std::string::npos) << event.error();
        }
    }
}

// What the technician types may be a password: no error repeats a key, button or text text.
TEST(ControlEventReader, ErrorsNeverRepeatTheTexts) {
    // Each input is refused for a different reason: an unknown button, a bad action beside an
    // otherwise acceptable key, a bad action alone, and two positional forms that are too long.
    // The marker also stands in fields that are not at fault, so a message that quoted the whole
    // event would be caught too.
    for (const char* json : {
             R"({"type":"button","button":"hunter2","action":"down"})",
             R"({"type":"key","key":"hunter2","action":"hunter2"})",
             R"({"type":"button","button":"left","action":"hunter2"})",
             R"(["key","hunter2","down","hunter2"])",
             R"(["text","hunter2","hunter2"])",
         }) {
        SCOPED_TRACE(json);
        auto event = read_control_event(parse_or_die(json));
        ASSERT_FALSE(event.ok());
        EXPECT_EQ(event.error().find("hunter2"), std::string::npos) << event.error();
    }
}

// The same table through the command: a rejected event is the argument error for `event` and
// nothing is injected, not even an event source opened.
TEST(ControlEventReader, RejectedEventsAreArgumentErrorsOfInjectInput) {
    // Shared ownership lets the test keep reading the log after the command has received its own
    // pointer to the injector.
    auto injector = std::make_shared<testing::FakeInputInjector>();
    const Dispatcher dispatcher({inject_input_command(injector, screen_origin)});
    AppState state;
    const Settings settings{"https://default.example", ""};
    const std::unique_ptr<platform::Desktop> desktop = platform::make_desktop();
    CommandContext context{state, settings, *desktop};
    // Needed for the accepted rows, which would otherwise be refused for want of the customer's
    // permission. The context was built before this change and the dispatches must still see it,
    // so it has to refer to `state` and not to a copy.
    testing::allow_a_session(state);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The log grows across dispatches. Clearing it makes both checks below speak of this case
        // alone; otherwise an earlier accepted event would make a later rejected one look
        // injected.
        injector->log.clear();
        // A case such as ["click","left"] becomes {"event":["click","left"]}.
        const std::string args = std::string(R"({"event":)") + c.json + "}";
        auto result = dispatcher.dispatch("inject_input", parse_or_die(args), context);
        if (c.event != nullptr) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_TRUE(result->is_null());
            // Holds even for events that ask for nothing, such as a wheel of 0 0 or an empty text:
            // they too must leave a trace in the log.
            EXPECT_FALSE(injector->log.empty());
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().code, ErrorCode::invalid_argument);
            // rfind with position 0 can match only at the very start, so this is a starts-with
            // test. The reader's own message must come after the prefix, which is why the same two
            // fragments are looked for below.
            EXPECT_EQ(result.error().message.rfind(
                          "invalid args `event` for command `inject_input`: ", 0),
                      0u)
                << result.error();
            EXPECT_NE(result.error().message.find(c.shape), std::string::npos) << result.error();
            EXPECT_NE(result.error().message.find(c.why), std::string::npos) << result.error();
            EXPECT_TRUE(injector->log.empty());
        }
    }
}

// Three ways to lack a single `event`: absent, spelled with a capital, and given twice. The repeat
// is refused although both copies are equal and valid, so neither the first nor the last one wins.
TEST(ControlEventReader, MissingOrRepeatedEventArgumentRunsNothing) {
    auto injector = std::make_shared<testing::FakeInputInjector>();
    const Dispatcher dispatcher({inject_input_command(injector, screen_origin)});
    AppState state;
    const Settings settings{"https://default.example", ""};
    const std::unique_ptr<platform::Desktop> desktop = platform::make_desktop();
    CommandContext context{state, settings, *desktop};
    // With the session allowed, a refusal below cannot come from missing permission, only from the
    // arguments.
    testing::allow_a_session(state);

    for (const char* args : {"{}", R"({"Event":{"type":"click","button":"left"}})",
                             R"({"event":["click","left"],"event":["click","left"]})"}) {
        SCOPED_TRACE(args);
        auto result = dispatcher.dispatch("inject_input", parse_or_die(args), context);
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().message.find("`event`"), std::string::npos) << result.error();
    }
    // Checked once after the loop: the log is never cleared here, so an injection by any of the
    // three inputs would still show.
    EXPECT_TRUE(injector->log.empty());
}

// The product's command table offers the command, and reads its argument before it needs any
// desktop session.
TEST(ControlEventReader, AllCommandsOfferInjectInput) {
    // No session is started or allowed in this state, yet the error expected is about the variant:
    // the argument is read before permission is looked at. The table gets no fake injector here,
    // so the event is one that the reader refuses, and the test does not depend on real injection.
    const Dispatcher dispatcher(all_commands());
    AppState state;
    const Settings settings{"https://default.example", ""};
    const std::unique_ptr<platform::Desktop> desktop = platform::make_desktop();
    CommandContext context{state, settings, *desktop};
    auto result = dispatcher.dispatch("inject_input",
                                      parse_or_die(R"({"event":{"type":"Pointer"}})"), context);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message.find("unknown variant `Pointer`"), std::string::npos)
        << result.error();
}

// Without the customer's Allow for the current session, a valid event is refused with the same
// sentence as a stream start, and nothing is injected, not even an event source opened: before a
// session, before the Allow, and after it was withdrawn.
TEST(ControlEventReader, InjectInputWithoutTheCustomersAllowIsRefused) {
    auto injector = std::make_shared<testing::FakeInputInjector>();
    const Dispatcher dispatcher({inject_input_command(injector, screen_origin)});
    AppState state;
    const Settings settings{"https://default.example", ""};
    const std::unique_ptr<platform::Desktop> desktop = platform::make_desktop();
    CommandContext context{state, settings, *desktop};
    const json::Value click = parse_or_die(R"({"event":["click","left"]})");

    // The same valid click is sent in every stage, so the state alone decides the outcome.
    auto before_session = dispatcher.dispatch("inject_input", click, context);
    ASSERT_FALSE(before_session.ok());
    EXPECT_EQ(before_session.error(),
              (CommandError{ErrorCode::start_first, "Start Tellura Assist first."}));

    testing::allow_a_session(state);
    // Withdrawing the permission keeps the session, so the refusal changes from start_first to
    // allow_first. The code must be that of the session set up by allow_a_session, or this call
    // would not succeed.
    ASSERT_TRUE(set_customer_allowed(state, "TEST-CODE", false));
    auto not_allowed = dispatcher.dispatch("inject_input", click, context);
    ASSERT_FALSE(not_allowed.ok());
    EXPECT_EQ(
        not_allowed.error(),
        (CommandError{ErrorCode::allow_first, "Allow the technician's request in Tellura first."}));
    EXPECT_TRUE(injector->log.empty());

    ASSERT_TRUE(set_customer_allowed(state, "TEST-CODE", true));
    auto allowed = dispatcher.dispatch("inject_input", click, context);
    ASSERT_TRUE(allowed.ok()) << allowed.error();
    // "open" comes first and once: the source is opened by the first allowed event, and neither
    // refusal had opened one, since the log has not been cleared since the start.
    EXPECT_EQ(injector->log, (std::vector<std::string>{"open", "click left"}));
}

}  // namespace
}  // namespace tellura
