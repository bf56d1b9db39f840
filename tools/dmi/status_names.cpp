/*
 * Turns DMI status codes into text by a linear search of a constant table built from
 * DMI_STATUS_TABLE; a code absent from the table has no name, so callers must expect null.
 */
#include "status_names.h"

#include <cstdio>

namespace dmi::cli {
namespace {

struct NamedStatus {
    DmiErrorStatus value;
    const char *name;
};

#define DMI_NAMED_STATUS(name, meaning) {name, #name},
constexpr NamedStatus kNames[] = {DMI_STATUS_TABLE(DMI_NAMED_STATUS)};
#undef DMI_NAMED_STATUS

} // namespace

const char *StatusName(DmiErrorStatus status) {
    for (const auto &[value, name] : kNames)
        if (value == status) return name;
    return nullptr;
}

std::string DescribeStatus(DmiErrorStatus status) {
    char hex[16];
    // At least four digits, so 0x10A prints as 0x010A.
    std::snprintf(hex, sizeof hex, "0x%04X", status);
    const char *name = StatusName(status);
    return std::string(name ? name : "unknown status") + " (" + hex + ")";
}

} // namespace dmi::cli
