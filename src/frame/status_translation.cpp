#include "frame/status_translation.h"

namespace dmi::frame {
namespace {

using namespace dmi::rpc;

struct Translation {
    std::uint32_t rpcStatus;
    DmiErrorStatus dmiStatus;
};

constexpr Translation kTranslation[] = {
    {RPC_S_OK, DMIERR_NO_ERROR},

    {RPC_S_CANT_CREATE_ENDPOINT, DMIERR_RPC_CALL_FAILED},
    {RPC_S_CALL_FAILED, DMIERR_RPC_CALL_FAILED},
    {RPC_S_PROTOCOL_ERROR, DMIERR_RPC_CALL_FAILED},
    {RPC_S_COMM_FAILURE, DMIERR_RPC_CALL_FAILED},

    {ERROR_INVALID_PARAMETER, DMIERR_RPC_INVALID_ARGUMENT},
    {RPC_S_INVALID_STRING_BINDING, DMIERR_RPC_INVALID_ARGUMENT},
    {RPC_S_INVALID_BINDING, DMIERR_RPC_INVALID_ARGUMENT},
    {RPC_S_INVALID_ENDPOINT_FORMAT, DMIERR_RPC_INVALID_ARGUMENT},
    {RPC_S_INVALID_NET_ADDR, DMIERR_RPC_INVALID_ARGUMENT},
    {RPC_S_INVALID_BOUND, DMIERR_RPC_INVALID_ARGUMENT},
    {RPC_S_INVALID_NAME_SYNTAX, DMIERR_RPC_INVALID_ARGUMENT},
    {RPC_S_UNSUPPORTED_NAME_SYNTAX, DMIERR_RPC_INVALID_ARGUMENT},
    {RPC_S_ADDRESS_ERROR, DMIERR_RPC_INVALID_ARGUMENT},

    {RPC_S_PROTSEQ_NOT_SUPPORTED, DMIERR_RPC_TRANSPORT_UNSUPPORTED},
    {RPC_S_INVALID_RPC_PROTSEQ, DMIERR_RPC_TRANSPORT_UNSUPPORTED},
    {RPC_S_NO_PROTSEQS_REGISTERED, DMIERR_RPC_TRANSPORT_UNSUPPORTED},
    {RPC_S_NO_PROTSEQS, DMIERR_RPC_TRANSPORT_UNSUPPORTED},

    {RPC_S_NO_ENDPOINT_FOUND, DMIERR_RPC_SERVER_UNREACHABLE},
    {RPC_S_SERVER_UNAVAILABLE, DMIERR_RPC_SERVER_UNREACHABLE},
    {EPT_S_NOT_REGISTERED, DMIERR_RPC_SERVER_UNREACHABLE},
    {RPC_S_INTERFACE_NOT_FOUND, DMIERR_RPC_SERVER_UNREACHABLE},

    {ERROR_OUTOFMEMORY, DMIERR_RPC_OUT_OF_RESOURCES},
    {ERROR_MAX_THRDS_REACHED, DMIERR_RPC_OUT_OF_RESOURCES},
    {ERROR_NOT_ENOUGH_SERVER_MEMORY, DMIERR_RPC_OUT_OF_RESOURCES},
    {RPC_S_OUT_OF_RESOURCES, DMIERR_RPC_OUT_OF_RESOURCES},

    // Authentication this side cannot even ask for: an authentication type or level the
    // settings do not name, a mechanism that is not installed.
    {RPC_S_UNKNOWN_AUTHN_TYPE, DMIERR_RPC_INVALID_ARGUMENT},
    {RPC_S_UNKNOWN_AUTHN_LEVEL, DMIERR_RPC_INVALID_ARGUMENT},
    {RPC_S_INVALID_AUTH_IDENTITY, DMIERR_RPC_INVALID_ARGUMENT},

    // Authentication that failed with the provider: credentials refused or missing, a level
    // below the provider's, a server that takes no authentication or not that one, a
    // service principal the realm does not know.
    {ERROR_ACCESS_DENIED, DMIERR_RPC_ACCESS_DENIED},
    {RPC_S_BINDING_HAS_NO_AUTH, DMIERR_RPC_ACCESS_DENIED},
    {RPC_S_UNKNOWN_AUTHN_SERVICE, DMIERR_RPC_ACCESS_DENIED},
    {RPC_S_SEC_PKG_ERROR, DMIERR_RPC_ACCESS_DENIED},

    {RPC_S_SERVER_TOO_BUSY, DMIERR_RPC_SERVER_TOO_BUSY},
};

// What a translation may give: success, or a code of the public header's RPC group.
#define DMI_RPC_GROUP_CODE(name, meaning) name,
constexpr DmiErrorStatus kRpcGroup[] = {DMI_STATUS_TABLE_RPC(DMI_RPC_GROUP_CODE)};
#undef DMI_RPC_GROUP_CODE

constexpr bool InRpcGroup(DmiErrorStatus status) {
    for (DmiErrorStatus code : kRpcGroup)
        if (code == status) return true;
    return false;
}

constexpr bool EveryTranslationInRpcGroup() {
    for (const Translation &row : kTranslation)
        if (row.dmiStatus != DMIERR_NO_ERROR && !InRpcGroup(row.dmiStatus)) return false;
    return InRpcGroup(DMIERR_RPC_OTHER_FAILURE);
}
static_assert(EveryTranslationInRpcGroup(), "an RPC status translates outside the RPC group");

} // namespace

DmiErrorStatus MapRpcStatus(std::uint32_t status) noexcept {
    for (const Translation &row : kTranslation)
        if (row.rpcStatus == status) return row.dmiStatus;
    return DMIERR_RPC_OTHER_FAILURE;
}

} // namespace dmi::frame
