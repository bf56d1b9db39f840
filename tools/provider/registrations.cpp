#include "provider/registrations.h"

#include <time.h>

#include <algorithm>
#include <vector>

namespace dmi::provider {

Registrations::Registrations(std::size_t capacity, Clock::duration idleLifetime, Ended ended)
    : capacity_(capacity), idleLifetime_(idleLifetime), ended_(std::move(ended)), reaper_([this] { Reap(); }) {}

Registrations::~Registrations() {
    {
        std::lock_guard lock(reaperMutex_);
        stopping_ = true;
    }
    reaperWake_.notify_all();
    reaper_.join();
}

namespace {

// The steady clock's second, from its coarse form (the same clock, a few milliseconds
// behind at most): on the way of every call, where only the second matters.
std::int64_t CoarseSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return t.tv_sec;
}

} // namespace

std::int64_t Registrations::Seconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::uint32_t Registrations::Add() {
    auto entry = std::make_unique<Entry>();
    entry->lastUsed.store(Seconds(Clock::now()), std::memory_order_relaxed);
    std::unique_lock lock(mutex_);
    if (entries_.size() >= capacity_) return 0;
    // Handles are drawn at random so that a reclaimed one is unlikely to come back soon
    // under another client.
    std::uint32_t handle;
    do {
        handle = static_cast<std::uint32_t>(random_());
    } while (handle == 0 || entries_.contains(handle));
    entries_.emplace(handle, std::move(entry));
    return handle;
}

std::shared_ptr<Session> Registrations::Find(std::uint32_t handle) {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) return nullptr;
    const std::int64_t now = CoarseSeconds();
    if (it->second->lastUsed.load(std::memory_order_relaxed) != now)
        it->second->lastUsed.store(now, std::memory_order_relaxed);
    return it->second->session;
}

bool Registrations::Remove(std::uint32_t handle) {
    std::shared_ptr<Session> session;
    {
        std::unique_lock lock(mutex_);
        auto it = entries_.find(handle);
        if (it == entries_.end()) return false;
        session = std::move(it->second->session);
        entries_.erase(it);
    }
    if (ended_) ended_(handle, *session, false);
    return true;
}

std::size_t Registrations::size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

std::size_t Registrations::Reclaim(Clock::time_point now) {
    const std::int64_t oldest = Seconds(now) - std::chrono::duration_cast<std::chrono::seconds>(idleLifetime_).count();
    std::vector<std::pair<std::uint32_t, std::shared_ptr<Session>>> reclaimed;
    {
        std::unique_lock lock(mutex_);
        std::erase_if(entries_, [&](auto &item) {
            if (item.second->lastUsed.load(std::memory_order_relaxed) >= oldest) return false;
            // A call that is running holds the session: its client is not silent.
            if (item.second->session.use_count() > 1) return false;
            reclaimed.emplace_back(item.first, std::move(item.second->session));
            return true;
        });
    }
    if (ended_)
        for (const auto &[handle, session] : reclaimed) ended_(handle, *session, true);
    return reclaimed.size();
}

void Registrations::Reap() {
    // Often enough that a registration outlives its lifetime by at most a quarter of it.
    const auto period = std::clamp<Clock::duration>(idleLifetime_ / 4, std::chrono::seconds(1), std::chrono::minutes(1));
    std::unique_lock lock(reaperMutex_);
    while (!reaperWake_.wait_for(lock, period, [this] { return stopping_; })) {
        lock.unlock();
        Reclaim(Clock::now());
        lock.lock();
    }
}

} // namespace dmi::provider
