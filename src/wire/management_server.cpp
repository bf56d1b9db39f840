/*
 * Connects the RPC runtime to the process's single ManagementManager. Each stub gets the manager
 * through Manager() and calls the member bound to its operation, so a request that arrives while
 * none is set is refused. The pointer is not owned here: the provider must keep the object alive
 * as long as calls can run.
 */
#include "wire/management_server.h"

#include <array>
#include <atomic>

namespace dmi::wire::management {
namespace {

std::atomic<ManagementManager *> manager{nullptr};

ManagementManager &Manager() {
    // One load into a local, so the pointer tested is the pointer returned even if another thread
    // stores a new one in between.
    ManagementManager *m = manager.load();
    if (!m) Refuse(rpc::RPC_S_UNKNOWN_IF);
    return *m;
}

// The type of R depends on O, so a member with a different signature does not compile. AddRow and
// DeleteRow share a signature, so swapping those two would go unnoticed.
template <ManagementOp O, ManagementManager::Handler<O> ManagementManager::*R>
using Handle = Bind<ManagementOperation<O>, R>;

using MM = ManagementManager;
constexpr auto kStubs = StubsOf<ManagementTable, Manager,
    Handle<M::Register, &MM::Register>, Handle<M::Unregister, &MM::Unregister>,
    Handle<M::GetVersion, &MM::GetVersion>, Handle<M::GetConfig, &MM::GetConfig>,
    Handle<M::SetConfig, &MM::SetConfig>, Handle<M::ListComponents, &MM::ListComponents>,
    Handle<M::ListComponentsByClass, &MM::ListComponentsByClass>, Handle<M::ListLanguages, &MM::ListLanguages>,
    Handle<M::ListClassNames, &MM::ListClassNames>, Handle<M::ListGroups, &MM::ListGroups>,
    Handle<M::ListAttributes, &MM::ListAttributes>, Handle<M::AddComponent, &MM::AddComponent>,
    Handle<M::AddLanguage, &MM::AddLanguage>, Handle<M::AddGroup, &MM::AddGroup>,
    Handle<M::DeleteComponent, &MM::DeleteComponent>, Handle<M::DeleteLanguage, &MM::DeleteLanguage>,
    Handle<M::DeleteGroup, &MM::DeleteGroup>, Handle<M::AddRow, &MM::AddRow>, Handle<M::DeleteRow, &MM::DeleteRow>,
    Handle<M::GetAttribute, &MM::GetAttribute>, Handle<M::SetAttribute, &MM::SetAttribute>,
    Handle<M::GetMultiple, &MM::GetMultiple>, Handle<M::SetMultiple, &MM::SetMultiple>>();

} // namespace

// Null is accepted and makes later requests refuse; a call that has already loaded the old pointer
// goes on using it.
void SetManagementManager(ManagementManager *m) noexcept { manager.store(m); }

rpc::RPC_IF_HANDLE ManagementServerInterface() noexcept {
    // Built on the first call and kept until exit, so the returned handle stays valid and is the
    // same each time.
    static const rpc::InterfaceSpec spec{kManagementInterface, kStubs};
    return &spec;
}

} // namespace dmi::wire::management
