// Clang's thread-safety attributes and a mutex, scoped locks and a condition variable that carry
// them, so that `-Wthread-safety` checks which state each lock guards. Under other compilers the
// attributes are empty and the types are thin wrappers over std::mutex. Also the hand-off marks
// that tell ThreadSanitizer of an ordering that GLib's own locks give.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define TELLURA_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TELLURA_UNDER_TSAN 1
#endif
#endif
#if defined(TELLURA_UNDER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

#if defined(__clang__)
#define TELLURA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TELLURA_THREAD_ANNOTATION(x)
#endif

#define TELLURA_CAPABILITY(name) TELLURA_THREAD_ANNOTATION(capability(name))
#define TELLURA_SCOPED_CAPABILITY TELLURA_THREAD_ANNOTATION(scoped_lockable)
#define TELLURA_GUARDED_BY(mutex) TELLURA_THREAD_ANNOTATION(guarded_by(mutex))
#define TELLURA_PT_GUARDED_BY(mutex) TELLURA_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define TELLURA_ACQUIRED_AFTER(...) TELLURA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TELLURA_REQUIRES(...) TELLURA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TELLURA_EXCLUDES(...) TELLURA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TELLURA_ACQUIRE(...) TELLURA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TELLURA_RELEASE(...) TELLURA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TELLURA_TRY_ACQUIRE(...) TELLURA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TELLURA_NO_THREAD_SAFETY_ANALYSIS TELLURA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tellura {

class UniqueLock;

// A std::mutex that the analysis knows as a capability.
class TELLURA_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() TELLURA_ACQUIRE() { mutex_.lock(); }
    void unlock() TELLURA_RELEASE() { mutex_.unlock(); }
    bool try_lock() TELLURA_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class UniqueLock;
    std::mutex mutex_;
};

// Holds `mutex` for its scope, like std::lock_guard.
class TELLURA_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) TELLURA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() TELLURA_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// Holds `mutex` from construction, may let go of it and take it again, and is what CondVar waits
// with; releases it at the end of its scope when held.
class TELLURA_SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) TELLURA_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~UniqueLock() TELLURA_RELEASE() = default;
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() TELLURA_ACQUIRE() { lock_.lock(); }
    void unlock() TELLURA_RELEASE() { lock_.unlock(); }

private:
    friend class CondVar;
    std::unique_lock<std::mutex> lock_;
};

// A condition variable over Mutex. The waits return with the lock held again; the analysis
// checks a predicate's reads when the predicate is itself marked TELLURA_REQUIRES(the mutex).
class CondVar {
public:
    // Each wakes the plain waits and the stoppable ones (a spare wake-up is one a wait allows).
    void notify_one() noexcept {
        cv_.notify_one();
        any_.notify_one();
    }
    void notify_all() noexcept {
        cv_.notify_all();
        any_.notify_all();
    }

    void wait(UniqueLock& lock) { cv_.wait(lock.lock_); }
    template <typename Predicate>
    void wait(UniqueLock& lock, Predicate ready) {
        cv_.wait(lock.lock_, std::move(ready));
    }
    template <typename Clock, typename Duration>
    std::cv_status wait_until(UniqueLock& lock,
                              const std::chrono::time_point<Clock, Duration>& deadline) {
        return cv_.wait_until(lock.lock_, deadline);
    }
    template <typename Clock, typename Duration, typename Predicate>
    bool wait_until(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                    Predicate ready) {
        return cv_.wait_until(lock.lock_, deadline, std::move(ready));
    }
    template <typename Rep, typename Period, typename Predicate>
    bool wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& timeout,
                  Predicate ready) {
        return cv_.wait_for(lock.lock_, timeout, std::move(ready));
    }
    // Returns when `ready` holds or `stop` is requested; returns `ready`'s last value.
    template <typename Predicate>
    bool wait(UniqueLock& lock, std::stop_token stop, Predicate ready) {
        return any_.wait(lock.lock_, std::move(stop), std::move(ready));
    }
    template <typename Rep, typename Period, typename Predicate>
    bool wait_for(UniqueLock& lock, std::stop_token stop,
                  const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
        return any_.wait_for(lock.lock_, std::move(stop), timeout, std::move(ready));
    }
    template <typename Clock, typename Duration, typename Predicate>
    bool wait_until(UniqueLock& lock, std::stop_token stop,
                    const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
        return any_.wait_until(lock.lock_, std::move(stop), deadline, std::move(ready));
    }

private:
    std::condition_variable cv_;
    std::condition_variable_any any_;  // for the waits that a stop request ends
};

// GLib's locks are futexes in uninstrumented code, so ThreadSanitizer does not see that what a
// thread did before handing `data` to a callback that GLib runs on another thread happened before
// that callback. handed_over(data) before the hand-off and taken_over(data) in the callback, before
// it touches `data`, tell it of that one edge; every other access is still checked. No-ops
// without ThreadSanitizer.
inline void handed_over([[maybe_unused]] const void* data) noexcept {
#if defined(TELLURA_UNDER_TSAN)
    __tsan_release(const_cast<void*>(data));
#endif
}
inline void taken_over([[maybe_unused]] const void* data) noexcept {
#if defined(TELLURA_UNDER_TSAN)
    __tsan_acquire(const_cast<void*>(data));
#endif
}

// The same marks for an object of ours that a C library's callbacks get as their data on the
// library's own threads, and that outlives them: each run sees what was done before hand_over(),
// and the owner sees what every run did from take_back() on, once the library can run none any
// more (its pipeline stopped). Runs are not ordered among themselves by these marks.
class CallbackRuns {
public:
    // Before connecting a callback (or adding a probe) with the object as its data.
    void hand_over() const noexcept { handed_over(&start_); }
    // By the owner, once no run can be under way or start any more.
    void take_back() const noexcept { taken_over(&end_); }

    // One run of a callback, from its start to its end.
    class Run {
    public:
        explicit Run(const CallbackRuns& runs) noexcept : runs_(runs) { taken_over(&runs_.start_); }
        ~Run() { handed_over(&runs_.end_); }
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;

    private:
        const CallbackRuns& runs_;
    };

private:
    // Only their addresses are used: a run takes over from the one and hands back through the
    // other, so that runs on different threads do not seem ordered.
    char start_ = 0;
    char end_ = 0;
};

}  // namespace tellura
