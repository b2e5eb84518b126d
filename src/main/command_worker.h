// The command worker: one thread that runs page calls through the dispatcher one at a time, so
// that a command waiting on the network never freezes the window. Calls run in the order they
// arrived, except that the customer's own actions go ahead of waiting polls, and a status poll
// that is still waiting takes in a newer one instead of queueing it again. What a command must do
// at once (Command::at_once: the customer's stop) runs on a second thread as the call arrives,
// without waiting for the command in flight.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "main/dispatcher.h"
#include "json/strict_json.h"

namespace tellura {

class CommandWorker {
public:
    // Called on the worker thread with the command's outcome.
    using Completion = std::function<void(CommandResult)>;

    // At most this many calls wait; past it the oldest waiting call is dropped (its completion
    // destroyed uncalled), so that the window's thread never waits for the worker.
    static constexpr std::size_t queue_capacity = 64;

    // Starts the thread. `dispatcher` and `context` must outlive the worker.
    CommandWorker(const Dispatcher& dispatcher, CommandContext& context);
    CommandWorker(const CommandWorker&) = delete;
    CommandWorker& operator=(const CommandWorker&) = delete;
    // Closes the queue and joins the thread (waits for the command that is running).
    ~CommandWorker();

    // Queues one call and, when the command has an at_once part, hands that to the second
    // thread at once; any thread; never waits. After close() the call is not run and `done` is
    // dropped uncalled (together with everything it owns).
    void submit(std::string command, json::Value args, Completion done);

    // Drops the calls still queued and stops taking new ones; the running command (and at_once
    // part) finishes. Any thread; idempotent.
    void close();

private:
    struct Call {
        std::string command;
        json::Value args;
        std::vector<Completion> done;  // every caller that waits for this run's outcome
    };

    struct Urgent {
        std::string command;
        json::Value args;
    };

    void run();
    void run_urgent();

    const Dispatcher& dispatcher_;
    CommandContext& context_;  // both threads; its state is behind locks, the rest is constant
    BoundedQueue<Call> queue_{queue_capacity, WhenFull::drop_oldest};
    // The at_once parts waiting: few, and each one idempotent, so the oldest may go.
    BoundedQueue<Urgent> urgent_{8, WhenFull::drop_oldest};
    std::jthread thread_;         // after everything above: starts once it exists
    std::jthread urgent_thread_;  // last
};

}  // namespace tellura
