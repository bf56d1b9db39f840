// Client stubs of the management interface, one per operation, named after it. Each takes
// the provider's binding, then the operation's parameters in wire order, and returns the
// provider's status; out records are the caller's, one malloc per object. Null reference
// parameters and out slots are refused before anything is sent.
#pragma once

#include <cstdint>

#include "dmi/dmi.h"
#include "platform/rpc/binding.h"

namespace dmi::wire::management {

using rpc::BindingRef;
using u32 = std::uint32_t;

u32 DmiRegister(const BindingRef &b, u32 *providerHandle);
u32 DmiUnregister(const BindingRef &b, u32 providerHandle);
u32 DmiGetVersion(const BindingRef &b, u32 providerHandle, DmiString **specLevel,
                  DmiString **description, DmiFileTypeList **fileTypes);
u32 DmiGetConfig(const BindingRef &b, u32 providerHandle, DmiString **language);
u32 DmiSetConfig(const BindingRef &b, u32 providerHandle, DmiString *language);
u32 DmiListComponents(const BindingRef &b, u32 providerHandle, DmiRequestMode requestMode,
                      u32 maxCount, DmiBoolean getPragma, DmiBoolean getDescription, u32 compId,
                      DmiComponentList **components);
u32 DmiListComponentsByClass(const BindingRef &b, u32 providerHandle, DmiRequestMode requestMode,
                             u32 maxCount, DmiBoolean getPragma, DmiBoolean getDescription,
                             u32 compId, DmiString *className, DmiAttributeValues *keyList,
                             DmiComponentList **components);
u32 DmiListLanguages(const BindingRef &b, u32 providerHandle, u32 maxCount, u32 compId,
                     DmiStringList **languages);
u32 DmiListClassNames(const BindingRef &b, u32 providerHandle, u32 maxCount, u32 compId,
                      DmiClassNameList **classNames);
u32 DmiListGroups(const BindingRef &b, u32 providerHandle, DmiRequestMode requestMode,
                  u32 maxCount, DmiBoolean getPragma, DmiBoolean getDescription, u32 compId,
                  u32 groupId, DmiGroupList **groups);
u32 DmiListAttributes(const BindingRef &b, u32 providerHandle, DmiRequestMode requestMode,
                      u32 maxCount, DmiBoolean getPragma, DmiBoolean getDescription, u32 compId,
                      u32 groupId, u32 attribId, DmiAttributeList **attributes);
u32 DmiAddComponent(const BindingRef &b, u32 providerHandle, DmiFileDataList *fileData,
                    u32 *compId, DmiStringList **errors);
u32 DmiAddLanguage(const BindingRef &b, u32 providerHandle, DmiFileDataList *fileData,
                   u32 compId, DmiStringList **errors);
u32 DmiAddGroup(const BindingRef &b, u32 providerHandle, DmiFileDataList *fileData, u32 compId,
                u32 *groupId, DmiStringList **errors);
u32 DmiDeleteComponent(const BindingRef &b, u32 providerHandle, u32 compId);
u32 DmiDeleteLanguage(const BindingRef &b, u32 providerHandle, DmiString *language, u32 compId);
u32 DmiDeleteGroup(const BindingRef &b, u32 providerHandle, u32 compId, u32 groupId);
u32 DmiAddRow(const BindingRef &b, u32 providerHandle, DmiRowData *rowData);
u32 DmiDeleteRow(const BindingRef &b, u32 providerHandle, DmiRowData *rowData);
u32 DmiGetAttribute(const BindingRef &b, u32 providerHandle, u32 compId, u32 groupId,
                    u32 attribId, DmiAttributeValues *keyList, DmiDataUnion **value);
u32 DmiSetAttribute(const BindingRef &b, u32 providerHandle, u32 compId, u32 groupId,
                    u32 attribId, DmiAttributeValues *keyList, DmiSetMode setMode,
                    DmiDataUnion *value);
u32 DmiGetMultiple(const BindingRef &b, u32 providerHandle, DmiMultiRowRequest *request,
                   DmiMultiRowData **rowData);
u32 DmiSetMultiple(const BindingRef &b, u32 providerHandle, DmiSetMode setMode,
                   DmiMultiRowData *rowData);

} // namespace dmi::wire::management
