#pragma once
// A pool of worker threads a caller may supply (QevVimoCallContext::SetThreadPool) so that the
// slices of a raw value are transferred in parallel. Nothing in the library creates one.
//
// Workers find tasks by polling: an idle worker sleeps `sleep_duration` microseconds (or yields
// when it is 0) between checks. `submit` may be called from any thread; a task must not submit to
// and wait on the pool it runs on. The destructor waits for queued and running tasks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <type_traits>
#include <utility>

using ui32 = std::uint32_t;

class thread_pool {
public:
    explicit thread_pool(const ui32& _thread_count = std::thread::hardware_concurrency())
        : thread_count(_thread_count ? _thread_count : std::thread::hardware_concurrency()),
          threads(new std::thread[thread_count ? thread_count : 1]) {
        if (thread_count == 0) thread_count = 1;
        create_threads();
    }

    ~thread_pool() {
        wait_for_tasks();
        running = false;
        destroy_threads();
    }

    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

    size_t get_tasks_queued() const {
        const std::scoped_lock lock(queue_mutex);
        return tasks.size();
    }
    ui32 get_tasks_running() const { return static_cast<ui32>(tasks_total - get_tasks_queued()); }
    size_t get_tasks_total() const { return tasks_total; }
    ui32 get_thread_count() const { return thread_count; }

    // Waits for every task, then restarts with a new number of workers.
    void reset(const ui32& _thread_count = std::thread::hardware_concurrency()) {
        const bool was_paused = paused;
        paused = true;
        wait_for_tasks();
        running = false;
        destroy_threads();
        thread_count = _thread_count ? _thread_count : 1;
        threads.reset(new std::thread[thread_count]);
        paused = was_paused;
        create_threads();
    }

    // Queues `task`; the future carries its result (true for a task without one) or its exception.
    template <typename F, typename... A,
              typename R = std::invoke_result_t<std::decay_t<F>, std::decay_t<A>...>>
    std::future<std::conditional_t<std::is_void_v<R>, bool, R>> submit(F&& task, A&&... args) {
        using Result = std::conditional_t<std::is_void_v<R>, bool, R>;
        auto promise = std::make_shared<std::promise<Result>>();
        auto future = promise->get_future();
        auto bound = std::bind(std::forward<F>(task), std::forward<A>(args)...);
        ++tasks_total;
        {
            const std::scoped_lock lock(queue_mutex);
            tasks.push([bound = std::move(bound), promise]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        bound();
                        promise->set_value(true);
                    } else {
                        promise->set_value(bound());
                    }
                } catch (...) {
                    try {
                        promise->set_exception(std::current_exception());
                    } catch (...) {
                    }
                }
            });
        }
        return future;
    }

    // Returns when no task is left at all (queued or running, of any caller); while paused, when
    // no task is running.
    void wait_for_tasks() {
        while (true) {
            if (!paused) {
                if (tasks_total == 0) return;
            } else if (get_tasks_running() == 0) {
                return;
            }
            sleep_or_yield();
        }
    }

    std::atomic<bool> paused{false};
    ui32 sleep_duration = 100;

private:
    void create_threads() {
        running = true;
        for (ui32 i = 0; i < thread_count; ++i) threads[i] = std::thread(&thread_pool::worker, this);
    }

    void destroy_threads() {
        for (ui32 i = 0; i < thread_count; ++i)
            if (threads[i].joinable()) threads[i].join();
    }

    bool pop_task(std::function<void()>& task) {
        const std::scoped_lock lock(queue_mutex);
        if (tasks.empty()) return false;
        task = std::move(tasks.front());
        tasks.pop();
        return true;
    }

    void sleep_or_yield() {
        if (sleep_duration)
            std::this_thread::sleep_for(std::chrono::microseconds(sleep_duration));
        else
            std::this_thread::yield();
    }

    void worker() {
        while (running) {
            std::function<void()> task;
            if (!paused && pop_task(task)) {
                task();
                --tasks_total;
            } else {
                sleep_or_yield();
            }
        }
    }

    mutable std::mutex queue_mutex;
    std::atomic<bool> running{false};
    std::queue<std::function<void()>> tasks;
    ui32 thread_count;
    std::unique_ptr<std::thread[]> threads;
    std::atomic<size_t> tasks_total{0};
};
