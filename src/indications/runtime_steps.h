// The runtime operations the listener and the transport list are made of, as one table of
// function pointers. The table starts out pointing at the platform functions; tests make
// one step fail by replacing its entry and check that the clean-up undid the others.
#pragma once

#include "platform/epm/ep_registration.h"
#include "platform/rpc/api.h"

namespace dmi::indications {

struct RuntimeSteps {
    rpc::RPC_STATUS (*useAllProtseqs)(unsigned maxCalls, void *securityDescriptor) noexcept;
    rpc::RPC_STATUS (*inqBindings)(rpc::RPC_BINDING_VECTOR **bindingVector) noexcept;
    rpc::RPC_STATUS (*bindingVectorFree)(rpc::RPC_BINDING_VECTOR **bindingVector) noexcept;
    rpc::RPC_STATUS (*epRegisterNoReplace)(rpc::RPC_IF_HANDLE ifSpec, rpc::RPC_BINDING_VECTOR *bindingVector,
                                      rpc::UUID_VECTOR *uuidVector, unsigned char *annotation) noexcept;
    rpc::RPC_STATUS (*epUnregister)(rpc::RPC_IF_HANDLE ifSpec, rpc::RPC_BINDING_VECTOR *bindingVector,
                               rpc::UUID_VECTOR *uuidVector) noexcept;
    rpc::RPC_STATUS (*registerIf)(rpc::RPC_IF_HANDLE ifSpec, const rpc::Uuid *mgrTypeUuid, void *mgrEpv) noexcept;
    rpc::RPC_STATUS (*unregisterIf)(rpc::RPC_IF_HANDLE ifSpec, const rpc::Uuid *mgrTypeUuid,
                               unsigned waitForCallsToComplete) noexcept;
    rpc::RPC_STATUS (*listen)(unsigned minimumCallThreads, unsigned maxCalls, unsigned dontWait) noexcept;
    rpc::RPC_STATUS (*isServerListening)(rpc::RPC_BINDING_HANDLE binding) noexcept;
    rpc::RPC_STATUS (*stopServerListening)(rpc::RPC_BINDING_HANDLE binding) noexcept;
    rpc::RPC_STATUS (*waitServerListen)() noexcept;
    rpc::RPC_STATUS (*networkInqProtseqs)(rpc::RPC_PROTSEQ_VECTORA **protseqVector) noexcept;
    rpc::RPC_STATUS (*protseqVectorFree)(rpc::RPC_PROTSEQ_VECTORA **protseqVector) noexcept;
};

inline constexpr RuntimeSteps kPlatformSteps{
    rpc::RpcServerUseAllProtseqs, rpc::RpcServerInqBindings,   rpc::RpcBindingVectorFree,
    rpc::RpcEpRegisterNoReplaceA, rpc::RpcEpUnregister,        rpc::RpcServerRegisterIf,
    rpc::RpcServerUnregisterIf,   rpc::RpcServerListen,        rpc::RpcMgmtIsServerListening,
    rpc::RpcMgmtStopServerListening, rpc::RpcMgmtWaitServerListen, rpc::RpcNetworkInqProtseqsA,
    rpc::RpcProtseqVectorFreeA,
};

// Changed only while no start, stop or transport listing runs.
RuntimeSteps &Runtime() noexcept;

} // namespace dmi::indications
