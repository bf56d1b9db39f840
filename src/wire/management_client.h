// Client stubs of the management interface, one per operation, named after it and derived
// from the table (management_interface.h). Each takes the provider's binding, then the
// operation's parameters in wire order, and returns the provider's status; out records are
// the caller's, one malloc per object. Null reference parameters and out slots are refused
// before anything is sent.
#pragma once

#include "wire/client_stub.h"
#include "wire/management_interface.h"

namespace dmi::wire::management {

using rpc::BindingRef;

template <ManagementOp O>
using ManagementStub = ClientStub<ManagementOperation<O>, &kManagementInterface>;

inline constexpr ManagementStub<M::Register> DmiRegister{};
inline constexpr ManagementStub<M::Unregister> DmiUnregister{};
inline constexpr ManagementStub<M::GetVersion> DmiGetVersion{};
inline constexpr ManagementStub<M::GetConfig> DmiGetConfig{};
inline constexpr ManagementStub<M::SetConfig> DmiSetConfig{};
inline constexpr ManagementStub<M::ListComponents> DmiListComponents{};
inline constexpr ManagementStub<M::ListComponentsByClass> DmiListComponentsByClass{};
inline constexpr ManagementStub<M::ListLanguages> DmiListLanguages{};
inline constexpr ManagementStub<M::ListClassNames> DmiListClassNames{};
inline constexpr ManagementStub<M::ListGroups> DmiListGroups{};
inline constexpr ManagementStub<M::ListAttributes> DmiListAttributes{};
inline constexpr ManagementStub<M::AddComponent> DmiAddComponent{};
inline constexpr ManagementStub<M::AddLanguage> DmiAddLanguage{};
inline constexpr ManagementStub<M::AddGroup> DmiAddGroup{};
inline constexpr ManagementStub<M::DeleteComponent> DmiDeleteComponent{};
inline constexpr ManagementStub<M::DeleteLanguage> DmiDeleteLanguage{};
inline constexpr ManagementStub<M::DeleteGroup> DmiDeleteGroup{};
inline constexpr ManagementStub<M::AddRow> DmiAddRow{};
inline constexpr ManagementStub<M::DeleteRow> DmiDeleteRow{};
inline constexpr ManagementStub<M::GetAttribute> DmiGetAttribute{};
inline constexpr ManagementStub<M::SetAttribute> DmiSetAttribute{};
inline constexpr ManagementStub<M::GetMultiple> DmiGetMultiple{};
inline constexpr ManagementStub<M::SetMultiple> DmiSetMultiple{};

} // namespace dmi::wire::management
