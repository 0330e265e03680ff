/*
 * Checks that a thread pool hands results and exceptions back through futures, and that waiting
 * returns once nothing runs, even if a paused pool still has tasks queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "thread_pool.h"

TEST(ThreadPool, ResultsExceptionsAndWaiting) {
    thread_pool pool(3);
    EXPECT_EQ(pool.get_thread_count(), 3u);
    std::atomic<int> done{0};
    std::vector<std::future<int>> results;
    for (int i = 0; i < 20; ++i)
        results.push_back(pool.submit([i, &done] {
            ++done;
            return i * i;
        }));
    // The exception stays in the future: it does not stop wait_for_tasks from returning, and get()
    // rethrows it.
    auto failing = pool.submit([] { throw std::runtime_error("slice failed"); });
    pool.wait_for_tasks();
    EXPECT_EQ(done.load(), 20);
    EXPECT_EQ(pool.get_tasks_total(), 0u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(results[i].get(), i * i);
    EXPECT_THROW(failing.get(), std::runtime_error);
    auto flag = pool.submit([] {});
    EXPECT_TRUE(flag.get());
}

TEST(ThreadPool, PausedPoolHoldsQueuedTasks) {
    thread_pool pool(2);
    // Set before the first submit, so that no worker can take a task early.
    pool.paused = true;
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) pool.submit([&ran] { ++ran; });
    pool.wait_for_tasks();  // returns: nothing is running
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(pool.get_tasks_queued(), 4u);
    pool.paused = false;
    pool.wait_for_tasks();
    EXPECT_EQ(ran.load(), 4);
}
