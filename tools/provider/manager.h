// The management interface served from the provider's database: each routine, typed from
// the interface's table, asks the access policy whether the caller has the rights the call
// needs, finds the caller's registration, then runs the database operation of the same name
// with the call's memory as the place of its out records.
#pragma once

#include <memory>

#include "provider/caller.h"
#include "provider/database.h"
#include "provider/log.h"
#include "provider/operations.h"
#include "provider/policy.h"
#include "provider/registrations.h"
#include "wire/management_server.h"

namespace dmi::provider {

using wire::ServerContext;
using wire::management::M;
using wire::management::u32;

class ProviderManager final : public wire::management::ManagementManager {
public:
    ProviderManager(Database &database, Registrations &registrations, const Log &log, const Policy &policy)
        : database_(database), registrations_(registrations), log_(log), policy_(policy) {}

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

    // What a call needs of the policy, and what it acts on, for the line that tells a refusal.
    struct Access {
        Rights rights = kRead;
        DmiId compId = 0;
        DmiId groupId = 0;
    };

private:
    template <typename Operation>
    u32 Serve(ServerContext &c, const char *name, const Access &access, u32 providerHandle, Operation &&operation);
    // Whether the caller has the rights; a refusal is logged. A TCP caller below the
    // required level leaves with a fault.
    bool Permitted(ServerContext &c, const char *name, const Access &access);

    Database &database_;
    Registrations &registrations_;
    const Log &log_;
    const Policy &policy_;
    Accounts accounts_;
};

} // namespace dmi::provider
