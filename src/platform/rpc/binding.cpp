#include "platform/rpc/binding.h"

#include <atomic>
#include <shared_mutex>

#include "platform/rpc/client_connection.h"

namespace dmi::rpc {
namespace {

std::shared_mutex &ResolverLock() {
    static std::shared_mutex m;
    return m;
}

EndpointResolver &Resolver() {
    static EndpointResolver r;
    return r;
}

} // namespace

void SetEndpointResolver(EndpointResolver resolver) {
    std::unique_lock g(ResolverLock());
    Resolver() = std::move(resolver);
}

Binding::Binding(BindingAddress address) : address_(std::move(address)) {}
Binding::~Binding() = default;

RpcStatus Binding::EndpointFor(const SyntaxId &iface, Deadline deadline, std::string &endpoint) {
    if (!address_.endpoint.empty()) {
        endpoint = address_.endpoint;
        return RPC_S_OK;
    }
    {
        std::lock_guard g(mutex_);
        if (auto it = resolved_.find(iface); it != resolved_.end()) {
            endpoint = it->second;
            return RPC_S_OK;
        }
    }
    EndpointResolver resolver;
    {
        std::shared_lock g(ResolverLock());
        resolver = Resolver();
    }
    if (!resolver) return RPC_S_NO_ENDPOINT_FOUND;
    std::string found;
    RpcStatus s = resolver(address_, iface, deadline, found);
    if (s != RPC_S_OK) return s;
    if (found.empty() || CheckEndpoint(address_.protseq, found) != RPC_S_OK) return RPC_S_NO_ENDPOINT_FOUND;
    std::lock_guard g(mutex_);
    resolved_[iface] = found;
    endpoint = std::move(found);
    return RPC_S_OK;
}

namespace {

// Dealt out in turn rather than hashed, so that up to `shards` threads each have their own.
std::atomic<std::size_t> g_nextShard{0};

std::size_t MyShard(std::size_t shards) {
    static thread_local std::size_t index = g_nextShard.fetch_add(1, std::memory_order_relaxed);
    return index % shards;
}

} // namespace

std::unique_ptr<ClientConnection> Binding::TakeFrom(Shard &shard, const std::string &endpoint, Millis lifetime,
                                                    Clock::time_point now) {
    for (;;) {
        std::vector<std::unique_ptr<ClientConnection>> expired; // closed outside the lock
        std::unique_ptr<ClientConnection> candidate;
        {
            std::lock_guard g(shard.mutex);
            for (std::size_t i = shard.idle.size(); i-- > 0;) {
                if (shard.idle[i]->Expired(now, lifetime)) {
                    expired.push_back(std::move(shard.idle[i]));
                    shard.idle.erase(shard.idle.begin() + std::ptrdiff_t(i));
                } else if (!candidate && shard.idle[i]->endpoint() == endpoint) {
                    candidate = std::move(shard.idle[i]);
                    shard.idle.erase(shard.idle.begin() + std::ptrdiff_t(i));
                }
            }
        }
        // The most recently used first; one the server has closed is dropped, the next tried.
        if (!candidate || candidate->StillOpen(now)) return candidate;
        now = Clock::now(); // the check took a system call
    }
}

std::unique_ptr<ClientConnection> Binding::TakeIdle(const std::string &endpoint, Millis lifetime,
                                                    Clock::time_point now) {
    std::size_t mine = MyShard(kShards);
    for (std::size_t i = 0; i < kShards; ++i)
        if (auto c = TakeFrom(shards_[(mine + i) % kShards], endpoint, lifetime, now)) return c;
    return nullptr;
}

void Binding::GiveBack(std::unique_ptr<ClientConnection> connection) {
    Shard &shard = shards_[MyShard(kShards)];
    std::lock_guard g(shard.mutex);
    shard.idle.push_back(std::move(connection));
}

std::size_t Binding::idleCount() const {
    std::size_t n = 0;
    for (const Shard &s : shards_) {
        std::lock_guard g(const_cast<std::mutex &>(s.mutex));
        n += s.idle.size();
    }
    return n;
}

} // namespace dmi::rpc
