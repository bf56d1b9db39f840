#include "status_names.h"

#include <cstdio>
#include <utility>

namespace dmi::cli {
namespace {

// The standard's codes that have a known value, and this library's own family.
constexpr std::pair<DmiErrorStatus, const char *> kNames[] = {
    {0x0000, "DMIERR_NO_ERROR"},
    {0x0001, "DMIERR_NO_ERROR_MORE_DATA"},
    {0x0002, "DMIERR_DEFAULT_LANGUAGE_RETURNED"},
    {0x0100, "DMIERR_ATTRIBUTE_NOT_FOUND"},
    {0x0101, "DMIERR_VALUE_EXCEEDS_MAXSIZE"},
    {0x0102, "DMIERR_COMPONENT_NOT_FOUND"},
    {0x0103, "DMIERR_ENUM_ERROR"},
    {0x0104, "DMIERR_GROUP_NOT_FOUND"},
    {0x0105, "DMIERR_ILLEGAL_KEYS"},
    {0x0106, "DMIERR_ILLEGAL_TO_SET"},
    {0x0107, "DMIERR_OVERLAY_NAME_NOT_FOUND"},
    {0x0108, "DMIERR_ILLEGAL_TO_GET"},
    {0x010A, "DMIERR_ROW_NOT_FOUND"},
    {0x010B, "DMIERR_DIRECT_INTERFACE_NOT_REGISTERED"},
    {0x010C, "DMIERR_DATABASE_CORRUPT"},
    {0x010D, "DMIERR_ATTRIBUTE_NOT_SUPPORTED"},
    {0x010F, "DMIERR_VALUE_UNKNOWN"},
    {0x0200, "DMIERR_BUFFER_FULL"},
    {0x0201, "DMIERR_ILL_FORMED_COMMAND"},
    {0x0202, "DMIERR_ILLEGAL_COMMAND"},
    {0x0203, "DMIERR_ILLEGAL_HANDLE"},
    {0x0204, "DMIERR_OUT_OF_MEMORY"},
    {0x0205, "DMIERR_NULL_COMPLETION_FUNCTION"},
    {0x0206, "DMIERR_NULL_RESPONSE_BUFFER"},
    {0x0207, "DMIERR_CMD_HANDLE_IN_USE"},
    {0x0208, "DMIERR_ILLEGAL_DMI_LEVEL"},
    {0x0209, "DMIERR_UNKNOWN_CI_REGISTRY"},
    {0x020A, "DMIERR_COMMAND_CANCELED"},
    {0x020B, "DMIERR_INSUFFICIENT_PRIVILEGES"},
    {0x020C, "DMIERR_NULL_ACCESS_FUNCTION"},
    {0x020D, "DMIERR_FILE_ERROR"},
    {0x020E, "DMIERR_EXEC_ERROR"},
    {0x020F, "DMIERR_BAD_SCHEMA_DESCRIPTION_FILE"},
    {0x0210, "DMIERR_INVALID_FILE_TYPE"},
    {0x0211, "DMIERR_SP_INACTIVE"},
    {0x0212, "DMIERR_UNICODE_NOT_SUPPORTED"},
    {0x0213, "DMIERR_CANT_UNINSTALL_SP_COMPONENT"},
    {0x0214, "DMIERR_NULL_CANCEL_FUNCTION"},
    {0x0500, "DMIERR_RPC_CALL_FAILED"},
    {0x0501, "DMIERR_RPC_INVALID_ARGUMENT"},
    {0x0502, "DMIERR_RPC_TRANSPORT_UNSUPPORTED"},
    {0x0503, "DMIERR_RPC_SERVER_UNREACHABLE"},
    {0x0504, "DMIERR_RPC_OUT_OF_RESOURCES"},
    {0x0505, "DMIERR_RPC_ACCESS_DENIED"},
    {0x0506, "DMIERR_RPC_OTHER_FAILURE"},
    {0x0507, "DMIERR_RPC_SERVER_TOO_BUSY"},
    {0x0800, "DMIERR_CFE_NO_RPC_CLIENTS_LOADED"},
    {0x0803, "DMIERR_RPC_KIND_NOT_SERVED"},
    {0x080B, "DMIERR_NO_REGISTRATION_TABLE"},
};

} // namespace

const char *StatusName(DmiErrorStatus status) {
    for (const auto &[value, name] : kNames)
        if (value == status) return name;
    return nullptr;
}

std::string DescribeStatus(DmiErrorStatus status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", status);
    const char *name = StatusName(status);
    return std::string(name ? name : "unknown status") + " (" + hex + ")";
}

} // namespace dmi::cli
