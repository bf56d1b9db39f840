#include "platform/rpc/connection_pool.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <tuple>

#include "platform/rpc/binding.h"
#include "platform/rpc/client_connection.h"
#include "platform/rpc/idle_sweeper.h"

namespace dmi::rpc {
namespace {

// Each thread's number, dealt out in turn rather than hashed, so that up to `shards` threads
// each have a shard of their own; it also marks the connections the thread gives back.
std::atomic<std::size_t> g_nextCaller{0};

std::size_t MyNumber() {
    static thread_local std::size_t number = g_nextCaller.fetch_add(1, std::memory_order_relaxed);
    return number;
}

std::size_t MyShard(std::size_t shards) { return MyNumber() % shards; }

using PoolKey = std::tuple<Protseq, std::string, std::string, std::string>;

// The options, and after them what the connections authenticate with: connections of one
// pool are interchangeable.
std::string OptionsAndSecurity(const BindingAddress &address, const BindingSecurity *security) {
    std::string key = address.options;
    if (!security) return key;
    const auto mechanism = reinterpret_cast<std::uintptr_t>(security->mechanism.get());
    key += '\0';
    key += char(security->asked.type);
    key += char(security->asked.level);
    key.append(reinterpret_cast<const char *>(&mechanism), sizeof mechanism);
    key += security->asked.serverPrincipal;
    return key;
}

// Never destroyed: a pool released during the process's exit still finds it.
struct PoolDirectory {
    std::mutex mutex;
    std::map<PoolKey, std::weak_ptr<ConnectionPool>> pools;
};

PoolDirectory &Directory() {
    static auto *directory = new PoolDirectory;
    return *directory;
}

void Forget(const PoolKey &key) {
    PoolDirectory &d = Directory();
    std::lock_guard g(d.mutex);
    if (auto it = d.pools.find(key); it != d.pools.end() && it->second.expired()) d.pools.erase(it);
}

} // namespace

ConnectionPool::ConnectionPool() = default;
ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<ClientConnection> ConnectionPool::TakeFrom(Shard &shard, const std::string &endpoint,
                                                           Millis lifetime, Clock::time_point now) {
    const std::size_t me = MyNumber();
    for (;;) {
        std::vector<std::unique_ptr<ClientConnection>> expired; // closed outside the lock
        std::unique_ptr<ClientConnection> candidate;
        {
            std::lock_guard g(shard.mutex);
            auto &idle = shard.idle;
            std::size_t pick = SIZE_MAX;
            for (std::size_t i = idle.size(); i-- > 0;) {
                if (idle[i].connection->Expired(now, lifetime)) {
                    expired.push_back(std::move(idle[i].connection));
                    idle.erase(idle.begin() + std::ptrdiff_t(i));
                    if (pick != SIZE_MAX) --pick;
                } else if (idle[i].connection->endpoint() == endpoint &&
                           (pick == SIZE_MAX || (idle[i].caller == me && idle[pick].caller != me))) {
                    pick = i;
                }
            }
            if (pick != SIZE_MAX) {
                candidate = std::move(idle[pick].connection);
                idle.erase(idle.begin() + std::ptrdiff_t(pick));
            }
        }
        // The one this thread gave back last, else the most recently used; one the server has
        // closed is dropped, the next tried. A thread calling again and again so keeps one
        // connection, and with it one call thread of the server, as a raw client would.
        if (!candidate || candidate->StillOpen(now)) return candidate;
        now = Clock::now(); // the check took a system call
    }
}

std::unique_ptr<ClientConnection> ConnectionPool::TakeIdle(const std::string &endpoint, Millis lifetime,
                                                           Clock::time_point now) {
    std::size_t mine = MyShard(kShards);
    for (std::size_t i = 0; i < kShards; ++i)
        if (auto c = TakeFrom(shards_[(mine + i) % kShards], endpoint, lifetime, now)) return c;
    return nullptr;
}

void ConnectionPool::GiveBack(std::unique_ptr<ClientConnection> connection, Millis lifetime) {
    Clock::time_point expiry = connection->lastUsed() + lifetime;
    {
        Shard &shard = shards_[MyShard(kShards)];
        std::lock_guard g(shard.mutex);
        shard.idle.push_back({std::move(connection), MyNumber()});
    }
    if (lifetime.count() > 0) WakeIdleSweeperBy(expiry);
}

Clock::time_point ConnectionPool::CloseExpired(Clock::time_point now, Millis lifetime) {
    Clock::time_point next = Clock::time_point::max();
    std::vector<std::unique_ptr<ClientConnection>> expired; // closed outside the locks
    for (Shard &shard : shards_) {
        std::lock_guard g(shard.mutex);
        auto &idle = shard.idle;
        for (std::size_t i = idle.size(); i-- > 0;) {
            if (idle[i].connection->Expired(now, lifetime)) {
                expired.push_back(std::move(idle[i].connection));
                idle.erase(idle.begin() + std::ptrdiff_t(i));
            } else if (lifetime.count() > 0) {
                next = std::min(next, idle[i].connection->lastUsed() + lifetime);
            }
        }
    }
    return next;
}

std::size_t ConnectionPool::idleCount() const {
    std::size_t n = 0;
    for (const Shard &s : shards_) {
        std::lock_guard g(s.mutex);
        n += s.idle.size();
    }
    return n;
}

std::shared_ptr<ConnectionPool> PoolFor(const BindingAddress &address, const BindingSecurity *security) {
    PoolKey key{address.protseq, address.host, address.endpoint, OptionsAndSecurity(address, security)};
    PoolDirectory &d = Directory();
    std::lock_guard g(d.mutex);
    std::weak_ptr<ConnectionPool> &slot = d.pools[key];
    if (auto pool = slot.lock()) return pool;
    std::shared_ptr<ConnectionPool> pool(new ConnectionPool, [key](ConnectionPool *p) {
        delete p;
        Forget(key);
    });
    slot = pool;
    return pool;
}

std::vector<std::shared_ptr<ConnectionPool>> LivePools() {
    PoolDirectory &d = Directory();
    std::lock_guard g(d.mutex);
    std::vector<std::shared_ptr<ConnectionPool>> live;
    live.reserve(d.pools.size());
    for (auto &[key, weak] : d.pools)
        if (auto pool = weak.lock()) live.push_back(std::move(pool));
    return live;
}

} // namespace dmi::rpc
