#include "platform/rpc/binding.h"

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

std::unique_ptr<ClientConnection> Binding::TakeIdle(const std::string &endpoint, Millis lifetime) {
    std::vector<std::unique_ptr<ClientConnection>> dead; // closed outside the lock
    std::unique_ptr<ClientConnection> found;
    {
        std::lock_guard g(mutex_);
        auto now = Clock::now();
        for (std::size_t i = idle_.size(); i-- > 0;) {
            ClientConnection &c = *idle_[i];
            if (!c.Reusable(now, lifetime)) {
                dead.push_back(std::move(idle_[i]));
                idle_.erase(idle_.begin() + std::ptrdiff_t(i));
            } else if (!found && c.endpoint() == endpoint) {
                found = std::move(idle_[i]);
                idle_.erase(idle_.begin() + std::ptrdiff_t(i));
            }
        }
    }
    return found;
}

void Binding::GiveBack(std::unique_ptr<ClientConnection> connection) {
    std::lock_guard g(mutex_);
    idle_.push_back(std::move(connection));
}

std::size_t Binding::idleCount() const {
    std::lock_guard g(mutex_);
    return idle_.size();
}

} // namespace dmi::rpc
