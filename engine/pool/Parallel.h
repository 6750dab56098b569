// A minimal parallel loop for the engine's file-at-a-time work.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

// Runs work(i) for i in [0, count) on up to `threads` threads, each taking the next index.
inline void parallelFor(int threads, int count, const std::function<void(int)> &work)
{
    std::atomic<int> next { 0 };
    auto loop = [&] {
        for (int i = next++; i < count; i = next++)
            work(i);
    };
    std::vector<std::thread> pool;
    const int extra = std::min(threads, count) - 1;
    for (int t = 0; t < extra; ++t)
        pool.emplace_back(loop);
    loop();
    for (auto &thread : pool)
        thread.join();
}

inline int threadsOr(int threads)
{
    return threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
}
