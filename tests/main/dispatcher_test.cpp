/*
 * Calls Dispatcher::dispatch() directly on the test's own thread, with no worker between, and
 * checks how names and arguments are matched and how failures come back. The fixture's commands
 * read arguments, store a session, throw while holding a state slot, or return an ordinary error.
 * All calls in a test share one AppState, so a slot broken by one command is still broken for the
 * next. That is what separates a thrown exception from a returned error here: the first disables
 * the slot, the second leaves it usable.
 */
#include "main/dispatcher.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "main/errors.h"
#include "platform/desktop.h"
#include "support/log_capture.h"

namespace tellura {
namespace {

json::Value parse_or_die(std::string_view text) {
    auto v = json::parse(text);
    // A malformed literal is a mistake in the test itself, so it throws instead of reaching the
    // dispatcher and looking like a rejected argument.
    if (!v) throw std::runtime_error(v.error());
    return std::move(v.value());
}

// A dispatcher with commands that record what they were given.
class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest()
        : dispatcher({
              {"echo_name",
               [this](const Arguments& a, CommandContext&) -> CommandResult {
                   auto name = a.string("name");
                   if (!name) return fail(std::move(name).error());
                   // Counted after the argument has been read, so runs staying 0 proves that a bad
                   // argument stopped the command early.
                   ++runs;
                   return nlohmann::json(*name);
               }},
              {"echo_allow",
               [this](const Arguments& a, CommandContext&) -> CommandResult {
                   auto allow = a.boolean("allow");
                   if (!allow) return fail(std::move(allow).error());
                   ++runs;
                   return nlohmann::json(*allow);
               }},
              {"store_session",
               [](const Arguments&, CommandContext& c) -> CommandResult {
                   // with() runs the function on the slot's content and reports broken if an
                   // earlier function threw inside it. The command has to turn that into an error
                   // itself.
                   if (c.state.session.with([](auto& s) {
                           s = Session{"https://a", "C", "K"};
                       }) == SlotAccess::broken) {
                       return fail(error(ErrorCode::application_state_unavailable));
                   }
                   return nlohmann::json(nullptr);
               }},
              {"fault_in_session",
               [](const Arguments&, CommandContext& c) -> CommandResult {
                   (void)c.state.session.with(
                       [](auto&) { throw std::logic_error("invariant broken"); });
                   // Not reached: the exception passes through with() and dispatch() turns it into
                   // an error result.
                   return nlohmann::json(nullptr);
               }},
              {"fail_politely",
               [](const Arguments&, CommandContext& c) -> CommandResult {
                   (void)c.state.session.with([](auto&) {});
                   // The slot was entered and left normally before this failure, which is what the
                   // last test relies on.
                   return fail(CommandError{ErrorCode::unexpected_error, "Could not do it."});
               }},
          }) {}

    CommandResult call(std::string_view name, std::string_view args) {
        return dispatcher.dispatch(name, parse_or_die(args), context);
    }

    AppState state;
    Settings settings{"https://default.example", ""};
    const std::unique_ptr<platform::Desktop> desktop = platform::make_desktop();
    // Refers to the members above, so changes made by a command show up in state, which a test can
    // inspect directly.
    CommandContext context{state, settings, *desktop};
    int runs = 0;
    Dispatcher dispatcher;
};

TEST_F(DispatcherTest, BindsNamedArguments) {
    auto r = call("echo_name", R"({"name":"  Ada ","other":1})");
    ASSERT_TRUE(r.ok());
    // The spaces around the name are kept, and the extra member "other" does no harm.
    EXPECT_EQ(*r, "  Ada ");
    auto b = call("echo_allow", R"({"allow":false})");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b, false);
    EXPECT_EQ(runs, 2);
}

TEST_F(DispatcherTest, BadArgumentsAreRejectedWithoutRunning) {
    struct Case {
        const char* command;
        const char* args;
        // For the invalid_args cases this is the command's name, as no single argument is at fault
        // there.
        const char* names;  // the error must name the argument
        ErrorCode code = ErrorCode::invalid_argument;
    };
    // Nothing is converted or guessed: 1 and "true" are not booleans, "Name" is not "name", and a
    // repeated name is refused instead of one being picked. Null counts as having no arguments, so
    // the error names the missing key, while an array or a bare string is refused as a whole with
    // invalid_args.
    const Case cases[] = {
        {"echo_name", "{}", "`name`"},
        {"echo_name", "null", "`name`"},
        {"echo_name", R"({"name":7})", "`name`"},
        {"echo_name", R"({"name":null})", "`name`"},
        {"echo_name", R"({"Name":"x"})", "`name`"},
        {"echo_name", R"({"name":"a","name":"b"})", "`name`"},
        {"echo_allow", R"({"allow":"true"})", "`allow`"},
        {"echo_allow", R"({"allow":1})", "`allow`"},
        {"echo_allow", "{}", "`allow`"},
        {"echo_allow", "[true]", "echo_allow", ErrorCode::invalid_args},
        {"echo_allow", R"("allow")", "echo_allow", ErrorCode::invalid_args},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto r = call(c.command, c.args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, c.code) << r.error();
        EXPECT_NE(r.error().message.find(c.names), std::string::npos) << r.error();
        EXPECT_NE(r.error().message.find(c.command), std::string::npos) << r.error();
    }
    EXPECT_EQ(runs, 0);
}

TEST_F(DispatcherTest, UnknownCommandIsNotFound) {
    // Names must match exactly, including case. The empty name is looked up like the others, which
    // leaves two spaces in its message.
    for (const char* name : {"start_sessions", "", "ECHO_NAME"}) {
        auto r = call(name, R"({"name":"x"})");
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message.find("not found"), std::string::npos);
        EXPECT_EQ(r.error(), (CommandError{ErrorCode::unknown_command,
                                           "command " + std::string(name) + " not found"}));
    }
    EXPECT_EQ(runs, 0);
}

TEST_F(DispatcherTest, FaultUnderALockBreaksItForGood) {
    // Shows that the slot works beforehand, so the later refusals can be put down to the fault.
    ASSERT_TRUE(call("store_session", "{}").ok());

    testing::LogCapture log;
    auto fault = call("fault_in_session", "{}");
    ASSERT_FALSE(fault.ok());
    // The exception's text must stay out of the error, which names just the command.
    EXPECT_EQ(fault.error().message.find("invariant broken"), std::string::npos);
    EXPECT_EQ(
        fault.error(),
        (CommandError{ErrorCode::unexpected_error,
                      "Tellura Assist hit an unexpected error while running fault_in_session."}));
    // The developer gets the cause the page does not.
    const auto cause = log.find("command fault_in_session threw: invariant broken");
    ASSERT_TRUE(cause.has_value()) << log.everything();
    EXPECT_EQ(cause->level, log::Level::warning);

    // Tried twice to show that a refused access doesn't repair the slot.
    for (int i = 0; i < 2; ++i) {
        auto after = call("store_session", "{}");
        ASSERT_FALSE(after.ok());
        EXPECT_EQ(after.error(), (CommandError{ErrorCode::application_state_unavailable,
                                               "Application state is unavailable."}));
    }
    // The other slot is unaffected.
    EXPECT_EQ(state.native_stream.with([](auto&) {}), SlotAccess::done);
}

TEST_F(DispatcherTest, OrdinaryFailureKeepsTheLockUsable) {
    auto r = call("fail_politely", "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Could not do it.");
    // An error returned as a value doesn't break the slot; an exception thrown inside with() does.
    EXPECT_TRUE(call("store_session", "{}").ok());
}

}  // namespace
}  // namespace tellura
