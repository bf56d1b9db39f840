// The 21 MI functions. Each forwards its parameters unchanged to the one provider operation
// it stands for, whose stub the management table gives; the provider decides everything.
#include "frame/export.h"
#include "mi/call_frame.h"

using namespace dmi;
using wire::management::M;

DMI_EXPORT DmiErrorStatus DMI_API DmiGetVersion(DmiHandle handle, DmiString **specLevel, DmiString **description,
                                                DmiFileTypeList **fileTypes) {
    return mi::Forward<M::GetVersion>(handle, specLevel, description, fileTypes);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiGetConfig(DmiHandle handle, DmiString **language) {
    return mi::Forward<M::GetConfig>(handle, language);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiSetConfig(DmiHandle handle, DmiString *language) {
    return mi::Forward<M::SetConfig>(handle, language);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiListComponents(DmiHandle handle, DmiRequestMode requestMode, DmiUnsigned maxCount,
                                                    DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                                                    DmiComponentList **components) {
    return mi::Forward<M::ListComponents>(handle, requestMode, maxCount, getPragma, getDescription, compId, components);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiListComponentsByClass(DmiHandle handle, DmiRequestMode requestMode,
                                                           DmiUnsigned maxCount, DmiBoolean getPragma,
                                                           DmiBoolean getDescription, DmiId compId,
                                                           DmiString *className, DmiAttributeValues *keyList,
                                                           DmiComponentList **components) {
    return mi::Forward<M::ListComponentsByClass>(handle, requestMode, maxCount, getPragma, getDescription, compId,
                                                 className, keyList, components);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiListLanguages(DmiHandle handle, DmiUnsigned maxCount, DmiId compId,
                                                   DmiStringList **languages) {
    return mi::Forward<M::ListLanguages>(handle, maxCount, compId, languages);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiListClassNames(DmiHandle handle, DmiUnsigned maxCount, DmiId compId,
                                                    DmiClassNameList **classNames) {
    return mi::Forward<M::ListClassNames>(handle, maxCount, compId, classNames);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiListGroups(DmiHandle handle, DmiRequestMode requestMode, DmiUnsigned maxCount,
                                                DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                                                DmiId groupId, DmiGroupList **groups) {
    return mi::Forward<M::ListGroups>(handle, requestMode, maxCount, getPragma, getDescription, compId, groupId,
                                      groups);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiListAttributes(DmiHandle handle, DmiRequestMode requestMode, DmiUnsigned maxCount,
                                                    DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                                                    DmiId groupId, DmiId attribId, DmiAttributeList **attributes) {
    return mi::Forward<M::ListAttributes>(handle, requestMode, maxCount, getPragma, getDescription, compId, groupId,
                                          attribId, attributes);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiAddComponent(DmiHandle handle, DmiFileDataList *fileData, DmiId *compId,
                                                  DmiStringList **errors) {
    return mi::Forward<M::AddComponent>(handle, fileData, compId, errors);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiAddLanguage(DmiHandle handle, DmiFileDataList *fileData, DmiId compId,
                                                 DmiStringList **errors) {
    return mi::Forward<M::AddLanguage>(handle, fileData, compId, errors);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiAddGroup(DmiHandle handle, DmiFileDataList *fileData, DmiId compId, DmiId *groupId,
                                              DmiStringList **errors) {
    return mi::Forward<M::AddGroup>(handle, fileData, compId, groupId, errors);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiDeleteComponent(DmiHandle handle, DmiId compId) {
    return mi::Forward<M::DeleteComponent>(handle, compId);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiDeleteLanguage(DmiHandle handle, DmiString *language, DmiId compId) {
    return mi::Forward<M::DeleteLanguage>(handle, language, compId);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiDeleteGroup(DmiHandle handle, DmiId compId, DmiId groupId) {
    return mi::Forward<M::DeleteGroup>(handle, compId, groupId);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiAddRow(DmiHandle handle, DmiRowData *rowData) {
    return mi::Forward<M::AddRow>(handle, rowData);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiDeleteRow(DmiHandle handle, DmiRowData *rowData) {
    return mi::Forward<M::DeleteRow>(handle, rowData);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiGetAttribute(DmiHandle handle, DmiId compId, DmiId groupId, DmiId attribId,
                                                  DmiAttributeValues *keyList, DmiDataUnion **value) {
    return mi::Forward<M::GetAttribute>(handle, compId, groupId, attribId, keyList, value);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiGetMultiple(DmiHandle handle, DmiMultiRowRequest *request,
                                                 DmiMultiRowData **rowData) {
    return mi::Forward<M::GetMultiple>(handle, request, rowData);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiSetAttribute(DmiHandle handle, DmiId compId, DmiId groupId, DmiId attribId,
                                                  DmiAttributeValues *keyList, DmiSetMode setMode,
                                                  DmiDataUnion *value) {
    return mi::Forward<M::SetAttribute>(handle, compId, groupId, attribId, keyList, setMode, value);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiSetMultiple(DmiHandle handle, DmiSetMode setMode, DmiMultiRowData *rowData) {
    return mi::Forward<M::SetMultiple>(handle, setMode, rowData);
}
