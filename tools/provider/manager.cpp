#include "provider/manager.h"

#include <string>

#include "provider/options.h"
#include "provider/provider_component.h"

namespace dmi::provider {
namespace {

using Access = ProviderManager::Access;

// Formats a result code for the debug log. The value is padded to at least four hex digits, so
// 0x205 reads 0x0205; the longest text, 0xffffffff, takes 11 chars with its terminator and fits
// the 16.
std::string Hex(u32 value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// Rows of the subscription and filter tables make the provider connect out to the address
// they hold; every other row is data.
Access RowAccess(DmiId compId, DmiId groupId) {
    const bool subscription =
        compId == kProviderComponentId && (groupId == kSubscriptionGroupId || groupId == kFilterGroupId);
    return {subscription ? kSubscribe : kChange, compId, groupId};
}

Access RowAccess(const DmiRowData *row) { return row ? RowAccess(row->compId, row->groupId) : Access{kChange}; }

// Every right the rows need; the refusal names the first row that needs to subscribe, if any.
Access RowsAccess(const DmiMultiRowData *rows) {
    if (!rows || !rows->list || rows->size == 0) return {kChange};
    Access all = RowAccess(&rows->list[0]);
    for (DmiUnsigned i = 1; i < rows->size; ++i) {
        const Access row = RowAccess(&rows->list[i]);
        if (row.rights == kSubscribe && !(all.rights & kSubscribe))
            all = {all.rights | kSubscribe, row.compId, row.groupId};
        all.rights = all.rights | row.rights;
    }
    return all;
}

std::string Target(const Access &access) {
    if (access.compId == 0) return "";
    return " on component " + std::to_string(access.compId) +
           (access.groupId == 0 ? "" : " group " + std::to_string(access.groupId));
}

} // namespace

bool ProviderManager::Permitted(ServerContext &c, const char *name, const Access &access) {
    if ((policy_.everyone() & access.rights) == access.rights) return true;
    const Caller caller = IdentifyCaller(c.call, accounts_);
    const Rights granted = policy_.Granted(caller);
    if ((granted & access.rights) == access.rights) return true;
    log_(LogLevel::kWarning, "refused Dmi" + std::string(name) + Target(access) + " to " + caller.Describe() +
                                 ": the policy grants it " + DescribeRights(granted) + (granted ? " only" : ""));
    return false;
}

template <typename Operation>
u32 ProviderManager::Serve(ServerContext &c, const char *name, const Access &access, u32 providerHandle,
                           Operation &&operation) {
    if (!Permitted(c, name, access)) return DMIERR_INSUFFICIENT_PRIVILEGES;
    std::shared_ptr<Session> session = registrations_.Find(providerHandle);
    if (!session) {
        log_(LogLevel::kDebug, std::string(name) + " from " + c.call.clientAddress() + ": unknown handle " +
                                   std::to_string(providerHandle));
        return DMIERR_ILLEGAL_HANDLE;
    }
    // Out records come from the call's memory, released by the stub once the reply is encoded.
    const u32 result = operation(Call{database_, *session, c.memory});
    if (log_.enabled(LogLevel::kDebug))
        log_(LogLevel::kDebug, std::string(name) + " handle " + std::to_string(providerHandle) + ": " + Hex(result));
    return result;
}

u32 ProviderManager::Register(ServerContext &c, u32 *providerHandle) {
    if (!Permitted(c, "Register", {})) return DMIERR_INSUFFICIENT_PRIVILEGES;
    const std::string peer = PeerOf(c.call.clientAddress(), c.call.clientUid());
    const Registrations::Added added = registrations_.Add(peer);
    if (added.handle == 0) {
        log_(LogLevel::kWarning, "registration from " + peer + " refused: every registration that could make room is in a call");
        return DMIERR_OUT_OF_MEMORY;
    }
    if (added.displaced != 0)
        log_(LogLevel::kInfo, "handle " + std::to_string(added.displaced) + " of " + added.displacedPeer +
                                  " displaced, the least recently used, to make room for " + peer);
    *providerHandle = added.handle;
    log_(LogLevel::kInfo, "registered handle " + std::to_string(added.handle) + " for " + peer);
    return DMIERR_NO_ERROR;
}

u32 ProviderManager::Unregister(ServerContext &c, u32 providerHandle) {
    if (!Permitted(c, "Unregister", {})) return DMIERR_INSUFFICIENT_PRIVILEGES;
    if (!registrations_.Remove(providerHandle)) return DMIERR_ILLEGAL_HANDLE;
    log_(LogLevel::kInfo, "unregistered handle " + std::to_string(providerHandle) + " for " + c.call.clientAddress());
    return DMIERR_NO_ERROR;
}

u32 ProviderManager::GetVersion(ServerContext &c, u32 ph, DmiString **specLevel, DmiString **description,
                                DmiFileTypeList **fileTypes) {
    return Serve(c, "GetVersion", {}, ph,
                 [&](const Call &call) { return provider::GetVersion(call, specLevel, description, fileTypes); });
}

u32 ProviderManager::GetConfig(ServerContext &c, u32 ph, DmiString **language) {
    return Serve(c, "GetConfig", {}, ph, [&](const Call &call) { return provider::GetConfig(call, language); });
}

u32 ProviderManager::SetConfig(ServerContext &c, u32 ph, DmiString *language) {
    return Serve(c, "SetConfig", {}, ph, [&](const Call &call) { return provider::SetConfig(call, language); });
}

u32 ProviderManager::ListComponents(ServerContext &c, u32 ph, DmiRequestMode requestMode, u32 maxCount,
                                    DmiBoolean getPragma, DmiBoolean getDescription, u32 compId,
                                    DmiComponentList **components) {
    return Serve(c, "ListComponents", {}, ph, [&](const Call &call) {
        return provider::ListComponents(call, requestMode, maxCount, getPragma, getDescription, compId, components);
    });
}

u32 ProviderManager::ListComponentsByClass(ServerContext &c, u32 ph, DmiRequestMode requestMode, u32 maxCount,
                                           DmiBoolean getPragma, DmiBoolean getDescription, u32 compId,
                                           DmiString *className, DmiAttributeValues *keyList,
                                           DmiComponentList **components) {
    return Serve(c, "ListComponentsByClass", {}, ph, [&](const Call &call) {
        return provider::ListComponentsByClass(call, requestMode, maxCount, getPragma, getDescription, compId,
                                               className, keyList, components);
    });
}

u32 ProviderManager::ListLanguages(ServerContext &c, u32 ph, u32 maxCount, u32 compId, DmiStringList **languages) {
    return Serve(c, "ListLanguages", {}, ph,
                 [&](const Call &call) { return provider::ListLanguages(call, maxCount, compId, languages); });
}

u32 ProviderManager::ListClassNames(ServerContext &c, u32 ph, u32 maxCount, u32 compId,
                                    DmiClassNameList **classNames) {
    return Serve(c, "ListClassNames", {}, ph,
                 [&](const Call &call) { return provider::ListClassNames(call, maxCount, compId, classNames); });
}

u32 ProviderManager::ListGroups(ServerContext &c, u32 ph, DmiRequestMode requestMode, u32 maxCount,
                                DmiBoolean getPragma, DmiBoolean getDescription, u32 compId, u32 groupId,
                                DmiGroupList **groups) {
    return Serve(c, "ListGroups", {}, ph, [&](const Call &call) {
        return provider::ListGroups(call, requestMode, maxCount, getPragma, getDescription, compId, groupId, groups);
    });
}

u32 ProviderManager::ListAttributes(ServerContext &c, u32 ph, DmiRequestMode requestMode, u32 maxCount,
                                    DmiBoolean getPragma, DmiBoolean getDescription, u32 compId, u32 groupId,
                                    u32 attribId, DmiAttributeList **attributes) {
    return Serve(c, "ListAttributes", {}, ph, [&](const Call &call) {
        return provider::ListAttributes(call, requestMode, maxCount, getPragma, getDescription, compId, groupId,
                                        attribId, attributes);
    });
}

u32 ProviderManager::AddComponent(ServerContext &c, u32 ph, DmiFileDataList *fileData, u32 *compId,
                                  DmiStringList **errors) {
    return Serve(c, "AddComponent", {kChange}, ph,
                 [&](const Call &call) { return provider::AddComponent(call, fileData, compId, errors); });
}

u32 ProviderManager::AddLanguage(ServerContext &c, u32 ph, DmiFileDataList *fileData, u32 compId,
                                 DmiStringList **errors) {
    return Serve(c, "AddLanguage", {kChange, compId}, ph,
                 [&](const Call &call) { return provider::AddLanguage(call, fileData, compId, errors); });
}

u32 ProviderManager::AddGroup(ServerContext &c, u32 ph, DmiFileDataList *fileData, u32 compId, u32 *groupId,
                              DmiStringList **errors) {
    return Serve(c, "AddGroup", {kChange, compId}, ph,
                 [&](const Call &call) { return provider::AddGroup(call, fileData, compId, groupId, errors); });
}

u32 ProviderManager::DeleteComponent(ServerContext &c, u32 ph, u32 compId) {
    return Serve(c, "DeleteComponent", {kChange, compId}, ph,
                 [&](const Call &call) { return provider::DeleteComponent(call, compId); });
}

u32 ProviderManager::DeleteLanguage(ServerContext &c, u32 ph, DmiString *language, u32 compId) {
    return Serve(c, "DeleteLanguage", {kChange, compId}, ph,
                 [&](const Call &call) { return provider::DeleteLanguage(call, language, compId); });
}

u32 ProviderManager::DeleteGroup(ServerContext &c, u32 ph, u32 compId, u32 groupId) {
    return Serve(c, "DeleteGroup", {kChange, compId, groupId}, ph,
                 [&](const Call &call) { return provider::DeleteGroup(call, compId, groupId); });
}

u32 ProviderManager::AddRow(ServerContext &c, u32 ph, DmiRowData *rowData) {
    return Serve(c, "AddRow", RowAccess(rowData), ph,
                 [&](const Call &call) { return provider::AddRow(call, rowData); });
}

u32 ProviderManager::DeleteRow(ServerContext &c, u32 ph, DmiRowData *rowData) {
    return Serve(c, "DeleteRow", RowAccess(rowData), ph,
                 [&](const Call &call) { return provider::DeleteRow(call, rowData); });
}

u32 ProviderManager::GetAttribute(ServerContext &c, u32 ph, u32 compId, u32 groupId, u32 attribId,
                                  DmiAttributeValues *keyList, DmiDataUnion **value) {
    return Serve(c, "GetAttribute", {}, ph, [&](const Call &call) {
        return provider::GetAttribute(call, compId, groupId, attribId, keyList, value);
    });
}

u32 ProviderManager::SetAttribute(ServerContext &c, u32 ph, u32 compId, u32 groupId, u32 attribId,
                                  DmiAttributeValues *keyList, DmiSetMode setMode, DmiDataUnion *value) {
    return Serve(c, "SetAttribute", RowAccess(compId, groupId), ph, [&](const Call &call) {
        return provider::SetAttribute(call, compId, groupId, attribId, keyList, setMode, value);
    });
}

u32 ProviderManager::GetMultiple(ServerContext &c, u32 ph, DmiMultiRowRequest *request, DmiMultiRowData **rowData) {
    return Serve(c, "GetMultiple", {}, ph,
                 [&](const Call &call) { return provider::GetMultiple(call, request, rowData); });
}

u32 ProviderManager::SetMultiple(ServerContext &c, u32 ph, DmiSetMode setMode, DmiMultiRowData *rowData) {
    return Serve(c, "SetMultiple", RowsAccess(rowData), ph,
                 [&](const Call &call) { return provider::SetMultiple(call, setMode, rowData); });
}

} // namespace dmi::provider
