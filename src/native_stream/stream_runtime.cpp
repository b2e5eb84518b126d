#include "native_stream/stream_runtime.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <gst/gst.h>

namespace tellura {

struct StreamRuntime::Handle::Core {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;  // guarded by mutex
    bool ending = false;                     // guarded by mutex
    std::thread job_thread;

    struct Task {
        std::thread thread;
        std::function<void()> cancel;
    };
    std::vector<Task> tasks;  // touched only by the owner of the StreamRuntime

    void job_loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return ending || !jobs.empty(); });
                if (jobs.empty()) return;  // ending, and nothing left to run
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }
};

StreamRuntime::StreamRuntime() : core_(std::make_shared<Handle::Core>()) {}

Result<std::unique_ptr<StreamRuntime>, std::string> StreamRuntime::create() {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        std::string text = "native WebRTC runtime: ";
        text += error ? error->message : "the media framework could not be initialised";
        g_clear_error(&error);
        return fail(std::move(text));
    }
    std::unique_ptr<StreamRuntime> runtime(new StreamRuntime());
    try {
        Handle::Core* core = runtime->core_.get();
        core->job_thread = std::thread([core] { core->job_loop(); });
    } catch (const std::system_error& e) {
        return fail(std::string("native WebRTC runtime: ") + e.code().message());
    }
    return runtime;
}

StreamRuntime::~StreamRuntime() {
    // Tasks first, newest first: they may still submit jobs while they wind down.
    for (auto it = core_->tasks.rbegin(); it != core_->tasks.rend(); ++it) {
        it->cancel();
        it->thread.join();
    }
    {
        std::lock_guard lock(core_->mutex);
        core_->ending = true;
    }
    core_->wake.notify_all();
    if (core_->job_thread.joinable()) core_->job_thread.join();
}

StreamRuntime::Handle StreamRuntime::handle() const {
    Handle h;
    h.core_ = core_;
    return h;
}

bool StreamRuntime::Handle::run(const std::function<void()>& job) const {
    std::shared_ptr<Core> core = core_.lock();
    if (!core) return false;
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    {
        std::lock_guard lock(core->mutex);
        if (core->ending) return false;
        core->jobs.push_back([&job, &done] {
            try {
                job();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
    }
    core->wake.notify_one();
    finished.get();  // rethrows what the job threw
    return true;
}

void StreamRuntime::spawn(std::function<void()> body, std::function<void()> cancel) {
    std::thread t(std::move(body));
    core_->tasks.push_back({std::move(t), std::move(cancel)});
}

}  // namespace tellura
