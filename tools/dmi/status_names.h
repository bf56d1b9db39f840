#pragma once

#include <string>

#include "dmi/dmi.h"
#include "dmi/dmi_util.h" // DmiStatusName, DmiSucceeded

namespace dmi::cli {

// "DMIERR_ROW_NOT_FOUND (0x010A)", or "unknown status (0x0377)".
std::string DescribeStatus(DmiErrorStatus status);

} // namespace dmi::cli
