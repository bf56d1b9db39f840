/*
 * Calls the management operations of a provider over a binding. The functions share one path:
 * required pointers are checked, Call turns the operation into its number, one lambda writes the
 * request, another reads the reply into the caller's out pointers, and the 32-bit result of
 * CallOperation is returned unchanged. Nothing is kept between calls; apart from DmiRegister,
 * which obtains the provider handle, each function sends that handle first. The order of the Put
 * and Get calls is the wire order, so moving one changes the protocol even though it still
 * compiles.
 */
#include "wire/management_client.h"

#include "wire/client_stub.h"
#include "wire/management_interface.h"
#include "wire/management_walk.h"

namespace dmi::wire::management {
namespace {

// Both callables are forwarded as they came, so a shared constant such as kNothing and a temporary
// lambda work equally well on either side.
template <class Request, class Reply>
u32 Call(const BindingRef &b, ManagementOp op, Request &&request, Reply &&reply) {
    return CallOperation(b, kManagementInterface, static_cast<std::uint16_t>(op),
                         std::forward<Request>(request), std::forward<Reply>(reply));
}

// Stands for an empty half of a call: the request of DmiRegister, or the reply of operations that
// return nothing beyond their result.
constexpr auto kNothing = [](NdrStream &) {};

} // namespace

u32 DmiRegister(const BindingRef &b, u32 *providerHandle) {
    // Checked before the call because the reply is read only after the provider has acted; a null
    // found then would lose the new handle.
    RequireNonNull(providerHandle);
    return Call(b, ManagementOp::Register, kNothing,
                [&](NdrStream &s) { GetOutU32(s, providerHandle); });
}

u32 DmiUnregister(const BindingRef &b, u32 providerHandle) {
    return Call(b, ManagementOp::Unregister, [&](NdrStream &s) { PutScalar(s, providerHandle); },
                kNothing);
}

u32 DmiGetVersion(const BindingRef &b, u32 providerHandle, DmiString **specLevel,
                  DmiString **description, DmiFileTypeList **fileTypes) {
    // These are the addresses of the caller's pointers, which receive the decoded objects. The
    // reply has no names to match them by, so they are read in the order the provider wrote them.
    RequireNonNull(specLevel, description, fileTypes);
    return Call(b, ManagementOp::GetVersion, [&](NdrStream &s) { PutScalar(s, providerHandle); },
                [&](NdrStream &s) {
                    GetOut(s, specLevel);
                    GetOut(s, description);
                    GetOut(s, fileTypes);
                });
}

u32 DmiGetConfig(const BindingRef &b, u32 providerHandle, DmiString **language) {
    RequireNonNull(language);
    return Call(b, ManagementOp::GetConfig, [&](NdrStream &s) { PutScalar(s, providerHandle); },
                [&](NdrStream &s) { GetOut(s, language); });
}

// The string is input here, hence a single pointer and PutRef, where DmiGetConfig takes a double
// pointer and GetOut.
u32 DmiSetConfig(const BindingRef &b, u32 providerHandle, DmiString *language) {
    RequireNonNull(language);
    return Call(b, ManagementOp::SetConfig,
                [&](NdrStream &s) {
                    PutScalar(s, providerHandle);
                    PutRef(s, language);
                },
                kNothing);
}

u32 DmiListComponents(const BindingRef &b, u32 providerHandle, DmiRequestMode requestMode,
                      u32 maxCount, DmiBoolean getPragma, DmiBoolean getDescription, u32 compId,
                      DmiComponentList **components) {
    RequireNonNull(components);
    // The initializer is positional. Several fields share a type, such as getPragma and
    // getDescription, so swapping two of them would compile and send the wrong request.
    const Walk walk{providerHandle, requestMode, maxCount, getPragma, getDescription, compId};
    return Call(b, ManagementOp::ListComponents, [&](NdrStream &s) { walk.Put(s); },
                [&](NdrStream &s) { GetOut(s, components); });
}

u32 DmiListComponentsByClass(const BindingRef &b, u32 providerHandle, DmiRequestMode requestMode,
                             u32 maxCount, DmiBoolean getPragma, DmiBoolean getDescription,
                             u32 compId, DmiString *className, DmiAttributeValues *keyList,
                             DmiComponentList **components) {
    // The key list is left out of this check because it is optional: PutFull sends it as a full
    // pointer, which NDR allows to be null, while the class name goes as a reference pointer and
    // must exist.
    RequireNonNull(className, components);
    const Walk walk{providerHandle, requestMode, maxCount, getPragma, getDescription, compId};
    return Call(b, ManagementOp::ListComponentsByClass,
                [&](NdrStream &s) {
                    walk.Put(s);
                    PutRef(s, className);
                    PutFull(s, keyList);
                },
                [&](NdrStream &s) { GetOut(s, components); });
}

u32 DmiListLanguages(const BindingRef &b, u32 providerHandle, u32 maxCount, u32 compId,
                     DmiStringList **languages) {
    RequireNonNull(languages);
    return Call(b, ManagementOp::ListLanguages,
                [&](NdrStream &s) {
                    // No Walk here, since this operation has no request mode or flags. All three
                    // values are u32, so position alone separates them: handle 3, maxCount 10 and
                    // compId 1 go out as 3, 10, 1, and exchanging the last two would ask for
                    // component 10 with a count of 1.
                    PutScalar(s, providerHandle);
                    PutScalar(s, maxCount);
                    PutScalar(s, compId);
                },
                [&](NdrStream &s) { GetOut(s, languages); });
}

u32 DmiListClassNames(const BindingRef &b, u32 providerHandle, u32 maxCount, u32 compId,
                      DmiClassNameList **classNames) {
    // The request has the same layout as in DmiListLanguages; the operation number and the type of
    // the returned list are what differ.
    RequireNonNull(classNames);
    return Call(b, ManagementOp::ListClassNames,
                [&](NdrStream &s) {
                    PutScalar(s, providerHandle);
                    PutScalar(s, maxCount);
                    PutScalar(s, compId);
                },
                [&](NdrStream &s) { GetOut(s, classNames); });
}

u32 DmiListGroups(const BindingRef &b, u32 providerHandle, DmiRequestMode requestMode,
                  u32 maxCount, DmiBoolean getPragma, DmiBoolean getDescription, u32 compId,
                  u32 groupId, DmiGroupList **groups) {
    RequireNonNull(groups);
    const Walk walk{providerHandle, requestMode, maxCount, getPragma, getDescription, compId};
    return Call(b, ManagementOp::ListGroups,
                [&](NdrStream &s) {
                    // The group id is not part of Walk, so it follows the six common values.
                    walk.Put(s);
                    PutScalar(s, groupId);
                },
                [&](NdrStream &s) { GetOut(s, groups); });
}

u32 DmiListAttributes(const BindingRef &b, u32 providerHandle, DmiRequestMode requestMode,
                      u32 maxCount, DmiBoolean getPragma, DmiBoolean getDescription, u32 compId,
                      u32 groupId, u32 attribId, DmiAttributeList **attributes) {
    RequireNonNull(attributes);
    const Walk walk{providerHandle, requestMode, maxCount, getPragma, getDescription, compId};
    return Call(b, ManagementOp::ListAttributes,
                [&](NdrStream &s) {
                    // Extends the DmiListGroups request by one more id, going from component to
                    // group to attribute.
                    walk.Put(s);
                    PutScalar(s, groupId);
                    PutScalar(s, attribId);
                },
                [&](NdrStream &s) { GetOut(s, attributes); });
}

u32 DmiAddComponent(const BindingRef &b, u32 providerHandle, DmiFileDataList *fileData,
                    u32 *compId, DmiStringList **errors) {
    // The component id is an output here, so its address is checked; in DmiAddLanguage and
    // DmiAddGroup it is an input passed by value.
    RequireNonNull(fileData, compId, errors);
    return Call(b, ManagementOp::AddComponent,
                [&](NdrStream &s) {
                    PutScalar(s, providerHandle);
                    PutRef(s, fileData);
                },
                [&](NdrStream &s) {
                    // The id precedes the error list in the reply, and reading them the other way
                    // round would take the id for the start of a list.
                    GetOutU32(s, compId);
                    GetOut(s, errors);
                });
}

u32 DmiAddLanguage(const BindingRef &b, u32 providerHandle, DmiFileDataList *fileData,
                   u32 compId, DmiStringList **errors) {
    RequireNonNull(fileData, errors);
    return Call(b, ManagementOp::AddLanguage,
                [&](NdrStream &s) {
                    PutScalar(s, providerHandle);
                    PutRef(s, fileData);
                    // The component id comes after the file data, not next to the handle as in
                    // most requests that carry one.
                    PutScalar(s, compId);
                },
                [&](NdrStream &s) { GetOut(s, errors); });
}

u32 DmiAddGroup(const BindingRef &b, u32 providerHandle, DmiFileDataList *fileData, u32 compId,
                u32 *groupId, DmiStringList **errors) {
    RequireNonNull(fileData, groupId, errors);
    return Call(b, ManagementOp::AddGroup,
                [&](NdrStream &s) {
                    PutScalar(s, providerHandle);
                    PutRef(s, fileData);
                    PutScalar(s, compId);
                },
                [&](NdrStream &s) {
                    // Only the new group id comes back; the component id was sent in the request
                    // and is not echoed.
                    GetOutU32(s, groupId);
                    GetOut(s, errors);
                });
}

// With nothing but scalars to send there is no pointer to check, and the result is the only
// answer.
u32 DmiDeleteComponent(const BindingRef &b, u32 providerHandle, u32 compId) {
    return Call(b, ManagementOp::DeleteComponent,
                [&](NdrStream &s) {
                    PutScalar(s, providerHandle);
                    PutScalar(s, compId);
                },
                kNothing);
}

u32 DmiDeleteLanguage(const BindingRef &b, u32 providerHandle, DmiString *language, u32 compId) {
    RequireNonNull(language);
    return Call(b, ManagementOp::DeleteLanguage,
                [&](NdrStream &s) {
                    PutScalar(s, providerHandle);
                    // The language goes before the component id, the reverse of the
                    // DmiLanguageDeleted indication, so the two encoders cannot be merged as they
                    // stand.
                    PutRef(s, language);
                    PutScalar(s, compId);
                },
                kNothing);
}

u32 DmiDeleteGroup(const BindingRef &b, u32 providerHandle, u32 compId, u32 groupId) {
    return Call(b, ManagementOp::DeleteGroup,
                [&](NdrStream &s) {
                    PutScalar(s, providerHandle);
                    PutScalar(s, compId);
                    PutScalar(s, groupId);
                },
                kNothing);
}

u32 DmiAddRow(const BindingRef &b, u32 providerHandle, DmiRowData *rowData) {
    RequireNonNull(rowData);
    return Call(b, ManagementOp::AddRow,
                [&](NdrStream &s) {
                    PutScalar(s, providerHandle);
                    PutRef(s, rowData);
                },
                kNothing);
}

// Sends the same layout as DmiAddRow, so the operation number alone decides whether the row is
// added or deleted.
u32 DmiDeleteRow(const BindingRef &b, u32 providerHandle, DmiRowData *rowData) {
    RequireNonNull(rowData);
    return Call(b, ManagementOp::DeleteRow,
                [&](NdrStream &s) {
                    PutScalar(s, providerHandle);
                    PutRef(s, rowData);
                },
                kNothing);
}

u32 DmiGetAttribute(const BindingRef &b, u32 providerHandle, u32 compId, u32 groupId,
                    u32 attribId, DmiAttributeValues *keyList, DmiDataUnion **value) {
    // Only the output is required. The key list may be null and is still written by PutFull, so
    // its place in the request is never skipped.
    RequireNonNull(value);
    return Call(b, ManagementOp::GetAttribute,
                [&](NdrStream &s) {
                    PutScalar(s, providerHandle);
                    PutScalar(s, compId);
                    PutScalar(s, groupId);
                    PutScalar(s, attribId);
                    PutFull(s, keyList);
                },
                [&](NdrStream &s) { GetOut(s, value); });
}

u32 DmiSetAttribute(const BindingRef &b, u32 providerHandle, u32 compId, u32 groupId,
                    u32 attribId, DmiAttributeValues *keyList, DmiSetMode setMode,
                    DmiDataUnion *value) {
    RequireNonNull(value);
    return Call(b, ManagementOp::SetAttribute,
                [&](NdrStream &s) {
                    PutScalar(s, providerHandle);
                    PutScalar(s, compId);
                    PutScalar(s, groupId);
                    PutScalar(s, attribId);
                    PutFull(s, keyList);
                    // The mode sits between the optional key list and the value. The value is
                    // input here, so it is a single pointer sent by PutRef, unlike the double
                    // pointer that DmiGetAttribute fills.
                    PutScalar(s, setMode);
                    PutRef(s, value);
                },
                kNothing);
}

u32 DmiGetMultiple(const BindingRef &b, u32 providerHandle, DmiMultiRowRequest *request,
                   DmiMultiRowData **rowData) {
    // One check covers both directions: the request record to send and the address that receives
    // the rows.
    RequireNonNull(request, rowData);
    return Call(b, ManagementOp::GetMultiple,
                [&](NdrStream &s) {
                    PutScalar(s, providerHandle);
                    PutRef(s, request);
                },
                [&](NdrStream &s) { GetOut(s, rowData); });
}

u32 DmiSetMultiple(const BindingRef &b, u32 providerHandle, DmiSetMode setMode,
                   DmiMultiRowData *rowData) {
    RequireNonNull(rowData);
    return Call(b, ManagementOp::SetMultiple,
                [&](NdrStream &s) {
                    PutScalar(s, providerHandle);
                    // The mode comes straight after the handle, ahead of the rows it applies to,
                    // whereas DmiSetAttribute sends it after the ids and keys.
                    PutScalar(s, setMode);
                    PutRef(s, rowData);
                },
                kNothing);
}

} // namespace dmi::wire::management
