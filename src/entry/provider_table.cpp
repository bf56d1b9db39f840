#include <strings.h>

#include "dmi/dmi.h"
#include "frame/export.h"

DMI_EXPORT DmiErrorStatus DMI_API MipGetInfo(const char *rpcName, uint16_t *major,
                                             uint16_t *minor, DmiProviderTable *providerTable) {
    if (strcasecmp(rpcName, "DCE") != 0) return DMIERR_RPC_KIND_NOT_SERVED;
    *major = 2;
    *minor = 0;
    *providerTable = DmiProviderTable{
        DmiListTransportTypes,
        DmiGetSubscriptionAddress,
        DmiGetClientMemDsc,
        DmiStartDeliverIndications,
        DmiStopDeliverIndications,
        DmiRemoteRegister,
        DmiUnregister,
        DmiGetVersion,
        DmiGetConfig,
        DmiSetConfig,
        DmiListComponents,
        DmiListComponentsByClass,
        DmiListLanguages,
        DmiListClassNames,
        DmiListGroups,
        DmiListAttributes,
        DmiAddComponent,
        DmiAddLanguage,
        DmiAddGroup,
        DmiDeleteComponent,
        DmiDeleteLanguage,
        DmiDeleteGroup,
        DmiAddRow,
        DmiDeleteRow,
        DmiGetAttribute,
        DmiGetMultiple,
        DmiSetAttribute,
        DmiSetMultiple,
        nullptr,
        nullptr,
        nullptr,
    };
    return DMIERR_NO_ERROR;
}

DMI_EXPORT DmiErrorStatus DMI_API DmiGetClientMemDsc(DmiMemDsc *memDsc) {
    if (memDsc) *memDsc = nullptr;
    return DMIERR_NO_ERROR;
}
