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

void Registrations::Attach(const std::string &peer, std::uint32_t handle, Entry &entry) {
    Peer &p = peers_[peer];
    bySize_.erase({p.count, peer});
    ++p.count;
    bySize_.emplace(p.count, peer);
    entry.queuedAt = entry.lastUsed.load(std::memory_order_relaxed);
    p.line.emplace_back(handle, entry.order);
}

std::shared_ptr<Session> Registrations::Detach(std::unordered_map<std::uint32_t, std::unique_ptr<Entry>>::iterator it) {
    const std::string &peer = it->second->peer;
    auto owner = peers_.find(peer);
    Peer &p = owner->second;
    bySize_.erase({p.count, peer});
    --p.count;
    std::shared_ptr<Session> session = std::move(it->second->session);
    entries_.erase(it);
    if (p.count == 0) {
        peers_.erase(owner);
        return session;
    }
    bySize_.emplace(p.count, owner->first);
    // The line keeps the handles that went until they come to its front; once they are
    // most of it, it is rebuilt without them.
    if (p.line.size() > 2 * p.count + 16)
        std::erase_if(p.line, [&](const auto &queued) { return !Listed(queued); });
    return session;
}

bool Registrations::Listed(const std::pair<std::uint32_t, std::uint64_t> &queued) const {
    auto it = entries_.find(queued.first);
    return it != entries_.end() && it->second->order == queued.second;
}

// The front of the peer's line, once those used since they were queued have gone to its
// back: the least recently used, to the second, of those not in a call. A turn that moves
// one is paid for by a call since it was queued, so a displacement costs O(1) in the mean;
// two rounds of the line are enough, as no call marks a registration used under this lock.
std::uint32_t Registrations::LeastRecentlyUsed(Peer &peer) {
    for (std::size_t turns = 2 * peer.line.size(); turns > 0 && !peer.line.empty(); --turns) {
        const auto queued = peer.line.front();
        peer.line.pop_front();
        if (!Listed(queued)) continue;
        Entry &e = *entries_.at(queued.first);
        const std::int64_t used = e.lastUsed.load(std::memory_order_relaxed);
        // A call that is running holds the session.
        if (used == e.queuedAt && e.session.use_count() == 1) return queued.first;
        e.queuedAt = used;
        peer.line.push_back(queued);
    }
    return 0;
}

// The registration to displace for a new one of `peer`; zero when none may go.
std::uint32_t Registrations::Victim(const std::string &peer) {
    if (auto own = peers_.find(peer); own != peers_.end() && own->second.count >= perPeer_)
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
        if (entries_.size() >= capacity_ || (own != peers_.end() && own->second.count >= perPeer_)) {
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
        Entry &placed = *entries_.emplace(added.handle, std::move(entry)).first->second;
        Attach(peer, added.handle, placed);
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
    return it == peers_.end() ? 0 : it->second.count;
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
