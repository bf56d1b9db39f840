#include "platform/rpc/binding.h"

#include <shared_mutex>

namespace dmi::rpc {
namespace {

// Built on first use, so a resolver can be installed even while other files' statics are still
// being initialised.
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

Binding::Binding(BindingAddress address, std::shared_ptr<const BindingSecurity> security)
    : address_(std::move(address)), security_(std::move(security)), pool_(PoolFor(address_, security_.get())) {}
Binding::~Binding() { delete resolved_.load(); }

Binding::Resolved &Binding::resolved() {
    Resolved *r = resolved_.load(std::memory_order_acquire);
    if (r) return *r;
    auto made = std::make_unique<Resolved>();
    // Of several first lookups racing here one installs its object; the others get that pointer in
    // r, and their own is freed with made.
    if (resolved_.compare_exchange_strong(r, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *r; // another call made it first
}

RpcStatus Binding::EndpointFor(const SyntaxId &iface, Deadline deadline, std::string &endpoint) {
    if (!address_.endpoint.empty()) {
        endpoint = address_.endpoint;
        return RPC_S_OK;
    }
    Resolved &resolved = this->resolved();
    {
        std::lock_guard g(resolved.mutex);
        if (auto it = resolved.endpoints.find(iface); it != resolved.endpoints.end()) {
            endpoint = it->second;
            return RPC_S_OK;
        }
    }
    EndpointResolver resolver;
    {
        std::shared_lock g(ResolverLock());
        // Copied out, so that a slow lookup neither blocks SetEndpointResolver nor runs a resolver
        // replaced under it.
        resolver = Resolver();
    }
    if (!resolver) return RPC_S_NO_ENDPOINT_FOUND;
    std::string found;
    RpcStatus s = resolver(address_, iface, deadline, found);
    if (s != RPC_S_OK) return s;
    if (found.empty() || CheckEndpoint(address_.protseq, found) != RPC_S_OK) return RPC_S_NO_ENDPOINT_FOUND;
    std::lock_guard g(resolved.mutex);
    resolved.endpoints[iface] = found;
    endpoint = std::move(found);
    return RPC_S_OK;
}

bool Binding::ForgetResolved(const SyntaxId &iface, const std::string &stale) {
    if (!address_.endpoint.empty()) return false;
    Resolved &resolved = this->resolved();
    std::lock_guard g(resolved.mutex);
    // Another call may have resolved it again meanwhile: that answer stays.
    if (auto it = resolved.endpoints.find(iface); it != resolved.endpoints.end() && it->second == stale)
        resolved.endpoints.erase(it);
    return true;
}

} // namespace dmi::rpc
