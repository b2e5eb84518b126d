/*
 * Feeds whole JSON texts to parse() and checks what comes back: which texts are refused, what kind
 * each number gets, and how repeated members are kept. A test looks into the resulting Value after
 * ok() has passed, using find(), as_object() and the to_ conversions. The last two tests take a
 * parsed document further, one overwriting its strings with scrub() and the other turning it into
 * an nlohmann value.
 */
#include "json/strict_json.h"

#include <gtest/gtest.h>

namespace tellura::json {
namespace {

TEST(StrictJson, KeepsRepeatedMembersInOrder) {
    auto doc = parse(R"({"b":1,"a":"x","b":2})");
    ASSERT_TRUE(doc.ok()) << doc.error();
    const auto& members = doc->as_object();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].name, "b");
    EXPECT_EQ(members[1].name, "a");
    EXPECT_EQ(members[2].name, "b");
    EXPECT_EQ(find(*doc, "b").count, 2u);
    EXPECT_EQ(find(*doc, "a").count, 1u);
    // An absent name gives count 0 and a null value pointer, so count or value has to be checked
    // before dereferencing.
    EXPECT_EQ(find(*doc, "c").count, 0u);
    EXPECT_EQ(find(*doc, "c").value, nullptr);
}

TEST(StrictJson, RepeatedMembersSurviveNesting) {
    auto doc = parse(R"({"event":{"type":"key","type":"click"}})");
    ASSERT_TRUE(doc.ok());
    const Value& event = *find(*doc, "event").value;
    EXPECT_EQ(find(event, "type").count, 2u);
}

TEST(StrictJson, NumberKinds) {
    struct Case {
        const char* text;
        Value::Type type;
        std::optional<std::uint32_t> u32;
    };
    // A sign makes an integer signed, so -0 is Integer yet still converts to 0u. A fraction or
    // exponent makes a number Float, and 1920.0 then has no u32 although it is whole. 4294967296
    // is one past the u32 maximum, and the 30-digit integer fits no 64-bit type and becomes Float.
    const Case cases[] = {
        {"1920", Value::Type::Unsigned, 1920u},
        {"0", Value::Type::Unsigned, 0u},
        {"-0", Value::Type::Integer, 0u},
        {"4294967295", Value::Type::Unsigned, 4294967295u},
        {"4294967296", Value::Type::Unsigned, std::nullopt},
        {"-1", Value::Type::Integer, std::nullopt},
        {"1920.0", Value::Type::Float, std::nullopt},
        {"1e3", Value::Type::Float, std::nullopt},
        {"0.5", Value::Type::Float, std::nullopt},
        {"123456789012345678901234567890", Value::Type::Float, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse(c.text);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->type(), c.type);
        EXPECT_EQ(v->to_u32(), c.u32);
        EXPECT_TRUE(v->to_f64().has_value());
    }
    EXPECT_EQ(*parse("1e3")->to_f64(), 1000.0);
    EXPECT_FALSE(parse("\"1\"")->to_f64().has_value());
}

TEST(StrictJson, RejectsWhatIsNotExactlyOneValue) {
    const char* rejected[] = {
        "",    "   ",      "{} x",        "{}{}", "[1,]", "{\"a\":1,}", "{'a':1}",
        "nul", "\"\xff\"", "\"a\" \"b\"", "01",   "NaN",  "// c\n{}",
    };
    for (const char* text : rejected) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse(text).ok());
    }
    const char* accepted[] = {" {}\n", "\t[ ]\r\n", "null", "\"caf\xc3\xa9\""};
    for (const char* text : accepted) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(parse(text).ok());
    }
}

// A byte-order mark is a stray byte like any other before the value: whatever follows it, the
// text is refused. Inside a string it is an ordinary character.
TEST(StrictJson, RefusesALeadingByteOrderMark) {
    const std::string bom = "\xEF\xBB\xBF";
    // The last entry holds two of the mark's three bytes, so a partial mark is refused as well.
    const std::string rejected[] = {
        bom + R"({"device_id":"d"})",
        bom + "[1]",
        bom + "7",
        bom + R"("s")",
        bom + "null",
        bom + " {}",
        " " + bom + "{}",
        bom,
        "\xEF\xBB{}",
    };
    for (const std::string& text : rejected) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(parse(text).ok());
    }
    auto inside = parse("\"" + bom + "\"");
    ASSERT_TRUE(inside.ok()) << inside.error();
    EXPECT_EQ(inside->as_string(), bom);
}

TEST(StrictJson, ErrorTextNeverQuotesTheInput) {
    // The stray word comes after the key's string is complete, so parsing fails when the secret
    // has already been read.
    auto r = parse(R"({"signing_key":"SECRETSECRET" trailing})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
}

TEST(StrictJson, DeepNestingIsAnErrorNotACrash) {
    // These brackets are never closed, so an error is due anyway; what matters is that parse()
    // returns instead of exhausting the stack.
    std::string deep(100000, '[');
    EXPECT_FALSE(parse(deep).ok());
    std::string ok_depth = std::string(200, '[') + std::string(200, ']');
    EXPECT_TRUE(parse(ok_depth).ok());
}

TEST(StrictJson, ScrubZeroesEveryString) {
    auto doc = parse(R"({"k":"secret","n":["x",{"y":"z"}]})");
    ASSERT_TRUE(doc.ok());
    // Strings are overwritten in place and keep their length, member names included: "secret"
    // becomes six zero bytes.
    scrub(*doc);
    const auto& members = doc->as_object();
    EXPECT_EQ(members[0].name, std::string(1, '\0'));
    EXPECT_EQ(members[0].value.as_string(), std::string(6, '\0'));
    const auto& inner = members[1].value.as_array()[1].as_object()[0];
    EXPECT_EQ(inner.value.as_string(), std::string(1, '\0'));
}

TEST(StrictJson, ConvertsToNlohmannExactly) {
    // The value of u is the largest 64-bit unsigned number, which a detour through double would
    // round. The expected members are sorted by name because nlohmann::json keeps objects in key
    // order.
    auto doc = parse(R"({"i":-5,"u":18446744073709551615,"f":1.5,"s":"x","a":[true,null]})");
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(to_nlohmann(*doc).dump(),
              R"({"a":[true,null],"f":1.5,"i":-5,"s":"x","u":18446744073709551615})");
}

}  // namespace
}  // namespace tellura::json
