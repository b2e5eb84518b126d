// The command worker: one thread that runs page calls through the dispatcher one at a time, so
// that a command waiting on the network never freezes the window. Calls run in the order they
// arrived, except that the customer's own actions go ahead of waiting polls, and a status poll
// that is still waiting takes in a newer one instead of queueing it again.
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

    // Queues one call; any thread; never waits. After close() the call is not run and `done` is
    // dropped uncalled (together with everything it owns).
    void submit(std::string command, json::Value args, Completion done);

    // Drops the calls still queued and stops taking new ones; the running command finishes.
    // Any thread; idempotent.
    void close();

private:
    struct Call {
        std::string command;
        json::Value args;
        std::vector<Completion> done;  // every caller that waits for this run's outcome
    };

    void run();

    const Dispatcher& dispatcher_;
    CommandContext& context_;  // worker thread only, once started
    BoundedQueue<Call> queue_{queue_capacity, WhenFull::drop_oldest};
    std::jthread thread_;  // last: starts once everything above exists
};

}  // namespace tellura
