// The server's call threads: at most `maxThreads` calls run at once, at most `queueBound`
// more wait; Submit refuses beyond that so the caller can answer "too busy".
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dmi::rpc {

class CallPool {
public:
    CallPool(std::size_t minThreads, std::size_t maxThreads, std::size_t queueBound);
    ~CallPool(); // runs what is queued, then joins
    CallPool(const CallPool &) = delete;
    CallPool &operator=(const CallPool &) = delete;

    bool Submit(std::function<void()> task);
    // Returns once nothing is queued or running.
    void WaitIdle();

private:
    bool Spawn();
    void Work();

    std::size_t maxThreads_;
    std::size_t queueBound_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace dmi::rpc
