#include "platform/rpc/idle_sweeper.h"

#include <atomic>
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

    // Every call that gives a connection back comes here: once the sweeper is due to wake
    // before `expiry`, which is nearly always, it returns without taking the lock. The
    // connection was pooled before this read, and a sweep that starts after the read finds it.
    void WakeBy(Clock::time_point expiry) {
        if (expiry.time_since_epoch().count() >= dueBy_.load()) return;
        std::lock_guard g(mutex_);
        if (stopping_) return;
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        if (expiry < wakeAt_) {
            SetWakeAt(expiry);
            wake_.notify_one();
        }
    }

private:
    void Run() {
        std::unique_lock g(mutex_);
        while (!stopping_) {
            // For as long as the clock in place has left until then, which need not be the system's.
            if (wakeAt_ == Clock::time_point::max())
                wake_.wait(g);
            else
                wake_.wait_for(g, wakeAt_ - Clock::now());
            if (stopping_ || Clock::now() < wakeAt_) continue;
            SetWakeAt(Clock::time_point::max());
            g.unlock();
            Clock::time_point next = SweepAll();
            g.lock();
            SetWakeAt(std::min(wakeAt_, next));
        }
    }

    // With the lifetime current now, which may be shorter than when a connection came back.
    static Clock::time_point SweepAll() {
        Millis lifetime = CurrentSettings().idleConnectionLifetime;
        Clock::time_point next = Clock::time_point::max();
        Clock::time_point now = Clock::now();
        for (const std::shared_ptr<ConnectionPool> &pool : LivePools())
            next = std::min(next, pool->CloseExpired(now, lifetime));
        return next;
    }

    void SetWakeAt(Clock::time_point at) {
        wakeAt_ = at;
        dueBy_.store(at.time_since_epoch().count());
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    Clock::time_point wakeAt_ = Clock::time_point::max();
    // wakeAt_ for the check without the lock; written under it.
    std::atomic<Clock::rep> dueBy_{Clock::time_point::max().time_since_epoch().count()};
    bool stopping_ = false;
};

IdleSweeper &Sweeper() {
    static IdleSweeper sweeper;
    return sweeper;
}

} // namespace

void WakeIdleSweeperBy(Clock::time_point expiry) { Sweeper().WakeBy(expiry); }

} // namespace dmi::rpc
