// The operations of the management interface after DmiRegister and DmiUnregister, with
// their wire parameters after providerHandle. Out records are allocated through
// call.memory; an out record is null unless the status is a success (0x0000 or 0x0002),
// but for the `errors` list of the adds, which carries the reasons of a failure. A null
// out pointer is kIllFormedCommand. No operation throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dmi/dmi.h"
#include "provider/database.h"
#include "provider/machine_files.h"
#include "provider/record_memory.h"
#include "provider/session.h"

namespace dmi::provider {

struct Call {
    Database &database;
    Session &session;
    RecordMemory &memory;
};

DmiErrorStatus GetVersion(const Call &call, DmiString **specLevel, DmiString **description,
                          DmiFileTypeList **fileTypes) noexcept;
DmiErrorStatus GetConfig(const Call &call, DmiString **language) noexcept;
DmiErrorStatus SetConfig(const Call &call, const DmiString *language) noexcept;
DmiErrorStatus ListComponents(const Call &call, DmiRequestMode requestMode, DmiUnsigned maxCount,
                              DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                              DmiComponentList **components) noexcept;
DmiErrorStatus ListComponentsByClass(const Call &call, DmiRequestMode requestMode, DmiUnsigned maxCount,
                                     DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                                     const DmiString *className, const DmiAttributeValues *keyList,
                                     DmiComponentList **components) noexcept;
DmiErrorStatus ListLanguages(const Call &call, DmiUnsigned maxCount, DmiId compId,
                             DmiStringList **languages) noexcept;
DmiErrorStatus ListClassNames(const Call &call, DmiUnsigned maxCount, DmiId compId,
                              DmiClassNameList **classNames) noexcept;
DmiErrorStatus ListGroups(const Call &call, DmiRequestMode requestMode, DmiUnsigned maxCount,
                          DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId, DmiId groupId,
                          DmiGroupList **groups) noexcept;
DmiErrorStatus ListAttributes(const Call &call, DmiRequestMode requestMode, DmiUnsigned maxCount,
                              DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId, DmiId groupId,
                              DmiId attribId, DmiAttributeList **attributes) noexcept;
DmiErrorStatus AddComponent(const Call &call, const DmiFileDataList *fileData, DmiId *compId,
                            DmiStringList **errors) noexcept;
DmiErrorStatus AddLanguage(const Call &call, const DmiFileDataList *fileData, DmiId compId,
                           DmiStringList **errors) noexcept;
DmiErrorStatus AddGroup(const Call &call, const DmiFileDataList *fileData, DmiId compId, DmiId *groupId,
                        DmiStringList **errors) noexcept;
DmiErrorStatus DeleteComponent(const Call &call, DmiId compId) noexcept;
DmiErrorStatus DeleteLanguage(const Call &call, const DmiString *language, DmiId compId) noexcept;
DmiErrorStatus DeleteGroup(const Call &call, DmiId compId, DmiId groupId) noexcept;
DmiErrorStatus AddRow(const Call &call, const DmiRowData *rowData) noexcept;
DmiErrorStatus DeleteRow(const Call &call, const DmiRowData *rowData) noexcept;
DmiErrorStatus GetAttribute(const Call &call, DmiId compId, DmiId groupId, DmiId attribId,
                            const DmiAttributeValues *keyList, DmiDataUnion **value) noexcept;
DmiErrorStatus SetAttribute(const Call &call, DmiId compId, DmiId groupId, DmiId attribId,
                            const DmiAttributeValues *keyList, DmiSetMode setMode,
                            const DmiDataUnion *value) noexcept;
DmiErrorStatus GetMultiple(const Call &call, const DmiMultiRowRequest *request,
                           DmiMultiRowData **rowData) noexcept;
DmiErrorStatus SetMultiple(const Call &call, DmiSetMode setMode, const DmiMultiRowData *rowData) noexcept;

// What DmiAddComponent does with a MIF text, for the files loaded at start.
DmiErrorStatus InstallComponentMif(Database &database, std::string_view text, const std::string &sourceFile,
                                   DmiId *compId, std::vector<std::string> *errors);

// Builds the replies of one operation: turns a failing allocation of call memory, or of
// the provider's own, into DMIERR_OUT_OF_MEMORY, and machine files that cannot be opened
// now into DMIERR_FILE_ERROR.
template <typename F>
DmiErrorStatus Guarded(F &&body) noexcept {
    try {
        return body();
    } catch (const MachineUnreadable &) {
        return DMIERR_FILE_ERROR;
    } catch (...) {
        return DMIERR_OUT_OF_MEMORY;
    }
}

bool IsSuccess(DmiErrorStatus status);

} // namespace dmi::provider
