// BoundedQueue across threads: every item delivered once and in order per producer, the
// capacity holds, and close() releases blocked producers and consumers. Also run under
// ThreadSanitizer (label "threads").
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"

namespace tellura {
namespace {

struct Item {
    int producer = 0;
    int sequence = 0;
};

TEST(BoundedQueue, ManyProducersAndConsumersDeliverEveryItemOnceInOrder) {
    constexpr int producers = 4;
    constexpr int consumers = 3;
    constexpr int items_each = 5000;
    BoundedQueue<std::optional<Item>> queue(8);

    std::vector<std::vector<Item>> received(consumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&queue, &mine = received[c]] {
            while (auto item = queue.pop()) {
                if (!item->has_value()) return;  // end marker
                mine.push_back(**item);
            }
        });
    }
    std::vector<std::thread> senders;
    for (int p = 0; p < producers; ++p) {
        senders.emplace_back([&queue, p] {
            for (int i = 0; i < items_each; ++i) ASSERT_TRUE(queue.push(Item{p, i}));
        });
    }
    for (auto& t : senders) t.join();
    for (int c = 0; c < consumers; ++c) ASSERT_TRUE(queue.push(std::nullopt));
    for (auto& t : threads) t.join();

    std::vector<std::vector<int>> seen(producers);
    for (const auto& mine : received) {
        std::vector<int> last(producers, -1);
        for (const Item& item : mine) {
            // One consumer sees each producer's items in the order they were pushed.
            EXPECT_GT(item.sequence, last[item.producer]);
            last[item.producer] = item.sequence;
            seen[item.producer].push_back(item.sequence);
        }
    }
    for (int p = 0; p < producers; ++p) {
        std::sort(seen[p].begin(), seen[p].end());
        ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(items_each)) << "producer " << p;
        for (int i = 0; i < items_each; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
}

TEST(BoundedQueue, PushBeyondCapacityWaitsAndCloseReleasesIt) {
    BoundedQueue<int> queue(3);
    std::latch filled(1);
    std::vector<bool> accepted;
    std::thread producer([&] {
        for (int i = 0; i < 3; ++i) accepted.push_back(queue.push(i));
        filled.count_down();
        // The queue is full and nobody pops: this push can only end through close().
        accepted.push_back(queue.push(3));
    });
    filled.wait();
    EXPECT_EQ(queue.size(), 3u);
    queue.close();
    producer.join();
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(queue.size(), 0u);
}

TEST(BoundedQueue, CloseReleasesWaitingConsumersAndEndsTheQueue) {
    BoundedQueue<int> queue(2);
    std::vector<std::optional<int>> results(2);
    std::vector<std::thread> consumers;
    for (auto& result : results) {
        consumers.emplace_back([&queue, &result] { result = queue.pop(); });
    }
    queue.close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(results[0], std::nullopt);
    EXPECT_EQ(results[1], std::nullopt);
    EXPECT_FALSE(queue.push(7));
    EXPECT_EQ(queue.pop(), std::nullopt);
}

TEST(BoundedQueue, WaitClosedUntilEndsAtTheDeadlineOrAtOnceOnClose) {
    BoundedQueue<int> queue(2);
    // A deadline already passed: not closed, and pushes do not count.
    ASSERT_TRUE(queue.push(1));
    EXPECT_FALSE(queue.wait_closed_until(std::chrono::steady_clock::now()));
    // A deadline an hour away can only end through close().
    bool closed = false;
    std::thread waiter([&] {
        closed = queue.wait_closed_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    });
    queue.close();
    waiter.join();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(queue.wait_closed_until(std::chrono::steady_clock::now() + std::chrono::hours(1)));
}

TEST(BoundedQueue, ClosingDiscardsQueuedItems) {
    BoundedQueue<int> queue(4);
    ASSERT_TRUE(queue.push(1));
    ASSERT_TRUE(queue.push(2));
    queue.close();
    EXPECT_EQ(queue.pop(), std::nullopt);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(BoundedQueue, DropOldestNeverWaitsAndKeepsTheNewest) {
    BoundedQueue<std::shared_ptr<int>> queue(3, WhenFull::drop_oldest);
    std::vector<std::weak_ptr<int>> watch;
    for (int i = 0; i < 5; ++i) {
        auto item = std::make_shared<int>(i);
        watch.push_back(item);
        ASSERT_TRUE(queue.push(std::move(item)));  // nobody pops: a blocking push would hang
    }
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_TRUE(watch[0].expired());  // the dropped items are released, not kept aside
    EXPECT_TRUE(watch[1].expired());
    for (int expected = 2; expected < 5; ++expected) EXPECT_EQ(**queue.pop(), expected);
}

TEST(BoundedQueue, PushWithPlacesOrMergesUnderTheQueuesRules) {
    BoundedQueue<std::vector<int>> queue(2);
    ASSERT_TRUE(queue.push({1}));
    // Merged into the queued item: no new item, so a full queue would not matter.
    ASSERT_TRUE(
        queue.push_with([](std::deque<std::vector<int>>& items) { items.front().push_back(2); }));
    ASSERT_TRUE(
        queue.push_with([](std::deque<std::vector<int>>& items) { items.push_front({0}); }));
    EXPECT_EQ(queue.pop(), (std::vector<int>{0}));
    EXPECT_EQ(queue.pop(), (std::vector<int>{1, 2}));

    queue.close();
    bool placed = false;
    EXPECT_FALSE(queue.push_with([&](std::deque<std::vector<int>>&) { placed = true; }));
    EXPECT_FALSE(placed);
}

// replace_all() never waits: on a full queue whose producer waits for room, the new item is
// the only one queued, and the waiting push goes in behind it.
TEST(BoundedQueue, ReplaceAllNeverWaitsAndLetsAWaitingPushIn) {
    BoundedQueue<int> queue(2);
    ASSERT_TRUE(queue.push(1));
    ASSERT_TRUE(queue.push(2));
    std::latch waiting(1);
    bool accepted = false;
    std::thread producer([&] {
        waiting.count_down();
        accepted = queue.push(3);  // full: waits until replace_all makes room
    });
    waiting.wait();
    ASSERT_TRUE(queue.replace_all(0));
    producer.join();
    EXPECT_TRUE(accepted);
    EXPECT_EQ(queue.pop(), 0);
    EXPECT_EQ(queue.pop(), 3);
    queue.close();
    EXPECT_FALSE(queue.replace_all(9));
}

}  // namespace
}  // namespace tellura
