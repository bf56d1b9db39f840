#include "platform/rpc/idle_sweeper.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/rpc/connection_pool.h"

namespace dmi::rpc {
namespace {

class IdleSweeper {
public:
    ~IdleSweeper() {
        {
            std::lock_guard g(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    void WakeBy(Clock::time_point expiry) {
        std::lock_guard g(mutex_);
        if (stopping_) return;
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        if (expiry < wakeAt_) {
            wakeAt_ = expiry;
            wake_.notify_one();
        }
    }

private:
    void Run() {
        std::unique_lock g(mutex_);
        while (!stopping_) {
            if (wakeAt_ == Clock::time_point::max())
                wake_.wait(g);
            else
                wake_.wait_until(g, wakeAt_);
            if (stopping_ || Clock::now() < wakeAt_) continue;
            wakeAt_ = Clock::time_point::max();
            g.unlock();
            Clock::time_point next = SweepAll();
            g.lock();
            wakeAt_ = std::min(wakeAt_, next);
        }
    }

    // Also when the lifetime was shortened since the connections were given back.
    static Clock::time_point SweepAll() {
        Millis lifetime = CurrentSettings().idleConnectionLifetime;
        Clock::time_point next = Clock::time_point::max();
        Clock::time_point now = Clock::now();
        for (const std::shared_ptr<ConnectionPool> &pool : LivePools())
            next = std::min(next, pool->CloseExpired(now, lifetime));
        return next;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    Clock::time_point wakeAt_ = Clock::time_point::max();
    bool stopping_ = false;
};

IdleSweeper &Sweeper() {
    static IdleSweeper sweeper;
    return sweeper;
}

} // namespace

void WakeIdleSweeperBy(Clock::time_point expiry) { Sweeper().WakeBy(expiry); }

} // namespace dmi::rpc
