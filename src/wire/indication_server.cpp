#include "wire/indication_server.h"

#include <array>
#include <atomic>

#include "wire/indication_interface.h"
#include "wire/server_stub.h"

namespace dmi::wire::indication {
namespace {

std::atomic<IndicationManager *> manager{nullptr};

IndicationManager &Manager() {
    IndicationManager *m = manager.load();
    if (!m) Refuse(rpc::RPC_S_UNKNOWN_IF);
    return *m;
}

// Decodes the handle and the sender that start every request, then lets `rest` decode the
// indication's own parameters and run the manager routine; the reply is its result alone.
// The whole request is decoded before the routine runs, so a malformed one never reaches it.
template <class Rest>
void Serve(rpc::ServerCall &call, Rest &&rest) {
    ServeOperation(call, [&](ServerContext &c, NdrStream &in, auto &&reply) {
        const u32 handle = GetScalar<u32>(in);
        DmiNodeAddress sender{};
        GetRef(in, sender);
        const u32 result = rest(c.call, in, handle, &sender);
        reply([&](NdrStream &s) { PutScalar(s, result); });
    });
}

void DeliverEvent(rpc::ServerCall &call) {
    Serve(call, [](rpc::ServerCall &c, NdrStream &in, u32 handle, DmiNodeAddress *sender) {
        DmiString language{};
        GetRef(in, language);
        const u32 compId = GetScalar<u32>(in);
        DmiTimestamp timestamp{};
        GetRef(in, timestamp);
        DmiMultiRowData rowData{};
        GetRef(in, rowData);
        return Manager().DeliverEvent(c, handle, sender, &language, compId, &timestamp, &rowData);
    });
}

void ComponentAdded(rpc::ServerCall &call) {
    Serve(call, [](rpc::ServerCall &c, NdrStream &in, u32 handle, DmiNodeAddress *sender) {
        DmiComponentInfo info{};
        GetRef(in, info);
        return Manager().ComponentAdded(c, handle, sender, &info);
    });
}

void ComponentDeleted(rpc::ServerCall &call) {
    Serve(call, [](rpc::ServerCall &c, NdrStream &in, u32 handle, DmiNodeAddress *sender) {
        const u32 compId = GetScalar<u32>(in);
        return Manager().ComponentDeleted(c, handle, sender, compId);
    });
}

void LanguageAdded(rpc::ServerCall &call) {
    Serve(call, [](rpc::ServerCall &c, NdrStream &in, u32 handle, DmiNodeAddress *sender) {
        const u32 compId = GetScalar<u32>(in);
        DmiString language{};
        GetRef(in, language);
        return Manager().LanguageAdded(c, handle, sender, compId, &language);
    });
}

void LanguageDeleted(rpc::ServerCall &call) {
    Serve(call, [](rpc::ServerCall &c, NdrStream &in, u32 handle, DmiNodeAddress *sender) {
        const u32 compId = GetScalar<u32>(in);
        DmiString language{};
        GetRef(in, language);
        return Manager().LanguageDeleted(c, handle, sender, compId, &language);
    });
}

void GroupAdded(rpc::ServerCall &call) {
    Serve(call, [](rpc::ServerCall &c, NdrStream &in, u32 handle, DmiNodeAddress *sender) {
        const u32 compId = GetScalar<u32>(in);
        DmiGroupInfo info{};
        GetRef(in, info);
        return Manager().GroupAdded(c, handle, sender, compId, &info);
    });
}

void GroupDeleted(rpc::ServerCall &call) {
    Serve(call, [](rpc::ServerCall &c, NdrStream &in, u32 handle, DmiNodeAddress *sender) {
        const u32 compId = GetScalar<u32>(in);
        const u32 groupId = GetScalar<u32>(in);
        return Manager().GroupDeleted(c, handle, sender, compId, groupId);
    });
}

void SubscriptionNotice(rpc::ServerCall &call) {
    Serve(call, [](rpc::ServerCall &c, NdrStream &in, u32 handle, DmiNodeAddress *sender) {
        const DmiBoolean expired = GetScalar<DmiBoolean>(in);
        DmiRowData rowData{};
        GetRef(in, rowData);
        return Manager().SubscriptionNotice(c, handle, sender, expired, &rowData);
    });
}

constexpr std::array<rpc::ServerStub, kIndicationOperations> kStubs = {
    DeliverEvent, ComponentAdded, ComponentDeleted, LanguageAdded,
    LanguageDeleted, GroupAdded, GroupDeleted, SubscriptionNotice,
};

} // namespace

void SetIndicationManager(IndicationManager *m) noexcept { manager.store(m); }

rpc::RPC_IF_HANDLE IndicationServerInterface() noexcept {
    static const rpc::InterfaceSpec spec{kIndicationInterface, kStubs};
    return &spec;
}

} // namespace dmi::wire::indication
