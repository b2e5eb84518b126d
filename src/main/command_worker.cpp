#include "main/command_worker.h"

#include <exception>
#include <utility>

#include "common/log.h"

namespace tellura {

CommandWorker::CommandWorker(const Dispatcher &dispatcher, CommandContext &context)
    : dispatcher_(dispatcher), context_(context), thread_([this] { run(); }) {}

CommandWorker::~CommandWorker() {
    close();
    thread_.join();
}

void CommandWorker::submit(std::string command, json::Value args, Completion done) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        queue_.push_back({std::move(command), std::move(args), std::move(done)});
    }
    wake_.notify_one();
}

void CommandWorker::close() {
    std::deque<Call> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
    // `dropped` is destroyed here, outside the lock: a completion's destructor may do anything.
}

void CommandWorker::run() {
    for (;;) {
        Call call;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
            if (closed_) return;
            call = std::move(queue_.front());
            queue_.pop_front();
        }
        // The dispatcher turns a command's exceptions into a failure; this catch is for the
        // completion, so that nothing escapes the thread.
        try {
            call.done(dispatcher_.dispatch(call.command, call.args, context_));
        } catch (const std::exception &e) {
            log::warning("delivering the result of ", call.command, " failed: ", e.what());
        } catch (...) {
            log::warning("delivering the result of ", call.command, " failed");
        }
    }
}

} // namespace tellura
