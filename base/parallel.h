// Work spread over threads: work(k) for every k in [0, count), taken in ascending order by up
// to threads threads, the calling one among them. A thread that cannot be started (a process
// limit) leaves fewer threads, never a running thread without its join.
#pragma once

#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

template <class Work>
void forEachIndex(std::size_t count, int threads, Work work) {
    std::atomic<std::size_t> next{0};
    auto loop = [&] {
        for (std::size_t k = next++; k < count; k = next++) work(k);
    };
    std::vector<std::thread> started;
    for (int k = 1; k < threads && static_cast<std::size_t>(k) < count; ++k) {
        try {
            started.emplace_back(loop);
        } catch (const std::system_error&) {
            break;
        }
    }
    loop();
    for (std::thread& thread : started) thread.join();
}
