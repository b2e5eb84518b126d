// The run time of one native stream: a job thread on which the publisher's set-up, answer and
// closing run, plus the publisher's long-running tasks, each on a thread of its own. Destroying
// the run time cancels every task, runs the jobs already queued and joins every thread it
// started.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace tellura {

class StreamRuntime {
public:
    // Initialises the media framework and starts the job thread. The error is
    // "native WebRTC runtime: " followed by the system's error text.
    static Result<std::unique_ptr<StreamRuntime>, std::string> create();

    StreamRuntime(const StreamRuntime&) = delete;
    StreamRuntime& operator=(const StreamRuntime&) = delete;
    ~StreamRuntime();

    // A reference that does not keep the run time alive.
    class Handle {
    public:
        // Runs `job` on the job thread and waits for it, rethrowing what it threw; false (job
        // not run) once the run time has ended. Must not be called on a thread of this run time.
        bool run(const std::function<void()>& job) const;

        // Queues `job` for the job thread and returns at once; false (job dropped) once the run
        // time has ended. What the job throws is logged. Any thread.
        bool post(std::function<void()> job) const;

    private:
        friend class StreamRuntime;
        struct Core;
        std::weak_ptr<Core> core_;
    };

    Handle handle() const;

    // Starts `body` on a new thread of this run time. `cancel` must make `body` return soon; it
    // is called when the run time is destroyed, before that thread is joined. What `body`
    // throws is logged and ends that task only.
    // Throws std::system_error when the thread cannot be created.
    void spawn(std::function<void()> body, std::function<void()> cancel);

private:
    StreamRuntime();
    std::shared_ptr<Handle::Core> core_;
};

}  // namespace tellura
