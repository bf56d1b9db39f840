// The management interface served from the provider's database: each routine, typed from
// the interface's table, finds the caller's registration, then runs the database operation
// of the same name with the call's memory as the place of its out records.
#pragma once

#include <memory>

#include "provider/database.h"
#include "provider/log.h"
#include "provider/operations.h"
#include "provider/registrations.h"
#include "wire/management_server.h"

namespace dmi::provider {

using wire::ServerContext;
using wire::management::M;
using wire::management::u32;

class ProviderManager final : public wire::management::ManagementManager {
public:
    ProviderManager(Database &database, Registrations &registrations, const Log &log)
        : database_(database), registrations_(registrations), log_(log) {}

    // Declared by the routine types of the table, each overrides its namesake.
    Handler<M::Register> Register;
    Handler<M::Unregister> Unregister;
    Handler<M::GetVersion> GetVersion;
    Handler<M::GetConfig> GetConfig;
    Handler<M::SetConfig> SetConfig;
    Handler<M::ListComponents> ListComponents;
    Handler<M::ListComponentsByClass> ListComponentsByClass;
    Handler<M::ListLanguages> ListLanguages;
    Handler<M::ListClassNames> ListClassNames;
    Handler<M::ListGroups> ListGroups;
    Handler<M::ListAttributes> ListAttributes;
    Handler<M::AddComponent> AddComponent;
    Handler<M::AddLanguage> AddLanguage;
    Handler<M::AddGroup> AddGroup;
    Handler<M::DeleteComponent> DeleteComponent;
    Handler<M::DeleteLanguage> DeleteLanguage;
    Handler<M::DeleteGroup> DeleteGroup;
    Handler<M::AddRow> AddRow;
    Handler<M::DeleteRow> DeleteRow;
    Handler<M::GetAttribute> GetAttribute;
    Handler<M::SetAttribute> SetAttribute;
    Handler<M::GetMultiple> GetMultiple;
    Handler<M::SetMultiple> SetMultiple;

private:
    template <typename Operation>
    u32 Serve(ServerContext &c, const char *name, u32 providerHandle, Operation &&operation);

    Database &database_;
    Registrations &registrations_;
    const Log &log_;
};

} // namespace dmi::provider
