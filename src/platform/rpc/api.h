// The runtime's operations under their platform names, for the code that is written
// against them. Handles are plain pointers; every function returns a status and throws
// nothing, except RpcRaiseException (status.h), which exists to throw.
#pragma once

#include <cstdint>

#include "platform/rpc/binding.h"
#include "platform/rpc/counters.h"
#include "platform/rpc/dispatch.h"
#include "platform/dce/status.h"

namespace dmi::rpc {

using RPC_STATUS = RpcStatus;

// A client or server binding handle. It shares the binding with its copies and with the
// calls in flight.
struct BindingHandle {
    BindingRef binding;
};
using RPC_BINDING_HANDLE = BindingHandle *;

struct RPC_BINDING_VECTOR {
    std::uint32_t Count;
    RPC_BINDING_HANDLE *BindingH;
};

struct RPC_PROTSEQ_VECTORA {
    std::uint32_t Count;
    unsigned char **Protseq;
};

inline constexpr unsigned RPC_C_PROTSEQ_MAX_REQS_DEFAULT = 10;
inline constexpr unsigned RPC_C_LISTEN_MAX_CALLS_DEFAULT = 1234;

// Strings the runtime returns are freed with RpcStringFreeA.
RPC_STATUS RpcStringBindingComposeA(const unsigned char *objUuid, const unsigned char *protseq,
                                    const unsigned char *networkAddr, const unsigned char *endpoint,
                                    const unsigned char *options, unsigned char **stringBinding) noexcept;
RPC_STATUS RpcStringBindingParseA(const unsigned char *stringBinding, unsigned char **objUuid,
                                  unsigned char **protseq, unsigned char **networkAddr, unsigned char **endpoint,
                                  unsigned char **networkOptions) noexcept;
RPC_STATUS RpcStringFreeA(unsigned char **string) noexcept;

RPC_STATUS RpcBindingFromStringBindingA(const unsigned char *stringBinding, RPC_BINDING_HANDLE *binding) noexcept;
RPC_STATUS RpcBindingToStringBindingA(RPC_BINDING_HANDLE binding, unsigned char **stringBinding) noexcept;
RPC_STATUS RpcBindingCopy(RPC_BINDING_HANDLE source, RPC_BINDING_HANDLE *destination) noexcept;
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE *binding) noexcept;

// Authentication of a binding. RpcBindingFromStringBindingA gives a binding what the
// settings ask for (DMI_RPC_AUTHN ...); RpcBindingSetAuthInfoA replaces it for this handle
// alone (copies made before keep theirs; calls in flight finish as they began).
inline constexpr unsigned long RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr unsigned long RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr unsigned long RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr unsigned long RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr unsigned long RPC_C_AUTHN_LEVEL_PKT = 4;
inline constexpr unsigned long RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
inline constexpr unsigned long RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr unsigned long RPC_C_AUTHN_NONE = 0;
inline constexpr unsigned long RPC_C_AUTHN_GSS_NEGOTIATE = 9;
inline constexpr unsigned long RPC_C_AUTHN_WINNT = 10;
inline constexpr unsigned long RPC_C_AUTHN_GSS_KERBEROS = 16;
inline constexpr unsigned long RPC_C_AUTHN_DEFAULT = 0xffffffff;
inline constexpr unsigned long RPC_C_AUTHZ_NONE = 0;
inline constexpr unsigned long RPC_C_AUTHZ_NAME = 1;

// serverPrincipal null: DMI_RPC_SERVER_PRINCIPAL, else "host/<node>". Level default:
// integrity; authnSvc default: the settings' type, else negotiate; either none: no
// authentication. Credentials are the process's (authIdentity must be null: else 1749);
// authzSvc none or name. 1747 an unknown service, 1748 an unknown level.
RPC_STATUS RpcBindingSetAuthInfoA(RPC_BINDING_HANDLE binding, const unsigned char *serverPrincipal,
                                  unsigned long authnLevel, unsigned long authnSvc, void *authIdentity,
                                  unsigned long authzSvc) noexcept;
// Each out may be null; the principal is freed with RpcStringFreeA. RPC_S_BINDING_HAS_NO_AUTH
// for a binding that does not authenticate.
RPC_STATUS RpcBindingInqAuthInfoA(RPC_BINDING_HANDLE binding, unsigned char **serverPrincipal,
                                  unsigned long *authnLevel, unsigned long *authnSvc, void **authIdentity,
                                  unsigned long *authzSvc) noexcept;

RPC_STATUS RpcNetworkInqProtseqsA(RPC_PROTSEQ_VECTORA **protseqVector) noexcept;
RPC_STATUS RpcProtseqVectorFreeA(RPC_PROTSEQ_VECTORA **protseqVector) noexcept;

// The process's server. maxCalls and securityDescriptor of the Use functions are accepted
// and not used: the limits are those of RpcServerListen and the settings.
RPC_STATUS RpcServerUseAllProtseqs(unsigned maxCalls, void *securityDescriptor) noexcept;
RPC_STATUS RpcServerUseProtseqEpA(const unsigned char *protseq, unsigned maxCalls, const unsigned char *endpoint,
                                  void *securityDescriptor) noexcept;
RPC_STATUS RpcServerInqBindings(RPC_BINDING_VECTOR **bindingVector) noexcept;
RPC_STATUS RpcBindingVectorFree(RPC_BINDING_VECTOR **bindingVector) noexcept;
// Manager types and entry-point vectors are not supported: both must be null.
RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE ifSpec, const Uuid *mgrTypeUuid, void *mgrEpv) noexcept;
// A null ifSpec unregisters every interface. Calls in progress always complete.
RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE ifSpec, const Uuid *mgrTypeUuid,
                                 unsigned waitForCallsToComplete) noexcept;
// dontWait 0 waits as RpcMgmtWaitServerListen does.
RPC_STATUS RpcServerListen(unsigned minimumCallThreads, unsigned maxCalls, unsigned dontWait) noexcept;
// Only the process's own server (a null binding) can be asked or stopped.
RPC_STATUS RpcMgmtIsServerListening(RPC_BINDING_HANDLE binding) noexcept;
RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE binding) noexcept;
RPC_STATUS RpcMgmtWaitServerListen() noexcept;

// Counters, in the order calls in, calls out, PDUs in, PDUs out (see counters.h for all).
struct RPC_STATS_VECTOR {
    std::uint32_t Count;
    std::uint32_t Stats[4];
};
RPC_STATUS RpcMgmtInqStats(RPC_BINDING_HANDLE binding, RPC_STATS_VECTOR **statistics) noexcept;
RPC_STATUS RpcMgmtStatsVectorFree(RPC_STATS_VECTOR **statistics) noexcept;

} // namespace dmi::rpc
