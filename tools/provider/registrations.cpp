#include "provider/registrations.h"

#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace dmi::provider {

Registrations::Registrations(std::size_t capacity, Clock::duration idleLifetime, Ended ended, std::size_t perPeer)
    : capacity_(capacity), perPeer_(perPeer), idleLifetime_(idleLifetime), ended_(std::move(ended)),
      reaper_([this] { Reap(); }) {}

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

std::string PeerOf(const std::string &address, const std::optional<uid_t> &uid) {
    if (uid) return "uid " + std::to_string(*uid);
    const std::string host = address.substr(0, address.find('%'));
    in6_addr a{};
    if (host.find(':') == std::string::npos || ::inet_pton(AF_INET6, host.c_str(), &a) != 1) return address;
    std::fill(a.s6_addr + 8, a.s6_addr + 16, 0);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
    return std::string(text) + "/64";
}

std::int64_t Registrations::Seconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void Registrations::Attach(const std::string &peer, std::uint32_t handle) {
    Handles &handles = peers_[peer];
    bySize_.erase({handles.size(), peer});
    handles.push_back(handle);
    bySize_.emplace(handles.size(), peer);
}

std::shared_ptr<Session> Registrations::Detach(std::unordered_map<std::uint32_t, std::unique_ptr<Entry>>::iterator it) {
    const std::string &peer = it->second->peer;
    auto owner = peers_.find(peer);
    Handles &handles = owner->second;
    bySize_.erase({handles.size(), peer});
    std::erase(handles, it->first);
    if (handles.empty())
        peers_.erase(owner);
    else
        bySize_.emplace(handles.size(), peer);
    std::shared_ptr<Session> session = std::move(it->second->session);
    entries_.erase(it);
    return session;
}

std::uint32_t Registrations::LeastRecentlyUsed(const Handles &handles) const {
    std::uint32_t found = 0;
    const Entry *least = nullptr;
    for (std::uint32_t handle : handles) {
        const Entry &e = *entries_.at(handle);
        // A call that is running holds the session.
        if (e.session.use_count() > 1) continue;
        const std::int64_t used = e.lastUsed.load(std::memory_order_relaxed);
        if (least && std::pair(used, e.order) >= std::pair(least->lastUsed.load(std::memory_order_relaxed), least->order))
            continue;
        least = &e;
        found = handle;
    }
    return found;
}

// The registration to displace for a new one of `peer`; zero when none may go.
std::uint32_t Registrations::Victim(const std::string &peer) const {
    if (auto own = peers_.find(peer); own != peers_.end() && own->second.size() >= perPeer_)
        return LeastRecentlyUsed(own->second);
    for (auto largest = bySize_.rbegin(); largest != bySize_.rend(); ++largest)
        if (std::uint32_t handle = LeastRecentlyUsed(peers_.at(largest->second))) return handle;
    return 0;
}

Registrations::Added Registrations::Add(const std::string &peer) {
    auto entry = std::make_unique<Entry>();
    entry->lastUsed.store(Seconds(Clock::now()), std::memory_order_relaxed);
    entry->peer = peer;
    Added added;
    std::shared_ptr<Session> displaced;
    {
        std::unique_lock lock(mutex_);
        auto own = peers_.find(peer);
        if (entries_.size() >= capacity_ || (own != peers_.end() && own->second.size() >= perPeer_)) {
            added.displaced = Victim(peer);
            if (added.displaced == 0) return added;
            auto victim = entries_.find(added.displaced);
            added.displacedPeer = victim->second->peer;
            displaced = Detach(victim);
        }
        // Handles are drawn at random so that a reclaimed one is unlikely to come back soon
        // under another client.
        do {
            added.handle = static_cast<std::uint32_t>(random_());
        } while (added.handle == 0 || entries_.contains(added.handle));
        entry->order = ++added_;
        entries_.emplace(added.handle, std::move(entry));
        Attach(peer, added.handle);
    }
    if (displaced && ended_) ended_(added.displaced, *displaced, false);
    return added;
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
        session = Detach(it);
    }
    if (ended_) ended_(handle, *session, false);
    return true;
}

std::size_t Registrations::size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

std::size_t Registrations::countOf(const std::string &peer) const {
    std::shared_lock lock(mutex_);
    auto it = peers_.find(peer);
    return it == peers_.end() ? 0 : it->second.size();
}

std::size_t Registrations::Reclaim(Clock::time_point now) {
    const std::int64_t oldest = Seconds(now) - std::chrono::duration_cast<std::chrono::seconds>(idleLifetime_).count();
    std::vector<std::pair<std::uint32_t, std::shared_ptr<Session>>> reclaimed;
    {
        std::unique_lock lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            auto next = std::next(it);
            // A call that is running holds the session: its client is not silent.
            if (it->second->lastUsed.load(std::memory_order_relaxed) < oldest && it->second->session.use_count() == 1) {
                const std::uint32_t handle = it->first;
                reclaimed.emplace_back(handle, Detach(it));
            }
            it = next;
        }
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
