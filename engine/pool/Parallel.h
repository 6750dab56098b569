// The engine's threads: always joined, and what one of them throws (bad_alloc above all) is carried back to
// the thread that waits for them instead of ending the process.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class ThreadGroup
{
public:
    // `stop` runs on a thread that threw, so that the others, which may be waiting for its work, give up.
    explicit ThreadGroup(std::function<void()> stop = {})
        : m_stop(std::move(stop))
    { }
    ~ThreadGroup() { joinAll(); }
    ThreadGroup(const ThreadGroup &) = delete;
    ThreadGroup &operator=(const ThreadGroup &) = delete;

    void start(std::function<void()> task)
    {
        m_threads.emplace_back([this, task = std::move(task)] { guarded(task); });
    }
    // Runs a task on the calling thread under the same rule.
    void run(const std::function<void()> &task) { guarded(task); }
    // Joins every thread, then rethrows the first exception any task threw.
    void join()
    {
        joinAll();
        std::exception_ptr first;
        {
            std::lock_guard lock(m_mutex);
            first = std::exchange(m_first, nullptr);
        }
        if (first)
            std::rethrow_exception(first);
    }
    // Joins every thread; what a task threw stays for join() (for an owner's destructor, which must not throw).
    void wait() { joinAll(); }
    bool threw() const
    {
        std::lock_guard lock(m_mutex);
        return m_first != nullptr;
    }

private:
    void guarded(const std::function<void()> &task)
    {
        try {
            task();
        } catch (...) {
            {
                std::lock_guard lock(m_mutex);
                if (!m_first)
                    m_first = std::current_exception();
            }
            if (m_stop)
                m_stop();
        }
    }
    void joinAll()
    {
        for (std::thread &thread : m_threads) {
            if (thread.joinable())
                thread.join();
        }
        m_threads.clear();
    }

    std::function<void()> m_stop;
    mutable std::mutex m_mutex;
    std::exception_ptr m_first;
    std::vector<std::thread> m_threads;
};

// Runs work(i) for i in [0, count) on up to `threads` threads (this one among them), each taking the next
// index; after a throw no new index is taken, and the exception comes out of this call.
inline void parallelFor(int threads, int count, const std::function<void(int)> &work)
{
    std::atomic<int> next { 0 };
    std::atomic<bool> stopped { false };
    ThreadGroup group([&] { stopped = true; });
    auto loop = [&] {
        for (int i = next++; i < count && !stopped.load(std::memory_order_relaxed); i = next++)
            work(i);
    };
    const int extra = std::min(threads, count) - 1;
    for (int t = 0; t < extra; ++t)
        group.start(loop);
    group.run(loop);
    group.join();
}

inline int threadsOr(int threads)
{
    return threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
}
