#include "native_stream/stream_runtime.h"

#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <gst/gst.h>

#include "common/bounded_queue.h"
#include "common/log.h"

namespace tellura {
namespace {

// Jobs are few at a time: each caller of run() waits for its own, and the only posted job is
// the publisher's one closing.
constexpr std::size_t job_queue_capacity = 16;

// Runs `f`, logging what it throws with `what` as the context.
template <class F>
void run_reporting(const char* what, F&& f) noexcept {
    try {
        f();
    } catch (const std::exception& e) {
        log::warning(std::string("native stream ") + what + " failed: " + e.what());
    } catch (...) {
        log::warning(std::string("native stream ") + what + " failed");
    }
}

}  // namespace

struct StreamRuntime::Handle::Core {
    // An empty function is the end marker: the job thread runs everything queued before it.
    BoundedQueue<std::function<void()>> jobs{job_queue_capacity};
    bool ending = false;  // guarded by the queue's lock (touched only inside push_with)
    std::jthread job_thread;

    struct Task {
        std::jthread thread;
        std::function<void()> cancel;
    };
    std::vector<Task> tasks;  // touched only by the owner of the StreamRuntime

    // Queues `job` unless the end marker is already queued.
    bool enqueue(std::function<void()> job) {
        bool accepted = false;
        jobs.push_with([&](std::deque<std::function<void()>>& items) {
            if (ending) return;
            items.push_back(std::move(job));
            accepted = true;
        });
        return accepted;
    }

    void job_loop() {
        while (std::optional<std::function<void()>> job = jobs.pop()) {
            if (!*job) return;
            run_reporting("job", *job);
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
    // webrtcbin loads these while it makes the first offer, inside that step's time bound, and
    // the DTLS plugin makes its certificate for the process when its first element is made. Both
    // happen once per process, so doing them here keeps that cost out of the bound.
    static std::once_flag plugins_loaded;
    std::call_once(plugins_loaded, [] {
        for (const char* name :
             {"coreelements", "dtls", "srtp", "nice", "sctp", "rtp", "rtpmanager"}) {
            if (GstPlugin* plugin = gst_plugin_load_by_name(name)) gst_object_unref(plugin);
        }
        if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) {
            gst_object_unref(gst_object_ref_sink(dtls));
        }
    });
    std::unique_ptr<StreamRuntime> runtime(new StreamRuntime());
    try {
        Handle::Core* core = runtime->core_.get();
        core->job_thread = std::jthread([core] { core->job_loop(); });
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
    core_->tasks.clear();
    // The end marker goes behind every job already queued, so each of them still runs.
    core_->jobs.push_with([&](std::deque<std::function<void()>>& items) {
        core_->ending = true;
        items.emplace_back();
    });
    if (core_->job_thread.joinable()) core_->job_thread.join();
    core_->jobs.close();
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
    // Every job queued before the end marker runs, so `done` is always set once accepted.
    const bool accepted = core->enqueue([&job, &done] {
        try {
            job();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    if (!accepted) return false;
    finished.get();  // rethrows what the job threw
    return true;
}

bool StreamRuntime::Handle::post(std::function<void()> job) const {
    std::shared_ptr<Core> core = core_.lock();
    if (!core) return false;
    return core->enqueue(std::move(job));
}

void StreamRuntime::spawn(std::function<void()> body, std::function<void()> cancel) {
    std::jthread thread([body = std::move(body)] { run_reporting("task", body); });
    core_->tasks.push_back({std::move(thread), std::move(cancel)});
}

}  // namespace tellura
