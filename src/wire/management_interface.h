// The management interface: what a DMI service provider serves and the library calls.
#pragma once

#include <cstdint>

#include "platform/rpc/uuid.h"

namespace dmi::wire {

// 892b2b90-1532-11cf-9a39-00aa0034b922 version 2.0
extern const rpc::SyntaxId kManagementInterface;

enum class ManagementOp : std::uint16_t {
    Register = 0,
    Unregister = 1,
    GetVersion = 2,
    GetConfig = 3,
    SetConfig = 4,
    ListComponents = 5,
    ListComponentsByClass = 6,
    ListLanguages = 7,
    ListClassNames = 8,
    ListGroups = 9,
    ListAttributes = 10,
    AddComponent = 11,
    AddLanguage = 12,
    AddGroup = 13,
    DeleteComponent = 14,
    DeleteLanguage = 15,
    DeleteGroup = 16,
    AddRow = 17,
    DeleteRow = 18,
    GetAttribute = 19,
    SetAttribute = 20,
    GetMultiple = 21,
    SetMultiple = 22,
};
inline constexpr std::uint16_t kManagementOperations = 23;

} // namespace dmi::wire
