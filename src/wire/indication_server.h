// The server side of the indication interface: one stub per opnum, derived from the table,
// decodes the indication into call-scoped memory, hands it to the manager routine and
// answers with the routine's 32-bit result. The listener implements IndicationManager and registers
// IndicationServerInterface() with the runtime.
#pragma once

#include <cstdint>

#include "dmi/dmi.h"
#include "platform/rpc/dispatch.h"
#include "wire/indication_interface.h"

namespace dmi::wire::indication {

// One routine per opnum, typed from the table; each receives the incoming call first. The
// records and everything they point to belong to the call and are released in one sweep
// after the routine returns.
class IndicationManager {
public:
    template <IndicationOp O>
    using Handler = Routine<IndicationOperation<O>, rpc::ServerCall &>;

    virtual ~IndicationManager() = default;
    virtual Handler<I::DeliverEvent> DeliverEvent = 0;
    virtual Handler<I::ComponentAdded> ComponentAdded = 0;
    virtual Handler<I::ComponentDeleted> ComponentDeleted = 0;
    virtual Handler<I::LanguageAdded> LanguageAdded = 0;
    virtual Handler<I::LanguageDeleted> LanguageDeleted = 0;
    virtual Handler<I::GroupAdded> GroupAdded = 0;
    virtual Handler<I::GroupDeleted> GroupDeleted = 0;
    virtual Handler<I::SubscriptionNotice> SubscriptionNotice = 0;
};

// The manager the stubs call; one per process, set before the interface is registered.
// Without one, calls are refused with RPC_S_UNKNOWN_IF.
void SetIndicationManager(IndicationManager *manager) noexcept;

// The interface description with its 8 stubs, for RpcServerRegisterIf.
rpc::RPC_IF_HANDLE IndicationServerInterface() noexcept;

} // namespace dmi::wire::indication
