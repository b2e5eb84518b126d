/*
 * Runs real commands through a CommandWorker on top of a Dispatcher and checks order, merging,
 * closing and the delivery of results. The usual pattern is to submit "hold", wait for started so
 * that the worker is known to be busy, queue further calls behind it, then set release and collect
 * the results through promises. The commands write their names or tags to order, which the tests
 * compare once the results are in. A test that submits "hold" must set release before the worker
 * is destroyed, because destruction joins the running command.
 */
#include "main/command_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "support/log_capture.h"

namespace tellura {
namespace {

// Commands that record when they run, and can be held until the test lets them go.
class CommandWorkerTest : public ::testing::Test {
protected:
    // The commands capture this and use members declared after dispatcher. That works because
    // building the table runs none of them; they run once a test has submitted a call, when the
    // fixture is complete.
    CommandWorkerTest()
        : dispatcher({
              {"record",
               [this](const Arguments& a, CommandContext&) -> CommandResult {
                   auto tag = a.string("tag");
                   if (!tag) return fail(std::move(tag).error());
                   enter();
                   {
                       std::lock_guard lock(mutex);
                       order.push_back(*tag);
                   }
                   leave();
                   return nlohmann::json(*tag);
               }},
              {"hold",
               [this](const Arguments&, CommandContext&) -> CommandResult {
                   // Both promises can be used once, so a test may submit "hold" a single time; a
                   // second run would throw from set_value() or get_future().
                   enter();
                   // A plain field without a lock: it is written before started is set, and tests
                   // read it after waiting on started, which orders the two accesses.
                   held_thread = std::this_thread::get_id();
                   started.set_value();
                   release.get_future().wait();
                   leave();
                   return nlohmann::json("released");
               }},
              {"refuse",
               [](const Arguments&, CommandContext&) -> CommandResult {
                   return fail(error(ErrorCode::request_unavailable));
               }},
              {"stop",
               [this](const Arguments&, CommandContext&) -> CommandResult {
                   // The ordinary part of "stop", which takes its turn in the queue. The second
                   // function below is the part run as the call arrives.
                   std::lock_guard lock(mutex);
                   order.push_back("stop");
                   return nlohmann::json(nullptr);
               },
               [this](const Arguments&, CommandContext&) {
                   {
                       std::lock_guard lock(mutex);
                       order.push_back("stop at once");
                   }
                   // Hands the test the thread this part ran on. The promise allows one "stop" per
                   // test.
                   stopped_at_once.set_value(std::this_thread::get_id());
               }},
              named_recorder("session_status"),
              named_recorder("native_session_answer"),
              named_recorder("answer_consent"),
              named_recorder("stop_native_stream"),
          }) {}

    // A command that records its own name and answers with how often it ran.
    Command named_recorder(std::string name) {
        // The count is taken after the push under the same lock, so the first run answers 1 and
        // the second 2. Tests use this to tell one run from several.
        return {name, [this, name](const Arguments&, CommandContext&) -> CommandResult {
                    std::lock_guard lock(mutex);
                    order.push_back(name);
                    return nlohmann::json(std::count(order.begin(), order.end(), name));
                }};
    }

    void enter() {
        const int now = ++running;
        // Raises most_running to now without a lock. With now 2 and seen 1 the exchange stores 2;
        // if another thread got there first, the failed exchange reloads seen and the loop ends
        // once seen is at least now.
        int seen = most_running.load();
        while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --running; }

    static json::Value args(std::string_view text) {
        auto v = json::parse(text);
        // Throwing makes a mistyped literal fail the test instead of submitting some other value.
        if (!v) throw std::runtime_error(v.error());
        return std::move(v.value());
    }

    AppState state;
    Settings settings;
    const std::unique_ptr<platform::Desktop> desktop = platform::make_desktop();
    // Built from the three members above, so it must stay declared after them.
    CommandContext context{state, settings, *desktop};
    Dispatcher dispatcher;

