#include "platform/rpc/binding.h"

#include <shared_mutex>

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

Binding::Binding(BindingAddress address) : address_(std::move(address)), pool_(PoolFor(address_)) {}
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

bool Binding::ForgetResolved(const SyntaxId &iface, const std::string &stale) {
    if (!address_.endpoint.empty()) return false;
    std::lock_guard g(mutex_);
    // Another call may have resolved it again meanwhile: that answer stays.
    if (auto it = resolved_.find(iface); it != resolved_.end() && it->second == stale) resolved_.erase(it);
    return true;
}

} // namespace dmi::rpc
