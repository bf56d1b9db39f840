#include "platform/rpc/memory_budget.h"

#include <malloc.h>

namespace dmi::rpc {
namespace {

// A buffer this large was most likely carved from the heap (the allocator raises its mapping
// threshold after freeing a large one), and freeing it alone would keep it resident.
constexpr std::size_t kTrimAfter = 1u << 20;

bool Add(std::atomic<std::size_t> &held, std::size_t octets, std::size_t bound) noexcept {
    std::size_t now = held.load(std::memory_order_relaxed);
    do {
        if (octets > bound || now > bound - octets) return false;
    } while (!held.compare_exchange_weak(now, now + octets, std::memory_order_relaxed));
    return true;
}

} // namespace

std::shared_ptr<MemoryBudget> MemoryBudget::Make(std::size_t total, std::size_t perPeer) {
    std::shared_ptr<MemoryBudget> budget(new MemoryBudget(total, perPeer));
    budget->self_ = budget;
    return budget;
}

std::shared_ptr<MemoryBudget::Peer> MemoryBudget::PeerNamed(const std::string &peer) {
    std::lock_guard g(mutex_);
    std::erase_if(peers_, [](const auto &entry) { return entry.second.expired(); });
    if (auto known = peers_[peer].lock()) return known;
    auto made = std::make_shared<Peer>();
    made->whole_ = self_.lock();
    peers_[peer] = made;
    return made;
}

bool MemoryBudget::Peer::Charge(std::size_t octets) noexcept {
    if (!Add(held_, octets, whole_->perPeer_)) return false;
    if (Add(whole_->held_, octets, whole_->total_)) return true;
    held_.fetch_sub(octets, std::memory_order_relaxed);
    return false;
}

void MemoryBudget::Peer::Release(std::size_t octets) noexcept {
    held_.fetch_sub(octets, std::memory_order_relaxed);
    whole_->held_.fetch_sub(octets, std::memory_order_relaxed);
}

MemoryCharge &MemoryCharge::operator=(MemoryCharge &&o) noexcept {
    if (this != &o) {
        Reset();
        peer_ = std::move(o.peer_);
        octets_ = o.octets_;
        o.octets_ = 0;
    }
    return *this;
}

bool MemoryCharge::GrowTo(std::size_t octets) noexcept {
    if (!peer_ || octets <= octets_) return true;
    if (!peer_->Charge(octets - octets_)) return false;
    octets_ = octets;
    return true;
}

void MemoryCharge::Reset() noexcept {
    if (!peer_ || octets_ == 0) return;
    peer_->Release(octets_);
    if (octets_ >= kTrimAfter) malloc_trim(0);
    octets_ = 0;
}

} // namespace dmi::rpc
