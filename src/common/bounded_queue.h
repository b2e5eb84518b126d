// A queue between threads with a fixed capacity, a policy for a full queue, and a close() that
// wakes every waiter. The one queue type of the program: the command worker, the stream run
// time's jobs and the publisher's frames all use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "common/thread_annotations.h"

namespace tellura {

enum class WhenFull {
    block,        // push waits for room
    drop_oldest,  // push discards the oldest queued item to make room, and never waits
};

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity, WhenFull when_full = WhenFull::block)
        : capacity_(capacity > 0 ? capacity : 1), when_full_(when_full) {}

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Appends `item`, making room as the policy says. Returns false, dropping `item`, once the
    // queue is closed. A dropped oldest item is destroyed outside the lock.
    bool push(T item) {
        return push_with([&item](std::deque<T>& items) { items.push_back(std::move(item)); });
    }

    // Like push(), but `place(std::deque<T>& items)` puts the new item into the queued ones
    // itself, under the lock: at a position of its choice, or merged into an item already
    // queued. It must leave at most one item more than it found. Returns false, calling
    // nothing, once the queue is closed.
    template <class Place>
    bool push_with(Place&& place) {
        std::optional<T> dropped;
        {
            UniqueLock lock(mutex_);
            if (when_full_ == WhenFull::block) {
                not_full_.wait(lock, [&]() TELLURA_REQUIRES(mutex_) {
                    return closed_ || items_.size() < capacity_;
                });
            }
            if (closed_) return false;
            place(items_);
            if (items_.size() > capacity_) {
                dropped.emplace(std::move(items_.front()));
                items_.pop_front();
            }
        }
        not_empty_.notify_one();
        return true;
    }

    // Discards every queued item and queues `item` alone, without waiting for room; a push that
    // waits for room goes on behind it. Returns false, dropping `item`, once the queue is closed.
    // The discarded items are destroyed outside the lock, on the calling thread.
    bool replace_all(T item) {
        std::deque<T> discarded;
        {
            MutexLock lock(mutex_);
            if (closed_) return false;
            discarded.swap(items_);
            items_.push_back(std::move(item));
        }
        not_empty_.notify_one();
        not_full_.notify_all();
        return true;
    }

    // Waits for an item. Returns nothing once the queue is closed; items still queued then are
    // discarded.
    std::optional<T> pop() {
        UniqueLock lock(mutex_);
        not_empty_.wait(lock,
                        [&]() TELLURA_REQUIRES(mutex_) { return closed_ || !items_.empty(); });
        if (closed_) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        lock.unlock();
        not_full_.notify_one();
        return item;
    }

    // Ends the queue for both sides; later pushes are dropped and waiting pops return nothing.
    // The queued items are destroyed outside the lock, on the calling thread. Idempotent.
    void close() {
        std::deque<T> discarded;
        {
            MutexLock lock(mutex_);
            closed_ = true;
            discarded.swap(items_);
        }
        not_full_.notify_all();
        not_empty_.notify_all();
        closed_wait_.notify_all();
    }

    // Waits until `deadline` or until the queue is closed, whichever comes first; true once
    // closed. Items pushed meanwhile do not end the wait.
    template <class Clock, class Duration>
    bool wait_closed_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        UniqueLock lock(mutex_);
        return closed_wait_.wait_until(lock, deadline,
                                       [&]() TELLURA_REQUIRES(mutex_) { return closed_; });
    }

    std::size_t size() const {
        MutexLock lock(mutex_);
        return items_.size();
    }

private:
    const std::size_t capacity_;
    const WhenFull when_full_;
    mutable Mutex mutex_;
    CondVar not_full_;
    CondVar not_empty_;
    CondVar closed_wait_;  // wait_closed_until's, woken only by close()
    std::deque<T> items_ TELLURA_GUARDED_BY(mutex_);
    bool closed_ TELLURA_GUARDED_BY(mutex_) = false;
};

}  // namespace tellura