    std::mutex mutex;
    std::vector<std::string> order;  // guarded by mutex
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    std::promise<void> started;
    std::promise<void> release;
    std::thread::id held_thread;
    std::promise<std::thread::id> stopped_at_once;
};

TEST_F(CommandWorkerTest, RunsCallsOneAtATimeInArrivalOrderOffTheCallingThread) {
    std::vector<std::future<CommandResult>> results;
    CommandWorker worker(dispatcher, context);
    auto submit = [&](std::string command, std::string_view arguments) {
        // A promise can't be copied, so the completion holds it through a shared_ptr, which also
        // keeps it alive after this lambda has returned.
        auto done = std::make_shared<std::promise<CommandResult>>();
        results.push_back(done->get_future());
        worker.submit(std::move(command), args(arguments),
                      [done](CommandResult r) { done->set_value(std::move(r)); });
    };

    submit("hold", "null");
    // submit() returned although the command blocks: it runs elsewhere.
    started.get_future().wait();
    EXPECT_NE(held_thread, std::this_thread::get_id());
    // All twenty calls arrive while "hold" blocks the worker, so they have to queue up and their
    // order can be compared afterwards.
    for (int i = 0; i < 20; ++i) submit("record", R"({"tag":")" + std::to_string(i) + R"("})");
    EXPECT_EQ(running.load(), 1) << "a later call started while the first was still running";
    release.set_value();

    // Getting every result first means all the commands have finished, so order can be read below
    // without taking the mutex.
    for (auto& r : results) {
        const CommandResult result = r.get();
        ASSERT_TRUE(result.ok()) << result.error();
    }
    EXPECT_EQ(most_running.load(), 1);
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(order, expected);
}

TEST_F(CommandWorkerTest, DeliversFailuresAsTheyCameFromTheDispatcher) {
    struct Case {
        std::string command;
        std::string arguments;
        CommandError error;
    };
    // A missing key and a value of the wrong type share the code invalid_argument and differ in
    // the message. The worker must pass on both code and message unchanged.
    const Case cases[] = {
        {"refuse",
         "null",
         {ErrorCode::request_unavailable, "The support request is no longer available."}},
        {"nonsense", "{}", {ErrorCode::unknown_command, "command nonsense not found"}},
        {"record",
         "{}",
         {ErrorCode::invalid_argument,
          "invalid args `tag` for command `record`: command record missing required key tag"}},
        {"record",
         R"({"tag":1})",
         {ErrorCode::invalid_argument,
          "invalid args `tag` for command `record`: invalid type: an integer, expected a string"}},
    };
    CommandWorker worker(dispatcher, context);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.arguments);
        std::promise<CommandResult> done;
        worker.submit(c.command, args(c.arguments),
                      [&done](CommandResult r) { done.set_value(std::move(r)); });
        // Waiting inside the loop is required: the completion refers to done, which goes away at
        // the end of this pass.
        const CommandResult result = done.get_future().get();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
    }
    // The two "record" cases fail while reading the tag, before anything is pushed.
    EXPECT_TRUE(order.empty());
}

TEST_F(CommandWorkerTest, CloseDropsQueuedCallsButFinishesTheRunningOne) {
    // Held by pointer so that the test can choose the moment of destruction below.
    auto worker = std::make_unique<CommandWorker>(dispatcher, context);
    std::promise<CommandResult> held;
    worker->submit("hold", json::Value(),
                   [&held](CommandResult r) { held.set_value(std::move(r)); });
    started.get_future().wait();

    // A queued call's completion owns this token; dropping the call must release it uncalled.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::atomic<bool> queued_called{false};
    worker->submit(
        "record", args(R"({"tag":"queued"})"),
        [&queued_called, token = std::move(token)](CommandResult) { queued_called = true; });
    // Returns while "hold" is still blocked. If close() waited for the running command, the test
    // would hang here, since release is set further down.
    worker->close();
    EXPECT_TRUE(watch.expired());
    // A call submitted after closing is dropped as well; its completion would set the same flag.
    worker->submit("record", args(R"({"tag":"late"})"),
                   [&queued_called](CommandResult) { queued_called = true; });

    // Must come before the reset, whose join would otherwise wait forever for the held command.
    release.set_value();
    worker.reset();  // joins: the held command has finished by now
    const CommandResult result = held.get_future().get();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), "released");
    EXPECT_FALSE(queued_called.load());
    EXPECT_TRUE(order.empty());
}

