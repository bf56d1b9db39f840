#include "platform/rpc/counters.h"

#include <atomic>
#include <mutex>
#include <new>

namespace dmi::rpc {
namespace {

constexpr std::size_t kFields = std::size_t(Counter::Count_);

// One thread's counts. Only the owner writes them, with a plain load and store (no locked
// instruction, no line another thread writes); readers sum every block.
struct alignas(64) Block {
    std::atomic<std::uint64_t> values[kFields]{};
    Block *next = nullptr;
    Block *prev = nullptr;
};

// The live blocks, and what the threads that have ended counted. The lock is taken when a
// thread first counts, when it ends, and by readers; never on the way of a call.
struct Registry {
    std::mutex mutex;
    Block *live = nullptr;
    std::uint64_t retired[kFields] = {};
    // For counts made while a thread is being torn down, after its block is gone.
    std::atomic<std::uint64_t> late[kFields]{};
};

Registry &TheRegistry() {
    static auto *registry = new Registry; // outlives every thread's exit
    return *registry;
}

thread_local Block *t_block = nullptr;
thread_local bool t_ended = false;

struct Owner {
    Block *block = nullptr;
    ~Owner() {
        if (!block) return;
        Registry &r = TheRegistry();
        std::lock_guard g(r.mutex);
        for (std::size_t f = 0; f < kFields; ++f) r.retired[f] += block->values[f].load(std::memory_order_relaxed);
        if (block->prev) block->prev->next = block->next;
        else r.live = block->next;
        if (block->next) block->next->prev = block->prev;
        t_block = nullptr;
        t_ended = true;
        delete block;
    }
};

Block *Attach() noexcept {
    if (t_ended) return nullptr;
    thread_local Owner owner;
    Block *block = new (std::nothrow) Block;
    if (!block) return nullptr;
    Registry &r = TheRegistry();
    {
        std::lock_guard g(r.mutex);
        block->next = r.live;
        if (r.live) r.live->prev = block;
        r.live = block;
    }
    owner.block = block;
    t_block = block;
    return block;
}

} // namespace

void Count(Counter c, std::uint64_t n) noexcept {
    Block *b = t_block;
    if (!b && !(b = Attach())) [[unlikely]] {
        TheRegistry().late[std::size_t(c)].fetch_add(n, std::memory_order_relaxed);
        return;
    }
    std::atomic<std::uint64_t> &v = b->values[std::size_t(c)];
    v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

CounterSnapshot ReadCounters() noexcept {
    Registry &r = TheRegistry();
    std::uint64_t sum[kFields] = {};
    {
        std::lock_guard g(r.mutex);
        for (std::size_t f = 0; f < kFields; ++f) sum[f] = r.retired[f] + r.late[f].load(std::memory_order_relaxed);
        for (const Block *b = r.live; b; b = b->next)
            for (std::size_t f = 0; f < kFields; ++f) sum[f] += b->values[f].load(std::memory_order_relaxed);
    }
    auto at = [&](Counter c) { return sum[std::size_t(c)]; };
    CounterSnapshot s;
    s.callsSent = at(Counter::CallsSent);
    s.callsReceived = at(Counter::CallsReceived);
    s.pdusSent = at(Counter::PdusSent);
    s.pdusReceived = at(Counter::PdusReceived);
    s.faultsSent = at(Counter::FaultsSent);
    s.faultsReceived = at(Counter::FaultsReceived);
    s.bindsRejected = at(Counter::BindsRejected);
    s.connectionsRejected = at(Counter::ConnectionsRejected);
    s.connectionsClosedForErrors = at(Counter::ConnectionsClosedForErrors);
    s.acceptsFailed = at(Counter::AcceptsFailed);
    s.securityRejections = at(Counter::SecurityRejections);
    s.bytesSent = at(Counter::BytesSent);
    s.bytesReceived = at(Counter::BytesReceived);
    return s;
}

} // namespace dmi::rpc
