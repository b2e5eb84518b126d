#include "main/command_worker.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "common/log.h"

namespace tellura {
namespace {

// How a call is placed among the waiting ones.
enum class CallKind {
    ordinary,         // behind everything queued
    poll,             // the page's periodic questions: they may wait for the customer's actions
    customer_action,  // the customer's own click: ahead of every waiting poll
};

CallKind kind_of(std::string_view command) {
    if (command == "answer_consent" || command == "stop_native_stream" ||
        command == "pause_control" || command == "resume_control") {
        return CallKind::customer_action;
    }
    if (command == "session_status" || command == "native_session_answer" ||
        command == "control_status") {
        return CallKind::poll;
    }
    return CallKind::ordinary;
}

// A waiting status poll answers a newer one too: the newer caller would learn nothing more.
bool coalesces(std::string_view command) { return command == "session_status"; }

}  // namespace

CommandWorker::CommandWorker(const Dispatcher& dispatcher, CommandContext& context)
    : dispatcher_(dispatcher), context_(context), thread_([this] { run(); }),
      urgent_thread_([this] { run_urgent(); }) {}

CommandWorker::~CommandWorker() {
    close();
    urgent_thread_.join();
    thread_.join();
}

void CommandWorker::submit(std::string command, json::Value args, Completion done) {
    // Not behind the command in flight, which may be waiting on the network for seconds.
    if (dispatcher_.has_at_once(command)) urgent_.push({command, args});
    const CallKind kind = kind_of(command);
    queue_.push_with([&](std::deque<Call>& waiting) {
        if (coalesces(command)) {
            auto same = std::find_if(waiting.begin(), waiting.end(),
                                     [&](const Call& c) { return c.command == command; });
            if (same != waiting.end()) {
                same->done.push_back(std::move(done));
                return;
            }
        }
        auto at = waiting.end();
        if (kind == CallKind::customer_action) {
            at = std::find_if(waiting.begin(), waiting.end(),
                              [](const Call& c) { return kind_of(c.command) == CallKind::poll; });
        }
        Call call{std::move(command), std::move(args), {}};
        call.done.push_back(std::move(done));
        waiting.insert(at, std::move(call));
    });
    // A closed queue has dropped the call and its completion.
}

void CommandWorker::close() {
    urgent_.close();
    queue_.close();
}

void CommandWorker::run_urgent() {
    while (std::optional<Urgent> urgent = urgent_.pop()) {
        dispatcher_.run_at_once(urgent->command, urgent->args, context_);
    }
}

void CommandWorker::run() {
    while (std::optional<Call> call = queue_.pop()) {
        CommandResult result = dispatcher_.dispatch(call->command, call->args, context_);
        // The dispatcher turns a command's exceptions into a failure; this catch is for the
        // completions, so that nothing escapes the thread.
        for (std::size_t i = 0; i < call->done.size(); ++i) {
            try {
                // The last caller takes the result itself; the others get copies.
                if (i + 1 == call->done.size()) {
                    call->done[i](std::move(result));
                } else {
                    call->done[i](result);
                }
            } catch (const std::exception& e) {
                log::warning("delivering the result of " + call->command + " failed: " + e.what());
            } catch (...) {
                log::warning("delivering the result of " + call->command + " failed");
            }
        }
    }
}

}  // namespace tellura
