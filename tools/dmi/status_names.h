#pragma once

#include <string>

#include "dmi/dmi.h"

namespace dmi::cli {

// "DMIERR_ROW_NOT_FOUND (0x010A)", or "unknown status (0x0377)".
std::string DescribeStatus(DmiErrorStatus status);
const char *StatusName(DmiErrorStatus status); // null when unknown

// Success with a note (more data, default language) counts as success.
constexpr bool Succeeded(DmiErrorStatus status) { return status <= DMIERR_DEFAULT_LANGUAGE_RETURNED; }

} // namespace dmi::cli
