// The server side of the management interface: stubs that decode each request, call the
// manager and encode its answer. A provider implements ManagementManager and registers
// ManagementServerInterface() with the runtime.
#pragma once

#include <cstdint>

#include "dmi/dmi.h"
#include "platform/rpc/dispatch.h"
#include "wire/server_stub.h"

namespace dmi::wire::management {

using u32 = std::uint32_t;

// Out records come from context.memory. In records and everything they point to belong to
// the call. Each returns the status the client receives.
class ManagementManager {
public:
    virtual ~ManagementManager() = default;
    virtual u32 Register(ServerContext &c, u32 *providerHandle) = 0;
    virtual u32 Unregister(ServerContext &c, u32 providerHandle) = 0;
    virtual u32 GetVersion(ServerContext &c, u32 providerHandle, DmiString **specLevel,
                           DmiString **description, DmiFileTypeList **fileTypes) = 0;
    virtual u32 GetConfig(ServerContext &c, u32 providerHandle, DmiString **language) = 0;
    virtual u32 SetConfig(ServerContext &c, u32 providerHandle, DmiString *language) = 0;
    virtual u32 ListComponents(ServerContext &c, u32 providerHandle, DmiRequestMode requestMode,
                               u32 maxCount, DmiBoolean getPragma, DmiBoolean getDescription,
                               u32 compId, DmiComponentList **components) = 0;
    virtual u32 ListComponentsByClass(ServerContext &c, u32 providerHandle,
                                      DmiRequestMode requestMode, u32 maxCount,
                                      DmiBoolean getPragma, DmiBoolean getDescription,
                                      u32 compId, DmiString *className,
                                      DmiAttributeValues *keyList,
                                      DmiComponentList **components) = 0;
    virtual u32 ListLanguages(ServerContext &c, u32 providerHandle, u32 maxCount, u32 compId,
                              DmiStringList **languages) = 0;
    virtual u32 ListClassNames(ServerContext &c, u32 providerHandle, u32 maxCount, u32 compId,
                               DmiClassNameList **classNames) = 0;
    virtual u32 ListGroups(ServerContext &c, u32 providerHandle, DmiRequestMode requestMode,
                           u32 maxCount, DmiBoolean getPragma, DmiBoolean getDescription,
                           u32 compId, u32 groupId, DmiGroupList **groups) = 0;
    virtual u32 ListAttributes(ServerContext &c, u32 providerHandle, DmiRequestMode requestMode,
                               u32 maxCount, DmiBoolean getPragma, DmiBoolean getDescription,
                               u32 compId, u32 groupId, u32 attribId,
                               DmiAttributeList **attributes) = 0;
    virtual u32 AddComponent(ServerContext &c, u32 providerHandle, DmiFileDataList *fileData,
                             u32 *compId, DmiStringList **errors) = 0;
    virtual u32 AddLanguage(ServerContext &c, u32 providerHandle, DmiFileDataList *fileData,
                            u32 compId, DmiStringList **errors) = 0;
    virtual u32 AddGroup(ServerContext &c, u32 providerHandle, DmiFileDataList *fileData,
                         u32 compId, u32 *groupId, DmiStringList **errors) = 0;
    virtual u32 DeleteComponent(ServerContext &c, u32 providerHandle, u32 compId) = 0;
    virtual u32 DeleteLanguage(ServerContext &c, u32 providerHandle, DmiString *language,
                               u32 compId) = 0;
    virtual u32 DeleteGroup(ServerContext &c, u32 providerHandle, u32 compId, u32 groupId) = 0;
    virtual u32 AddRow(ServerContext &c, u32 providerHandle, DmiRowData *rowData) = 0;
    virtual u32 DeleteRow(ServerContext &c, u32 providerHandle, DmiRowData *rowData) = 0;
    virtual u32 GetAttribute(ServerContext &c, u32 providerHandle, u32 compId, u32 groupId,
                             u32 attribId, DmiAttributeValues *keyList, DmiDataUnion **value) = 0;
    virtual u32 SetAttribute(ServerContext &c, u32 providerHandle, u32 compId, u32 groupId,
                             u32 attribId, DmiAttributeValues *keyList, DmiSetMode setMode,
                             DmiDataUnion *value) = 0;
    virtual u32 GetMultiple(ServerContext &c, u32 providerHandle, DmiMultiRowRequest *request,
                            DmiMultiRowData **rowData) = 0;
    virtual u32 SetMultiple(ServerContext &c, u32 providerHandle, DmiSetMode setMode,
                            DmiMultiRowData *rowData) = 0;
};

// The manager the stubs call; one per process, set before the interface is registered.
void SetManagementManager(ManagementManager *manager) noexcept;

// The interface description with its 23 stubs, for RpcServerRegisterIf.
rpc::RPC_IF_HANDLE ManagementServerInterface() noexcept;

} // namespace dmi::wire::management
