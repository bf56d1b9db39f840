// The management interface served from the provider's database: each operation finds the
// caller's registration, then runs the database operation of the same name with the call's
// memory as the place of its out records.
#pragma once

#include <memory>

#include "provider/database.h"
#include "provider/log.h"
#include "provider/operations.h"
#include "provider/registrations.h"
#include "wire/management_server.h"

namespace dmi::provider {

using wire::ServerContext;
using wire::management::u32;

class ProviderManager final : public wire::management::ManagementManager {
public:
    ProviderManager(Database &database, Registrations &registrations, const Log &log)
        : database_(database), registrations_(registrations), log_(log) {}

    u32 Register(ServerContext &c, u32 *providerHandle) override;
    u32 Unregister(ServerContext &c, u32 providerHandle) override;
    u32 GetVersion(ServerContext &c, u32 providerHandle, DmiString **specLevel, DmiString **description,
                   DmiFileTypeList **fileTypes) override;
    u32 GetConfig(ServerContext &c, u32 providerHandle, DmiString **language) override;
    u32 SetConfig(ServerContext &c, u32 providerHandle, DmiString *language) override;
    u32 ListComponents(ServerContext &c, u32 providerHandle, DmiRequestMode requestMode, u32 maxCount,
                       DmiBoolean getPragma, DmiBoolean getDescription, u32 compId,
                       DmiComponentList **components) override;
    u32 ListComponentsByClass(ServerContext &c, u32 providerHandle, DmiRequestMode requestMode, u32 maxCount,
                              DmiBoolean getPragma, DmiBoolean getDescription, u32 compId, DmiString *className,
                              DmiAttributeValues *keyList, DmiComponentList **components) override;
    u32 ListLanguages(ServerContext &c, u32 providerHandle, u32 maxCount, u32 compId,
                      DmiStringList **languages) override;
    u32 ListClassNames(ServerContext &c, u32 providerHandle, u32 maxCount, u32 compId,
                       DmiClassNameList **classNames) override;
    u32 ListGroups(ServerContext &c, u32 providerHandle, DmiRequestMode requestMode, u32 maxCount,
                   DmiBoolean getPragma, DmiBoolean getDescription, u32 compId, u32 groupId,
                   DmiGroupList **groups) override;
    u32 ListAttributes(ServerContext &c, u32 providerHandle, DmiRequestMode requestMode, u32 maxCount,
                       DmiBoolean getPragma, DmiBoolean getDescription, u32 compId, u32 groupId, u32 attribId,
                       DmiAttributeList **attributes) override;
    u32 AddComponent(ServerContext &c, u32 providerHandle, DmiFileDataList *fileData, u32 *compId,
                     DmiStringList **errors) override;
    u32 AddLanguage(ServerContext &c, u32 providerHandle, DmiFileDataList *fileData, u32 compId,
                    DmiStringList **errors) override;
    u32 AddGroup(ServerContext &c, u32 providerHandle, DmiFileDataList *fileData, u32 compId, u32 *groupId,
                 DmiStringList **errors) override;
    u32 DeleteComponent(ServerContext &c, u32 providerHandle, u32 compId) override;
    u32 DeleteLanguage(ServerContext &c, u32 providerHandle, DmiString *language, u32 compId) override;
    u32 DeleteGroup(ServerContext &c, u32 providerHandle, u32 compId, u32 groupId) override;
    u32 AddRow(ServerContext &c, u32 providerHandle, DmiRowData *rowData) override;
    u32 DeleteRow(ServerContext &c, u32 providerHandle, DmiRowData *rowData) override;
    u32 GetAttribute(ServerContext &c, u32 providerHandle, u32 compId, u32 groupId, u32 attribId,
                     DmiAttributeValues *keyList, DmiDataUnion **value) override;
    u32 SetAttribute(ServerContext &c, u32 providerHandle, u32 compId, u32 groupId, u32 attribId,
                     DmiAttributeValues *keyList, DmiSetMode setMode, DmiDataUnion *value) override;
    u32 GetMultiple(ServerContext &c, u32 providerHandle, DmiMultiRowRequest *request,
                    DmiMultiRowData **rowData) override;
    u32 SetMultiple(ServerContext &c, u32 providerHandle, DmiSetMode setMode, DmiMultiRowData *rowData) override;

private:
    template <typename Operation>
    u32 Serve(ServerContext &c, const char *name, u32 providerHandle, Operation &&operation);

    Database &database_;
    Registrations &registrations_;
    const Log &log_;
};

} // namespace dmi::provider
