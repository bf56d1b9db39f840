// The runtime's side of the endpoint mapper: registering a server's endpoints with the
// mapper of this host, and completing a binding without an endpoint by asking the mapper of
// the binding's host. Settings (environment, read at each use):
//   DMI_RPC_EPMAPPER_PORT    TCP port of endpoint mappers, default 135
//   DMI_RPC_EPMAPPER_SOCKET  name of the local mapper's socket in the runtime's local
//                            directory (DMI_RPC_LOCAL_DIR), default "epmapper"
#pragma once

#include "platform/epm/tower.h"
#include "platform/epm/uuid.h"
#include "platform/rpc/binding.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dmi::rpc::epm {

std::string MapperTcpPort();
std::string MapperSocketName();
// The local mapper's socket: the runtime's local directory and MapperSocketName().
std::string LocalMapperPath();

// One endpoint a server listens on.
struct ServerEndpoint {
    rpc::Protseq protseq = rpc::Protseq::Tcp;
    std::string host;
    std::string endpoint;
    friend bool operator==(const ServerEndpoint &, const ServerEndpoint &) = default;
};

// The towers under which an interface is reached at these endpoints. Towers carry IPv4
// addresses only: another host becomes 0.0.0.0, and is left out when an IPv4 address of the
// same endpoint is there. Nothing (and `status` says why) when an endpoint is unusable.
std::vector<Tower> towersFor(const rpc::SyntaxId &iface, std::span<const ServerEndpoint> endpoints, RpcStatus &status);

// Inserts (replace: replacing this process's earlier entries of the interface) or deletes
// one entry per endpoint and object (the nil object when none is given). When no mapper
// answers: EPT_S_CANT_PERFORM_OP, and LastMapperFailureText() says to start one. The call
// to the mapper takes at most `timeout`, or the runtime's call timeout when it is zero.
RpcStatus RegisterEndpoints(const rpc::SyntaxId &iface, std::span<const ServerEndpoint> endpoints,
                            std::span<const Uuid> objects, std::string_view annotation, bool replace,
                            rpc::Millis timeout = {});
RpcStatus UnregisterEndpoints(const rpc::SyntaxId &iface, std::span<const ServerEndpoint> endpoints,
                              std::span<const Uuid> objects);
// The reason for the last failure of the two above on this thread; empty after success.
const std::string &LastMapperFailureText();

// The runtime's endpoint resolver: ept_map at the binding's host for the interface, NDR 2.0
// and the binding's protocol sequence. EPT_S_NOT_REGISTERED when the map has no entry.
RpcStatus ResolveEndpoint(const rpc::BindingAddress &address, const rpc::SyntaxId &iface, rpc::Deadline deadline,
                          std::string &endpoint);
void InstallEndpointResolver();

} // namespace dmi::rpc::epm
