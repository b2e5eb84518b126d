// The error table against everything that produces or reads a code: the commands' lower layers,
// the shell's own refusals, the bridge script and the customer page.
#include "main/errors.h"

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/page_assets.h"
#include "platform/linux/gtk_shell/page_bridge_script.h"

namespace tellura {
namespace {

std::set<std::string> table_codes() {
    std::set<std::string> codes;
    for (const ErrorText& row : error_table()) codes.emplace(row.name);
    return codes;
}

std::vector<std::string> string_literals(const std::string& text) {
    static const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), literal);
         it != std::sregex_iterator(); ++it) {
        found.push_back((*it)[1].str());
    }
    return found;
}

std::string page_script() {
    for (const auto& asset : page_assets()) {
        if (asset.path == "app.js") return {asset.bytes.begin(), asset.bytes.end()};
    }
    return {};
}

TEST(ErrorTable, EveryCodeHasOneRowWithAStableNameAndASentence) {
    ASSERT_EQ(error_table().size(), error_code_count);
    static const std::regex snake_case("[a-z][a-z0-9]*(_[a-z0-9]+)*");
    std::set<std::string_view> names;
    std::set<std::string_view> sentences;
    for (std::size_t i = 0; i < error_code_count; ++i) {
        const ErrorText& row = error_table()[i];
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(static_cast<std::size_t>(row.code), i);
        EXPECT_EQ(code_name(row.code), row.name);
        EXPECT_TRUE(std::regex_match(std::string(row.name), snake_case));
        EXPECT_TRUE(names.insert(row.name).second) << "a name given twice";
        EXPECT_FALSE(row.sentence.empty());
        EXPECT_TRUE(sentences.insert(row.sentence).second) << "a sentence given twice";
        // Only the fields error() knows.
        const std::string sentence(row.sentence);
        static const std::regex field(R"(\{([^}]*)\})");
        for (auto it = std::sregex_iterator(sentence.begin(), sentence.end(), field);
             it != std::sregex_iterator(); ++it) {
            const std::string name = (*it)[1].str();
            EXPECT_TRUE(name == "command" || name == "argument" || name == "detail") << name;
        }
    }
}

// Every failure of the layers below maps to a code of its own, with its own sentence.
TEST(ErrorTable, EveryLowerLayerFailureHasItsOwnCode) {
    std::set<ErrorCode> from_protocol;
    int protocol_failures = 0;
    for (int i = 0;
         std::string_view(protocol::failure_name(static_cast<protocol::Failure>(i))) != "unknown";
         ++i, ++protocol_failures) {
        const ErrorCode code = error_code(static_cast<protocol::Failure>(i));
        SCOPED_TRACE(protocol::failure_name(static_cast<protocol::Failure>(i)));
        EXPECT_NE(code, ErrorCode::unexpected_error);
        EXPECT_TRUE(from_protocol.insert(code).second);
    }
    EXPECT_EQ(protocol_failures, 11);

    std::set<ErrorCode> from_capture;
    int capture_failures = 0;
    for (int i = 0; std::string_view(failure_name(static_cast<CaptureFailure>(i))) != "unknown";
         ++i, ++capture_failures) {
        const ErrorCode code = error_code(static_cast<CaptureFailure>(i));
        SCOPED_TRACE(failure_name(static_cast<CaptureFailure>(i)));
        EXPECT_NE(code, ErrorCode::unexpected_error);
        EXPECT_TRUE(from_capture.insert(code).second);
        EXPECT_EQ(from_protocol.count(code), 0u);
    }
    EXPECT_EQ(capture_failures, 7);

    using platform::CallRefusal;
    const std::pair<CallRefusal, ErrorCode> refusals[] = {
        {CallRefusal::invalid_call, ErrorCode::invalid_call},
        {CallRefusal::invalid_args, ErrorCode::invalid_args},
        {CallRefusal::unexpected_error, ErrorCode::unexpected_error},
        {CallRefusal::stopped_before_finished, ErrorCode::stopped_before_finished},
    };
    for (const auto& [refusal, code] : refusals) EXPECT_EQ(error_code(refusal), code);
}

