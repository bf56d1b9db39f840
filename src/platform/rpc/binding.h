// A client binding: where the server is, and the pool of connections to it. Shared by
// every handle copied from it and by the calls in flight, so freeing a handle never pulls
// a connection from under a call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/settings.h"
#include "platform/rpc/socket.h"
#include "platform/rpc/transport.h"
#include "platform/rpc/uuid.h"

namespace dmi::rpc {

class ClientConnection;

struct BindingAddress {
    Protseq protseq = Protseq::Tcp;
    std::string objectUuid;
    std::string host;
    std::string endpoint; // empty: to be resolved for each interface
    std::string options;
};

// Finds the endpoint of `iface` at `address.host` for a binding that names none. Must
// return within `deadline`. The endpoint-mapper client installs one; without it, such a
// binding fails with RPC_S_NO_ENDPOINT_FOUND.
using EndpointResolver =
    std::function<RpcStatus(const BindingAddress &address, const SyntaxId &iface, Deadline deadline, std::string &endpoint)>;
void SetEndpointResolver(EndpointResolver resolver);

class Binding {
public:
    explicit Binding(BindingAddress address);
    ~Binding();
    Binding(const Binding &) = delete;
    Binding &operator=(const Binding &) = delete;

    const BindingAddress &address() const noexcept { return address_; }
    bool isServer() const noexcept { return server_; }
    void markServer() noexcept { server_ = true; }

    // The endpoint for calls of `iface`: the binding's own, or one resolved once and kept.
    RpcStatus EndpointFor(const SyntaxId &iface, Deadline deadline, std::string &endpoint);
    // An idle connection to `endpoint` that is still open and young enough as of `now`, or null.
    std::unique_ptr<ClientConnection> TakeIdle(const std::string &endpoint, Millis lifetime, Clock::time_point now);
    // Back into the pool after a call that left it in a clean state.
    void GiveBack(std::unique_ptr<ClientConnection> connection);
    std::size_t idleCount() const;

private:
    // Idle connections in shards, so that threads calling at once rarely meet on a lock: a
    // thread gives back to its own shard and takes from it first.
    struct alignas(64) Shard {
        std::mutex mutex;
        std::vector<std::unique_ptr<ClientConnection>> idle;
    };
    static constexpr std::size_t kShards = 16;
    std::unique_ptr<ClientConnection> TakeFrom(Shard &shard, const std::string &endpoint, Millis lifetime,
                                               Clock::time_point now);

    BindingAddress address_;
    bool server_ = false;
    Shard shards_[kShards];
    mutable std::mutex mutex_;
    std::map<SyntaxId, std::string> resolved_;
};

using BindingRef = std::shared_ptr<Binding>;

} // namespace dmi::rpc
