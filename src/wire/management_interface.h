// The management interface: what a DMI service provider serves and the library calls.
#pragma once

#include <cstdint>

#include "dmi/dmi.h"
#include "platform/rpc/uuid.h"
#include "platform/ndr/operation_table.h"

namespace dmi::wire {

// The table is written in the generic engine's vocabulary.
using namespace dmi::ndr;

// 892b2b90-1532-11cf-9a39-00aa0034b922 version 2.0
extern const rpc::SyntaxId kManagementInterface;

// Operation numbers of the interface, which client and server must agree on. ManagementOperation
// turns a value into the number it hands to ManagementTable::At, so the values run from 0 without
// gaps and the table lists its entries in the same order. A new operation needs an enumerator
// here, a table entry and a higher kManagementOperations.
enum class ManagementOp : std::uint16_t {
    // The one request that carries no providerHandle; its reply supplies the handle that the other
    // 22 requests send first.
    Register = 0,
    Unregister = 1,
    // The reply holds three separate out records, so the client passes three slots and owns three
    // results on success.
    GetVersion = 2,
    GetConfig = 3,
    // The language goes by reference here, so null is refused before sending, whereas GetConfig
    // returns it as an out record.
    SetConfig = 4,
    // Sends just the six WalkRequest parameters.
    ListComponents = 5,
    // Adds className, which must not be null, and keyList, which may be null because it is
    // declared InOptional.
    ListComponentsByClass = 6,
    ListLanguages = 7,
    ListClassNames = 8,
    ListGroups = 9,
    // Adds two ids to the walk, groupId before attribId, for eight request parameters; ListGroups
    // adds groupId alone.
    ListAttributes = 10,
    // compId is an output here, followed by the error list; AddLanguage and AddGroup take it as
    // input, after fileData.
    AddComponent = 11,
    AddLanguage = 12,
    // Takes compId in the request and returns groupId ahead of the error list.
    AddGroup = 13,
    DeleteComponent = 14,
    // The language precedes compId on the wire, while DeleteGroup starts with compId.
    DeleteLanguage = 15,
    DeleteGroup = 16,
    // The request has no compId or groupId parameter of its own, just the handle and a DmiRowData
    // that must not be null; DeleteRow has the same shape.
    AddRow = 17,
    DeleteRow = 18,
    GetAttribute = 19,
    // setMode stands between the optional keyList and the required value; in SetMultiple it comes
    // straight after the handle.
    SetAttribute = 20,
    GetMultiple = 21,
    SetMultiple = 22,
};
// One more than the highest value, as numbering starts at 0: SetMultiple is 22, so the count is
// 23.
inline constexpr std::uint16_t kManagementOperations = 23;

namespace management {

using u32 = std::uint32_t;

// Every request names the registration first.
template <class... More>
using ProviderRequest = Request<In<"providerHandle", u32>, More...>;

// The listing operations start with the same six parameters.
template <class... More>
using WalkRequest = ProviderRequest<In<"requestMode", DmiRequestMode>, In<"maxCount", u32>,
                                    In<"getPragma", DmiBoolean>, In<"getDescription", DmiBoolean>,
                                    In<"compId", u32>, More...>;

using M = ManagementOp;
using ManagementTable = OperationTable<
    Operation<M::Register, "DmiRegister", Request<>, Reply<Out<"providerHandle", u32>>>,
    Operation<M::Unregister, "DmiUnregister", ProviderRequest<>, Reply<>>,
    Operation<M::GetVersion, "DmiGetVersion", ProviderRequest<>,
              Reply<OutRecord<"specLevel", DmiString>, OutRecord<"description", DmiString>,
                    OutRecord<"fileTypes", DmiFileTypeList>>>,
    Operation<M::GetConfig, "DmiGetConfig", ProviderRequest<>, Reply<OutRecord<"language", DmiString>>>,
    Operation<M::SetConfig, "DmiSetConfig", ProviderRequest<InRef<"language", DmiString>>, Reply<>>,
    Operation<M::ListComponents, "DmiListComponents", WalkRequest<>,
              Reply<OutRecord<"components", DmiComponentList>>>,
    Operation<M::ListComponentsByClass, "DmiListComponentsByClass",
              WalkRequest<InRef<"className", DmiString>, InOptional<"keyList", DmiAttributeValues>>,
              Reply<OutRecord<"components", DmiComponentList>>>,
    Operation<M::ListLanguages, "DmiListLanguages", ProviderRequest<In<"maxCount", u32>, In<"compId", u32>>,
              Reply<OutRecord<"languages", DmiStringList>>>,
    Operation<M::ListClassNames, "DmiListClassNames", ProviderRequest<In<"maxCount", u32>, In<"compId", u32>>,
              Reply<OutRecord<"classNames", DmiClassNameList>>>,
    Operation<M::ListGroups, "DmiListGroups", WalkRequest<In<"groupId", u32>>,
              Reply<OutRecord<"groups", DmiGroupList>>>,
    Operation<M::ListAttributes, "DmiListAttributes", WalkRequest<In<"groupId", u32>, In<"attribId", u32>>,
              Reply<OutRecord<"attributes", DmiAttributeList>>>,
    Operation<M::AddComponent, "DmiAddComponent", ProviderRequest<InRef<"fileData", DmiFileDataList>>,
              Reply<Out<"compId", u32>, OutRecord<"errors", DmiStringList>>>,
    Operation<M::AddLanguage, "DmiAddLanguage",
              ProviderRequest<InRef<"fileData", DmiFileDataList>, In<"compId", u32>>,
              Reply<OutRecord<"errors", DmiStringList>>>,
    Operation<M::AddGroup, "DmiAddGroup", ProviderRequest<InRef<"fileData", DmiFileDataList>, In<"compId", u32>>,
              Reply<Out<"groupId", u32>, OutRecord<"errors", DmiStringList>>>,
    Operation<M::DeleteComponent, "DmiDeleteComponent", ProviderRequest<In<"compId", u32>>, Reply<>>,
    Operation<M::DeleteLanguage, "DmiDeleteLanguage",
              ProviderRequest<InRef<"language", DmiString>, In<"compId", u32>>, Reply<>>,
    Operation<M::DeleteGroup, "DmiDeleteGroup", ProviderRequest<In<"compId", u32>, In<"groupId", u32>>, Reply<>>,
    Operation<M::AddRow, "DmiAddRow", ProviderRequest<InRef<"rowData", DmiRowData>>, Reply<>>,
    Operation<M::DeleteRow, "DmiDeleteRow", ProviderRequest<InRef<"rowData", DmiRowData>>, Reply<>>,
    Operation<M::GetAttribute, "DmiGetAttribute",
              ProviderRequest<In<"compId", u32>, In<"groupId", u32>, In<"attribId", u32>,
                              InOptional<"keyList", DmiAttributeValues>>,
              Reply<OutRecord<"value", DmiDataUnion>>>,
    Operation<M::SetAttribute, "DmiSetAttribute",
              ProviderRequest<In<"compId", u32>, In<"groupId", u32>, In<"attribId", u32>,
                              InOptional<"keyList", DmiAttributeValues>, In<"setMode", DmiSetMode>,
                              InRef<"value", DmiDataUnion>>,
              Reply<>>,
    Operation<M::GetMultiple, "DmiGetMultiple", ProviderRequest<InRef<"request", DmiMultiRowRequest>>,
              Reply<OutRecord<"rowData", DmiMultiRowData>>>,
    Operation<M::SetMultiple, "DmiSetMultiple",
              ProviderRequest<In<"setMode", DmiSetMode>, InRef<"rowData", DmiMultiRowData>>, Reply<>>>;
// Stops the build when an entry is added or dropped without changing the count. It compares sizes
// alone, so two entries in swapped places would still pass here.
static_assert(ManagementTable::size == kManagementOperations);

// Gives the table entry for an operation, for example index 9 for ListGroups. The client's
// ManagementStub and the server's Handler and Handle all go through it, so one entry sets the
// parameter types on both sides.
template <ManagementOp O>
using ManagementOperation = ManagementTable::At<static_cast<std::uint16_t>(O)>;

} // namespace management

} // namespace dmi::wire
