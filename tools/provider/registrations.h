// The provider's registrations: one Session per DmiRegister, found by its handle in O(1).
// A registration belongs to no connection (a client's pool may close and reopen them), so a
// client that vanishes without DmiUnregister is noticed only by its silence: a registration
// with no call for `idleLifetime` is reclaimed. The clock runs from the start of the last
// call, and a call in progress keeps its session alive, so only a silent client loses one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "provider/read_mostly_mutex.h"
#include "provider/session.h"

namespace dmi::provider {

class Registrations {
public:
    using Clock = std::chrono::steady_clock;
    // Runs, outside the table lock, for every registration that is unregistered or reclaimed.
    using Ended = std::function<void(std::uint32_t handle, const Session &, bool reclaimed)>;

    Registrations(std::size_t capacity, Clock::duration idleLifetime, Ended ended);
    ~Registrations();
    Registrations(const Registrations &) = delete;
    Registrations &operator=(const Registrations &) = delete;

    // Zero when the table is full.
    std::uint32_t Add();
    // Null for a handle that is not (or no longer) registered; marks the registration used.
    std::shared_ptr<Session> Find(std::uint32_t handle);
    bool Remove(std::uint32_t handle);
    std::size_t size() const;
    // Reclaims what has been idle too long as of `now`; the reaper thread calls it.
    std::size_t Reclaim(Clock::time_point now);

private:
    struct Entry {
        std::shared_ptr<Session> session = std::make_shared<Session>();
        // Seconds of Clock, written only when it changes, so that threads calling on one
        // handle do not fight over its cache line.
        std::atomic<std::int64_t> lastUsed;
    };
    static std::int64_t Seconds(Clock::time_point t);
    void Reap();

    const std::size_t capacity_;
    const Clock::duration idleLifetime_;
    const Ended ended_;
    mutable ReadMostlyMutex mutex_; // every call finds its registration under it
    std::unordered_map<std::uint32_t, std::unique_ptr<Entry>> entries_;
    std::mt19937 random_{std::random_device{}()};

    std::mutex reaperMutex_;
    std::condition_variable reaperWake_;
    bool stopping_ = false;
    std::thread reaper_;
};

} // namespace dmi::provider
