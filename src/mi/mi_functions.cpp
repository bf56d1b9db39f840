// The 21 MI functions. Each forwards its parameters unchanged to the one provider operation
// it stands for; the provider decides everything.
#include "frame/export.h"
#include "mi/call_frame.h"
#include "wire/management_client.h"

using namespace dmi;
namespace stub = dmi::wire::management;
using rpc::BindingRef;
using u32 = std::uint32_t;

DMI_EXPORT DmiErrorStatus DMI_API DmiGetVersion(DmiHandle handle, DmiString **specLevel,
                                                DmiString **description, DmiFileTypeList **fileTypes) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) {
        return stub::DmiGetVersion(b, ph, specLevel, description, fileTypes);
    });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiGetConfig(DmiHandle handle, DmiString **language) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) { return stub::DmiGetConfig(b, ph, language); });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiSetConfig(DmiHandle handle, DmiString *language) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) { return stub::DmiSetConfig(b, ph, language); });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiListComponents(DmiHandle handle, DmiRequestMode requestMode,
                                                    DmiUnsigned maxCount, DmiBoolean getPragma,
                                                    DmiBoolean getDescription, DmiId compId,
                                                    DmiComponentList **components) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) {
        return stub::DmiListComponents(b, ph, requestMode, maxCount, getPragma, getDescription, compId,
                                       components);
    });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiListComponentsByClass(DmiHandle handle, DmiRequestMode requestMode,
                                                           DmiUnsigned maxCount, DmiBoolean getPragma,
                                                           DmiBoolean getDescription, DmiId compId,
                                                           DmiString *className, DmiAttributeValues *keyList,
                                                           DmiComponentList **components) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) {
        return stub::DmiListComponentsByClass(b, ph, requestMode, maxCount, getPragma, getDescription,
                                              compId, className, keyList, components);
    });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiListLanguages(DmiHandle handle, DmiUnsigned maxCount, DmiId compId,
                                                   DmiStringList **languages) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) {
        return stub::DmiListLanguages(b, ph, maxCount, compId, languages);
    });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiListClassNames(DmiHandle handle, DmiUnsigned maxCount, DmiId compId,
                                                    DmiClassNameList **classNames) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) {
        return stub::DmiListClassNames(b, ph, maxCount, compId, classNames);
    });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiListGroups(DmiHandle handle, DmiRequestMode requestMode,
                                                DmiUnsigned maxCount, DmiBoolean getPragma,
                                                DmiBoolean getDescription, DmiId compId, DmiId groupId,
                                                DmiGroupList **groups) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) {
        return stub::DmiListGroups(b, ph, requestMode, maxCount, getPragma, getDescription, compId, groupId,
                                   groups);
    });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiListAttributes(DmiHandle handle, DmiRequestMode requestMode,
                                                    DmiUnsigned maxCount, DmiBoolean getPragma,
                                                    DmiBoolean getDescription, DmiId compId, DmiId groupId,
                                                    DmiId attribId, DmiAttributeList **attributes) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) {
        return stub::DmiListAttributes(b, ph, requestMode, maxCount, getPragma, getDescription, compId,
                                       groupId, attribId, attributes);
    });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiAddComponent(DmiHandle handle, DmiFileDataList *fileData, DmiId *compId,
                                                  DmiStringList **errors) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) {
        return stub::DmiAddComponent(b, ph, fileData, compId, errors);
    });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiAddLanguage(DmiHandle handle, DmiFileDataList *fileData, DmiId compId,
                                                 DmiStringList **errors) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) {
        return stub::DmiAddLanguage(b, ph, fileData, compId, errors);
    });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiAddGroup(DmiHandle handle, DmiFileDataList *fileData, DmiId compId,
                                              DmiId *groupId, DmiStringList **errors) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) {
        return stub::DmiAddGroup(b, ph, fileData, compId, groupId, errors);
    });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiDeleteComponent(DmiHandle handle, DmiId compId) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) { return stub::DmiDeleteComponent(b, ph, compId); });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiDeleteLanguage(DmiHandle handle, DmiString *language, DmiId compId) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) {
        return stub::DmiDeleteLanguage(b, ph, language, compId);
    });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiDeleteGroup(DmiHandle handle, DmiId compId, DmiId groupId) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) {
        return stub::DmiDeleteGroup(b, ph, compId, groupId);
    });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiAddRow(DmiHandle handle, DmiRowData *rowData) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) { return stub::DmiAddRow(b, ph, rowData); });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiDeleteRow(DmiHandle handle, DmiRowData *rowData) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) { return stub::DmiDeleteRow(b, ph, rowData); });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiGetAttribute(DmiHandle handle, DmiId compId, DmiId groupId, DmiId attribId,
                                                  DmiAttributeValues *keyList, DmiDataUnion **value) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) {
        return stub::DmiGetAttribute(b, ph, compId, groupId, attribId, keyList, value);
    });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiGetMultiple(DmiHandle handle, DmiMultiRowRequest *request,
                                                 DmiMultiRowData **rowData) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) {
        return stub::DmiGetMultiple(b, ph, request, rowData);
    });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiSetAttribute(DmiHandle handle, DmiId compId, DmiId groupId, DmiId attribId,
                                                  DmiAttributeValues *keyList, DmiSetMode setMode,
                                                  DmiDataUnion *value) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) {
        return stub::DmiSetAttribute(b, ph, compId, groupId, attribId, keyList, setMode, value);
    });
}

DMI_EXPORT DmiErrorStatus DMI_API DmiSetMultiple(DmiHandle handle, DmiSetMode setMode, DmiMultiRowData *rowData) {
    return mi::CallProvider(handle, [&](const BindingRef &b, u32 ph) {
        return stub::DmiSetMultiple(b, ph, setMode, rowData);
    });
}
