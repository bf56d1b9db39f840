// What a server's connections may hold at once of requests still arriving and replies still
// leaving, in all and per peer, so that no number of peers can make the process grow without
// bound. Octets are charged before they are allocated and given back when the buffer goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace dmi::rpc {

class MemoryBudget {
public:
    // One peer's share: charged to the peer and to the whole budget at once.
    class Peer {
    public:
        // False, and nothing charged, when either the peer or the whole would pass its bound.
        bool Charge(std::size_t octets) noexcept;
        void Release(std::size_t octets) noexcept;

    private:
        friend class MemoryBudget;
        std::shared_ptr<MemoryBudget> whole_;
        std::atomic<std::size_t> held_{0};
    };

    static std::shared_ptr<MemoryBudget> Make(std::size_t total, std::size_t perPeer);
    // The share of the peer named `peer` (an address, or a local user), made on first use and
    // kept while a connection of that peer holds it.
    std::shared_ptr<Peer> PeerNamed(const std::string &peer);
    std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }

private:
    MemoryBudget(std::size_t total, std::size_t perPeer) : total_(total), perPeer_(perPeer) {}
    std::size_t total_;
    std::size_t perPeer_;
    std::atomic<std::size_t> held_{0};
    std::weak_ptr<MemoryBudget> self_;
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<Peer>> peers_;
};

// Octets of one buffer charged to a peer's share, given back when it is destroyed. A large
// share given back also hands the freed memory back to the system.
class MemoryCharge {
public:
    MemoryCharge() = default;
    explicit MemoryCharge(std::shared_ptr<MemoryBudget::Peer> peer) : peer_(std::move(peer)) {}
    MemoryCharge(MemoryCharge &&o) noexcept : peer_(std::move(o.peer_)), octets_(o.octets_) { o.octets_ = 0; }
    MemoryCharge &operator=(MemoryCharge &&o) noexcept;
    ~MemoryCharge() { Reset(); }

    // Grows the charge to `octets`; false when the budget has no room. Without a peer,
    // anything goes.
    bool GrowTo(std::size_t octets) noexcept;
    void Reset() noexcept;

private:
    std::shared_ptr<MemoryBudget::Peer> peer_;
    std::size_t octets_ = 0;
};

} // namespace dmi::rpc