TEST(ErrorTable, FieldsAreFilledInOnePass) {
    EXPECT_EQ(error(ErrorCode::invalid_argument,
                    {.command = "answer_consent", .argument = "allow", .detail = "{command}"}),
              (CommandError{ErrorCode::invalid_argument,
                            "invalid args `allow` for command `answer_consent`: {command}"}));
    EXPECT_EQ(error(ErrorCode::unknown_command, {.command = "{detail}"}).message,
              "command {detail} not found");
    // A sentence without fields is given as it stands, whatever the fields hold.
    EXPECT_EQ(error(ErrorCode::session_unavailable, {.command = "x", .detail = "y"}),
              (CommandError{ErrorCode::session_unavailable,
                            "The support session is no longer available."}));
    const platform::CallError call = to_call_error(error(ErrorCode::no_portal));
    EXPECT_EQ(call.code, "no_portal");
    EXPECT_EQ(call.message,
              std::string(error_table()[static_cast<int>(ErrorCode::no_portal)].sentence));
}

// The bridge script makes one refusal itself (arguments JSON cannot write): its code is the
// table's.
TEST(ErrorTable, KnowsTheCodesTheBridgeScriptMakes) {
    const std::string script = platform::gtk::bridge_script;
    static const std::regex refusal(R"re(refusal\("([a-z_]+)")re");
    const std::set<std::string> codes = table_codes();
    int made = 0;
    for (auto it = std::sregex_iterator(script.begin(), script.end(), refusal);
         it != std::sregex_iterator(); ++it, ++made) {
        EXPECT_EQ(codes.count((*it)[1].str()), 1u) << (*it)[1].str();
    }
    EXPECT_EQ(made, 1);
}

// The page branches on codes only: every code it names is in its ERROR_CODES object and in the
// table, every ERROR_CODES member it uses exists, and no customer sentence of the table is in
// the script (a sentence there would be a comparison with text).
TEST(ErrorTable, ThePageBranchesOnlyOnCodesTheTableKnows) {
    const std::string script = page_script();
    ASSERT_FALSE(script.empty());
    const std::set<std::string> codes = table_codes();

    static const std::regex block(R"(const ERROR_CODES = Object\.freeze\(\{([^}]*)\}\);)");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(script, found, block)) << "app.js has no ERROR_CODES object";
    const std::string members = found[1].str();
    const std::string outside = found.prefix().str() + found.suffix().str();

    static const std::regex member(R"re(([A-Za-z]+): "([^"]*)")re");
    std::set<std::string> keys;
    for (auto it = std::sregex_iterator(members.begin(), members.end(), member);
         it != std::sregex_iterator(); ++it) {
        SCOPED_TRACE((*it)[2].str());
        EXPECT_EQ(codes.count((*it)[2].str()), 1u) << "not a code of the table";
        keys.insert((*it)[1].str());
    }
    EXPECT_GE(keys.size(), 5u);

    static const std::regex use(R"(ERROR_CODES\.([A-Za-z]+))");
    int uses = 0;
    for (auto it = std::sregex_iterator(outside.begin(), outside.end(), use);
         it != std::sregex_iterator(); ++it, ++uses) {
        EXPECT_EQ(keys.count((*it)[1].str()), 1u) << (*it)[1].str();
    }
    EXPECT_GE(uses, static_cast<int>(keys.size()));

    // Outside the object, no string literal is a code: every branch goes through it.
    for (const std::string& literal : string_literals(outside)) {
        EXPECT_EQ(codes.count(literal), 0u) << "a code outside ERROR_CODES: " << literal;
    }
    for (const ErrorText& row : error_table()) {
        EXPECT_EQ(script.find(std::string(row.sentence)), std::string::npos)
            << "the page names the sentence of " << row.name;
    }
}

}  // namespace
}  // namespace tellura