TEST_F(CommandWorkerTest, CustomerActionsGoAheadOfWaitingPollsAndWaitingStatusPollsMerge) {
    CommandWorker worker(dispatcher, context);
    std::vector<std::future<CommandResult>> results;
    auto submit = [&](std::string command, std::string_view arguments = "null") {
        auto done = std::make_shared<std::promise<CommandResult>>();
        results.push_back(done->get_future());
        worker.submit(std::move(command), args(arguments),
                      [done](CommandResult r) { done->set_value(std::move(r)); });
    };
    // A slow exchange is running while the page keeps polling and the customer clicks.
    submit("hold");
    started.get_future().wait();
    submit("session_status");
    submit("session_status");
    submit("native_session_answer");
    submit("record", R"({"tag":"ordinary"})");
    submit("session_status");
    submit("answer_consent");
    submit("stop_native_stream");
    release.set_value();
    // Eight calls were submitted and eight futures become ready, although the three status polls
    // share one run.
    for (auto& r : results) ASSERT_TRUE(r.get().ok());

    // The two customer actions pass everything that was waiting and keep their own order. The
    // three status polls become one entry at the place of the first, ahead of the answer poll and
    // the ordinary call. "hold" records nothing, so five entries remain.
    EXPECT_EQ(order,
              (std::vector<std::string>{"answer_consent", "stop_native_stream", "session_status",
                                        "native_session_answer", "ordinary"}));
}

// A command's at_once part (the customer's stop) runs as the call arrives, while the command in
// flight (an HTTPS exchange that may take seconds) still holds the worker; the call itself runs
// in order afterwards.
TEST_F(CommandWorkerTest, AtOncePartsDoNotWaitForTheCommandInFlight) {
    CommandWorker worker(dispatcher, context);
    std::promise<CommandResult> held;
    worker.submit("hold", json::Value(),
                  [&held](CommandResult r) { held.set_value(std::move(r)); });
    started.get_future().wait();
    std::promise<CommandResult> stopped;
    worker.submit("stop", json::Value(),
                  [&stopped](CommandResult r) { stopped.set_value(std::move(r)); });

    // Bounded only so that a stop queued behind the held command fails instead of hanging.
    auto at_once = stopped_at_once.get_future();
    ASSERT_EQ(at_once.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the stop waited for the command in flight";
    // The worker's thread is still blocked inside "hold", so the early part must have run on
    // another one.
    EXPECT_NE(at_once.get(), held_thread);
    EXPECT_EQ(running.load(), 1) << "the held command is still running";
    // Released after the checks above, so the early part can't have profited from a free worker.
    release.set_value();
    ASSERT_TRUE(held.get_future().get().ok());
    ASSERT_TRUE(stopped.get_future().get().ok());
    EXPECT_EQ(order, (std::vector<std::string>{"stop at once", "stop"}));
}

TEST_F(CommandWorkerTest, EveryMergedStatusPollGetsTheOutcomeOfTheOneRun) {
    CommandWorker worker(dispatcher, context);
    std::promise<CommandResult> held;
    worker.submit("hold", json::Value(),
                  [&held](CommandResult r) { held.set_value(std::move(r)); });
    started.get_future().wait();
    std::vector<std::future<CommandResult>> polls;
    for (int i = 0; i < 3; ++i) {
        auto done = std::make_shared<std::promise<CommandResult>>();
        polls.push_back(done->get_future());
        worker.submit("session_status", json::Value(),
                      [done](CommandResult r) { done->set_value(std::move(r)); });
    }
    release.set_value();
    // Three separate runs would have answered 1, 2 and 3, so equal answers show that the polls
    // were merged.
    for (auto& poll : polls) {
        const CommandResult result = poll.get();
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.value(), 1);  // the first run's outcome, for each of the three
    }
}

TEST_F(CommandWorkerTest, ACompletionThatThrowsDoesNotStopTheWorker) {
    // Declared before the worker, so it captures from the start and outlives the worker's thread.
    testing::LogCapture log;
    CommandWorker worker(dispatcher, context);
    worker.submit("record", args(R"({"tag":"a"})"),
                  [](CommandResult) { throw std::runtime_error("page gone"); });
    std::promise<CommandResult> done;
    worker.submit("record", args(R"({"tag":"b"})"),
                  [&done](CommandResult r) { done.set_value(std::move(r)); });
    // Waiting for the second call shows that the worker went on, and since calls run in order, the
    // first delivery has failed and been logged by now.
    const CommandResult result = done.get_future().get();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), "b");
    const auto lost = log.find("delivering the result of record failed: page gone");
    ASSERT_TRUE(lost.has_value()) << log.everything();
    EXPECT_EQ(lost->level, log::Level::warning);
}

}  // namespace
}  // namespace tellura
