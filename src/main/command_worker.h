// The command worker: one thread that runs page calls through the dispatcher one at a time, in
// the order they arrived, so that a command waiting on the network never freezes the window.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "main/dispatcher.h"
#include "json/strict_json.h"

namespace tellura {

class CommandWorker {
public:
    // Called on the worker thread with the command's outcome.
    using Completion = std::function<void(CommandResult)>;

    // Starts the thread. `dispatcher` and `context` must outlive the worker.
    CommandWorker(const Dispatcher &dispatcher, CommandContext &context);
    CommandWorker(const CommandWorker &) = delete;
    CommandWorker &operator=(const CommandWorker &) = delete;
    // Closes the queue and joins the thread (waits for the command that is running).
    ~CommandWorker();

    // Queues one call; any thread. After close() the call is not run and `done` is dropped
    // uncalled (together with everything it owns).
    void submit(std::string command, json::Value args, Completion done);

    // Drops the calls still queued and stops taking new ones; the running command finishes.
    // Any thread; idempotent.
    void close();

private:
    struct Call {
        std::string command;
        json::Value args;
        Completion done;
    };

    void run();

    const Dispatcher &dispatcher_;
    CommandContext &context_; // worker thread only, once started
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Call> queue_; // guarded by mutex_
    bool closed_ = false;    // guarded by mutex_
    std::thread thread_;     // last: starts once everything above exists
};

} // namespace tellura
