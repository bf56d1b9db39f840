// The statuses the provider answers with, by the names its code uses; the values are the
// public header's, the one place to correct them.
#pragma once

#include "dmi/dmi.h"

namespace dmi::provider::status {

inline constexpr DmiErrorStatus kOk = DMIERR_NO_ERROR;
inline constexpr DmiErrorStatus kDefaultLanguageReturned = DMIERR_DEFAULT_LANGUAGE_RETURNED;

inline constexpr DmiErrorStatus kAttributeNotFound = DMIERR_ATTRIBUTE_NOT_FOUND;
inline constexpr DmiErrorStatus kValueExceedsMaxSize = DMIERR_VALUE_EXCEEDS_MAXSIZE;
inline constexpr DmiErrorStatus kComponentNotFound = DMIERR_COMPONENT_NOT_FOUND;
inline constexpr DmiErrorStatus kEnumError = DMIERR_ENUM_ERROR;
inline constexpr DmiErrorStatus kGroupNotFound = DMIERR_GROUP_NOT_FOUND;
inline constexpr DmiErrorStatus kIllegalKeys = DMIERR_ILLEGAL_KEYS;
inline constexpr DmiErrorStatus kIllegalToSet = DMIERR_ILLEGAL_TO_SET;
inline constexpr DmiErrorStatus kOverlayNameNotFound = DMIERR_OVERLAY_NAME_NOT_FOUND;
inline constexpr DmiErrorStatus kIllegalToGet = DMIERR_ILLEGAL_TO_GET;
inline constexpr DmiErrorStatus kRowNotFound = DMIERR_ROW_NOT_FOUND;
inline constexpr DmiErrorStatus kDirectInterfaceNotRegistered = DMIERR_DIRECT_INTERFACE_NOT_REGISTERED;
inline constexpr DmiErrorStatus kDatabaseCorrupt = DMIERR_DATABASE_CORRUPT;
inline constexpr DmiErrorStatus kAttributeNotSupported = DMIERR_ATTRIBUTE_NOT_SUPPORTED;
inline constexpr DmiErrorStatus kValueUnknown = DMIERR_VALUE_UNKNOWN;

inline constexpr DmiErrorStatus kIllFormedCommand = DMIERR_ILL_FORMED_COMMAND;
inline constexpr DmiErrorStatus kIllegalCommand = DMIERR_ILLEGAL_COMMAND;
inline constexpr DmiErrorStatus kOutOfMemory = DMIERR_OUT_OF_MEMORY;
inline constexpr DmiErrorStatus kFileError = DMIERR_FILE_ERROR;
inline constexpr DmiErrorStatus kBadSchemaDescriptionFile = DMIERR_BAD_SCHEMA_DESCRIPTION_FILE;
inline constexpr DmiErrorStatus kInvalidFileType = DMIERR_INVALID_FILE_TYPE;
inline constexpr DmiErrorStatus kUnicodeNotSupported = DMIERR_UNICODE_NOT_SUPPORTED;
inline constexpr DmiErrorStatus kCantUninstallSpComponent = DMIERR_CANT_UNINSTALL_SP_COMPONENT;

} // namespace dmi::provider::status
