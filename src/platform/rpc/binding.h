// A client binding: where the server is, and the pool of connections to it, which every
// binding to the same address shares. Shared by every handle copied from it and by the
// calls in flight, so freeing a handle never pulls a connection from under a call. A
// process may hold a great many (a registration each), so a binding holds its address and
// little else: endpoints looked up for it get their room only once one is.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/rpc/connection_pool.h"
#include "platform/rpc/security.h"
#include "platform/rpc/settings.h"
#include "platform/rpc/socket.h"
#include "platform/rpc/transport.h"
#include "platform/rpc/uuid.h"

namespace dmi::rpc {

struct BindingAddress {
    Protseq protseq = Protseq::Tcp;
    std::string objectUuid;
    std::string host;
    std::string endpoint; // empty: to be resolved for each interface
    std::string options;
};

// What the calls of a binding authenticate with: each connection opened for them gets a
// context of its own from `mechanism`.
struct BindingSecurity {
    ClientSecurity asked;
    std::shared_ptr<SecurityMechanism> mechanism;
};

// Finds the endpoint of `iface` at `address.host` for a binding that names none. Must
// return within `deadline`. The endpoint-mapper client installs one; without it, such a
// binding fails with RPC_S_NO_ENDPOINT_FOUND.
using EndpointResolver =
    std::function<RpcStatus(const BindingAddress &address, const SyntaxId &iface, Deadline deadline, std::string &endpoint)>;
void SetEndpointResolver(EndpointResolver resolver);

class Binding {
public:
    // `security` null: calls go unauthenticated.
    explicit Binding(BindingAddress address, std::shared_ptr<const BindingSecurity> security = nullptr);
    ~Binding();
    Binding(const Binding &) = delete;
    Binding &operator=(const Binding &) = delete;

    const BindingAddress &address() const noexcept { return address_; }
    const BindingSecurity *security() const noexcept { return security_.get(); }
    bool isServer() const noexcept { return server_; }
    void markServer() noexcept { server_ = true; }

    // The endpoint for calls of `iface`: the binding's own, or one resolved once and kept.
    RpcStatus EndpointFor(const SyntaxId &iface, Deadline deadline, std::string &endpoint);
    // True when the endpoint was resolved: `stale` is forgotten, so that the next
    // EndpointFor asks again (a server that came back elsewhere). False for a binding's
    // own endpoint, which is never asked for.
    bool ForgetResolved(const SyntaxId &iface, const std::string &stale);
    ConnectionPool &pool() const noexcept { return *pool_; }

private:
    struct Resolved {
        std::mutex mutex;
        std::map<SyntaxId, std::string> endpoints;
    };
    Resolved &resolved();

    BindingAddress address_;
    std::shared_ptr<const BindingSecurity> security_;
    bool server_ = false;
    std::shared_ptr<ConnectionPool> pool_;
    std::atomic<Resolved *> resolved_{nullptr}; // made by the first lookup; never replaced
};

using BindingRef = std::shared_ptr<Binding>;

} // namespace dmi::rpc
