// The server side of the indication interface: one stub per opnum decodes the indication
// into call-scoped memory, hands it to the manager routine and answers with the routine's
// 32-bit result. The listener implements IndicationManager and registers
// IndicationServerInterface() with the runtime.
#pragma once

#include <cstdint>

#include "dmi/dmi.h"
#include "platform/rpc/dispatch.h"

namespace dmi::wire::indication {

using u32 = std::uint32_t;

// One routine per opnum; each receives the incoming call first. The records and everything
// they point to belong to the call and are released in one sweep after the routine returns.
class IndicationManager {
public:
    virtual ~IndicationManager() = default;
    virtual u32 DeliverEvent(rpc::ServerCall &call, u32 handle, DmiNodeAddress *sender, DmiString *language,
                             u32 compId, DmiTimestamp *timestamp, DmiMultiRowData *rowData) = 0;
    virtual u32 ComponentAdded(rpc::ServerCall &call, u32 handle, DmiNodeAddress *sender,
                               DmiComponentInfo *info) = 0;
    virtual u32 ComponentDeleted(rpc::ServerCall &call, u32 handle, DmiNodeAddress *sender, u32 compId) = 0;
    virtual u32 LanguageAdded(rpc::ServerCall &call, u32 handle, DmiNodeAddress *sender, u32 compId,
                              DmiString *language) = 0;
    virtual u32 LanguageDeleted(rpc::ServerCall &call, u32 handle, DmiNodeAddress *sender, u32 compId,
                                DmiString *language) = 0;
    virtual u32 GroupAdded(rpc::ServerCall &call, u32 handle, DmiNodeAddress *sender, u32 compId,
                           DmiGroupInfo *info) = 0;
    virtual u32 GroupDeleted(rpc::ServerCall &call, u32 handle, DmiNodeAddress *sender, u32 compId,
                             u32 groupId) = 0;
    virtual u32 SubscriptionNotice(rpc::ServerCall &call, u32 handle, DmiNodeAddress *sender,
                                   DmiBoolean expired, DmiRowData *rowData) = 0;
};

// The manager the stubs call; one per process, set before the interface is registered.
// Without one, calls are refused with RPC_S_UNKNOWN_IF.
void SetIndicationManager(IndicationManager *manager) noexcept;

// The interface description with its 8 stubs, for RpcServerRegisterIf.
rpc::RPC_IF_HANDLE IndicationServerInterface() noexcept;

} // namespace dmi::wire::indication
