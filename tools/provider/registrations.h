// The provider's registrations: one Session per DmiRegister, found by its handle in O(1).
// A registration belongs to no connection (a client's pool may close and reopen them), so a
// client that vanishes without DmiUnregister is noticed only by its silence: a registration
// with no call for `idleLifetime` is reclaimed. The clock runs from the start of the last
// call, and a call in progress keeps its session alive, so only a silent client loses one.
//
// Every registration belongs to a peer (PeerOf), and no peer can keep others out: past
// `perPeer` registrations a peer's new one displaces its own least recently used, and when
// the table is full a newcomer displaces the least recently used of the peer holding most.
// A registration in a call is never displaced.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <sys/types.h>

#include "provider/read_mostly_mutex.h"
#include "provider/session.h"

namespace dmi::provider {

// Enough for every window of a management console, and for the hosts behind one address.
inline constexpr std::size_t kRegistrationsPerPeer = 1024;

// Who a registration is counted against: the user of a local caller, the address of a TCP
// caller; an IPv6 caller by its /64, which one host is commonly given whole.
std::string PeerOf(const std::string &address, const std::optional<uid_t> &uid);

class Registrations {
public:
    using Clock = std::chrono::steady_clock;
    // Runs, outside the table lock, for every registration that ends: unregistered,
    // displaced (`reclaimed` false for both), or reclaimed for its silence.
    using Ended = std::function<void(std::uint32_t handle, const Session &, bool reclaimed)>;

    Registrations(std::size_t capacity, Clock::duration idleLifetime, Ended ended,
                  std::size_t perPeer = kRegistrationsPerPeer);
    ~Registrations();
    Registrations(const Registrations &) = delete;
    Registrations &operator=(const Registrations &) = delete;

    struct Added {
        std::uint32_t handle = 0;    // zero: refused, every registration that could go is in a call
        std::uint32_t displaced = 0; // the registration that made room, if one did
        std::string displacedPeer;
    };
    Added Add(const std::string &peer);
    // Null for a handle that is not (or no longer) registered; marks the registration used.
    std::shared_ptr<Session> Find(std::uint32_t handle);
    bool Remove(std::uint32_t handle);
    std::size_t size() const;
    std::size_t countOf(const std::string &peer) const;
    // Reclaims what has been idle too long as of `now`; the reaper thread calls it.
    std::size_t Reclaim(Clock::time_point now);

private:
    struct Entry {
        std::shared_ptr<Session> session = std::make_shared<Session>();
        // Seconds of Clock, written only when it changes, so that threads calling on one
        // handle do not fight over its cache line.
        std::atomic<std::int64_t> lastUsed;
        std::int64_t queuedAt = 0; // lastUsed when it last joined its peer's line
        std::uint64_t order = 0;   // of registration, unique: tells a handle drawn again apart
        std::string peer;
    };
    struct Peer {
        std::size_t count = 0;
        // Handles and orders, in the order they were queued; some may have gone.
        std::deque<std::pair<std::uint32_t, std::uint64_t>> line;
    };
    static std::int64_t Seconds(Clock::time_point t);
    void Reap();
    // Under mutex_, exclusive.
    void Attach(const std::string &peer, std::uint32_t handle, Entry &entry);
    std::shared_ptr<Session> Detach(std::unordered_map<std::uint32_t, std::unique_ptr<Entry>>::iterator it);
    bool Listed(const std::pair<std::uint32_t, std::uint64_t> &queued) const;
    std::uint32_t LeastRecentlyUsed(Peer &peer);
    std::uint32_t Victim(const std::string &peer);

    const std::size_t capacity_;
    const std::size_t perPeer_;
    const Clock::duration idleLifetime_;
    const Ended ended_;
    mutable ReadMostlyMutex mutex_; // every call finds its registration under it
    std::unordered_map<std::uint32_t, std::unique_ptr<Entry>> entries_;
    std::unordered_map<std::string, Peer> peers_;
    std::set<std::pair<std::size_t, std::string>> bySize_; // of peers_, the largest last
    std::uint64_t added_ = 0;
    std::mt19937 random_{std::random_device{}()};

    std::mutex reaperMutex_;
    std::condition_variable reaperWake_;
    bool stopping_ = false;
    std::thread reaper_;
};

} // namespace dmi::provider
