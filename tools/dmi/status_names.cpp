#include "status_names.h"

#include <cstdio>

#include "dmi/dmi_util.h"

namespace dmi::cli {

std::string DescribeStatus(DmiErrorStatus status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", status);
    const char *name = DmiStatusName(status);
    return std::string(name ? name : "unknown status") + " (" + hex + ")";
}

} // namespace dmi::cli
