/*
 * Connects incoming indications to the registered manager: kStubs pairs each table operation with
 * a manager method, and the stubs obtain their target through Manager, so the pointer can be set
 * apart from the stubs.
 */
#include "wire/indication_server.h"

#include <array>
#include <atomic>

#include "wire/server_stub.h"

namespace dmi::wire::indication {
namespace {

std::atomic<IndicationManager *> manager{nullptr};

IndicationManager &Manager() {
    IndicationManager *m = manager.load();
    // The pointer is loaded once, so the test and the dereference agree even if
    // SetIndicationManager stores another meanwhile.
    if (!m) Refuse(rpc::RPC_S_UNKNOWN_IF);
    return *m;
}

template <IndicationOp O, IndicationManager::Handler<O> IndicationManager::*R>
using Handle = Bind<IndicationOperation<O>, R>;

using IM = IndicationManager;
constexpr auto kStubs = StubsOf<IndicationTable, Manager, Handle<I::DeliverEvent, &IM::DeliverEvent>,
                                Handle<I::ComponentAdded, &IM::ComponentAdded>,
                                Handle<I::ComponentDeleted, &IM::ComponentDeleted>,
                                Handle<I::LanguageAdded, &IM::LanguageAdded>,
                                Handle<I::LanguageDeleted, &IM::LanguageDeleted>,
                                Handle<I::GroupAdded, &IM::GroupAdded>, Handle<I::GroupDeleted, &IM::GroupDeleted>,
                                Handle<I::SubscriptionNotice, &IM::SubscriptionNotice>>();

} // namespace

void SetIndicationManager(IndicationManager *m) noexcept { manager.store(m); }

rpc::RPC_IF_HANDLE IndicationServerInterface() noexcept {
    // Built on the first call and kept, so the returned handle stays the same.
    static const rpc::InterfaceSpec spec{kIndicationInterface, kStubs};
    return &spec;
}

} // namespace dmi::wire::indication
