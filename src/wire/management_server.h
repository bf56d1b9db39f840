// The server side of the management interface: stubs, made from its table, that decode each
// request, call the manager and encode its answer. A provider implements ManagementManager and registers
// ManagementServerInterface() with the runtime.
#pragma once

#include <cstdint>

#include "dmi/dmi.h"
#include "platform/rpc/dispatch.h"
#include "wire/management_interface.h"
#include "wire/server_stub.h"

namespace dmi::wire::management {

// One routine per operation, typed from the table (management_interface.h): the context,
// then the request's parameters, then the reply's. Out records come from context.memory. In
// records and everything they point to belong to the call. Each returns the status the
// client receives.
class ManagementManager {
public:
    template <ManagementOp O>
    using Handler = Routine<ManagementOperation<O>, ServerContext &>;

    virtual ~ManagementManager() = default;
    virtual Handler<M::Register> Register = 0;
    virtual Handler<M::Unregister> Unregister = 0;
    virtual Handler<M::GetVersion> GetVersion = 0;
    virtual Handler<M::GetConfig> GetConfig = 0;
    virtual Handler<M::SetConfig> SetConfig = 0;
    virtual Handler<M::ListComponents> ListComponents = 0;
    virtual Handler<M::ListComponentsByClass> ListComponentsByClass = 0;
    virtual Handler<M::ListLanguages> ListLanguages = 0;
    virtual Handler<M::ListClassNames> ListClassNames = 0;
    virtual Handler<M::ListGroups> ListGroups = 0;
    virtual Handler<M::ListAttributes> ListAttributes = 0;
    virtual Handler<M::AddComponent> AddComponent = 0;
    virtual Handler<M::AddLanguage> AddLanguage = 0;
    virtual Handler<M::AddGroup> AddGroup = 0;
    virtual Handler<M::DeleteComponent> DeleteComponent = 0;
    virtual Handler<M::DeleteLanguage> DeleteLanguage = 0;
    virtual Handler<M::DeleteGroup> DeleteGroup = 0;
    virtual Handler<M::AddRow> AddRow = 0;
    virtual Handler<M::DeleteRow> DeleteRow = 0;
    virtual Handler<M::GetAttribute> GetAttribute = 0;
    virtual Handler<M::SetAttribute> SetAttribute = 0;
    virtual Handler<M::GetMultiple> GetMultiple = 0;
    virtual Handler<M::SetMultiple> SetMultiple = 0;
};

// The manager the stubs call; one per process, set before the interface is registered.
void SetManagementManager(ManagementManager *manager) noexcept;

// The interface description with its 23 stubs, for RpcServerRegisterIf.
rpc::RPC_IF_HANDLE ManagementServerInterface() noexcept;

} // namespace dmi::wire::management
