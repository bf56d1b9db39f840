// Every status the provider answers with, in one place: several of the standard's values are
// not confirmed yet, and a correction must touch this file only.
#pragma once

#include "dmi/dmi.h"

namespace dmi::provider::status {

inline constexpr DmiErrorStatus kOk = DMIERR_NO_ERROR;
inline constexpr DmiErrorStatus kDefaultLanguageReturned = DMIERR_DEFAULT_LANGUAGE_RETURNED;

inline constexpr DmiErrorStatus kAttributeNotFound = 0x0100;
inline constexpr DmiErrorStatus kValueExceedsMaxSize = 0x0101;
inline constexpr DmiErrorStatus kComponentNotFound = 0x0102;
inline constexpr DmiErrorStatus kEnumError = 0x0103;
inline constexpr DmiErrorStatus kGroupNotFound = 0x0104;
inline constexpr DmiErrorStatus kIllegalKeys = 0x0105;
inline constexpr DmiErrorStatus kIllegalToSet = 0x0106;
inline constexpr DmiErrorStatus kOverlayNameNotFound = 0x0107;
inline constexpr DmiErrorStatus kIllegalToGet = 0x0108;
inline constexpr DmiErrorStatus kRowNotFound = 0x010A;
inline constexpr DmiErrorStatus kDirectInterfaceNotRegistered = 0x010B;
inline constexpr DmiErrorStatus kDatabaseCorrupt = 0x010C;
inline constexpr DmiErrorStatus kAttributeNotSupported = 0x010D;
inline constexpr DmiErrorStatus kValueUnknown = 0x010F;

inline constexpr DmiErrorStatus kIllFormedCommand = 0x0201;
inline constexpr DmiErrorStatus kIllegalCommand = 0x0202;
inline constexpr DmiErrorStatus kOutOfMemory = DMIERR_OUT_OF_MEMORY;
inline constexpr DmiErrorStatus kFileError = 0x020D;
inline constexpr DmiErrorStatus kBadSchemaDescriptionFile = 0x020F;
inline constexpr DmiErrorStatus kInvalidFileType = 0x0210;
inline constexpr DmiErrorStatus kUnicodeNotSupported = 0x0212;
inline constexpr DmiErrorStatus kCantUninstallSpComponent = 0x0213;

} // namespace dmi::provider::status
