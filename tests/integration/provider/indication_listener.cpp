#include "indication_listener.h"

#include "requests.h"

namespace dmi::provider::test {

std::optional<Received> IndicationRecorder::Take(u32 handle, const std::string &kind, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Received> found;
    arrived_.wait_for(lock, timeout, [&] {
        for (std::size_t i = 0; i < received_.size(); ++i) {
            if (taken_[i] || received_[i].handle != handle || received_[i].kind != kind) continue;
            taken_[i] = true;
            found = received_[i];
            return true;
        }
        return false;
    });
    return found;
}

std::size_t IndicationRecorder::CountFor(u32 handle) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Received &r : received_) n += r.handle == handle;
    return n;
}

u32 IndicationRecorder::Note(Received received, DmiNodeAddress *sender) {
    received.sender = TextOf(sender->transport) + ":" + TextOf(sender->address);
    {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(received));
        taken_.push_back(false);
    }
    arrived_.notify_all();
    return 0;
}

u32 IndicationRecorder::DeliverEvent(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, DmiString *, u32 compId,
                                     DmiTimestamp *, DmiMultiRowData *rowData) {
    std::string className = rowData->size == 1 ? TextOf(rowData->list[0].className) : "<rows>";
    return Note({"event", handle, {}, compId, 0, className}, sender);
}

u32 IndicationRecorder::ComponentAdded(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, DmiComponentInfo *info) {
    return Note({"component added", handle, {}, info->id, 0, TextOf(info->name)}, sender);
}

u32 IndicationRecorder::ComponentDeleted(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId) {
    return Note({"component deleted", handle, {}, compId}, sender);
}

u32 IndicationRecorder::LanguageAdded(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId,
                                      DmiString *language) {
    return Note({"language added", handle, {}, compId, 0, TextOf(language)}, sender);
}

u32 IndicationRecorder::LanguageDeleted(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId,
                                        DmiString *language) {
    return Note({"language deleted", handle, {}, compId, 0, TextOf(language)}, sender);
}

u32 IndicationRecorder::GroupAdded(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId,
                                   DmiGroupInfo *info) {
    return Note({"group added", handle, {}, compId, info->id, TextOf(info->className)}, sender);
}

u32 IndicationRecorder::GroupDeleted(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId, u32 groupId) {
    return Note({"group deleted", handle, {}, compId, groupId}, sender);
}

u32 IndicationRecorder::SubscriptionNotice(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, DmiBoolean expired,
                                           DmiRowData *rowData) {
    Received r{"notice", handle, {}, rowData->compId, rowData->groupId, TextOf(rowData->className)};
    r.expired = expired != 0;
    r.keys = rowData->keyList ? rowData->keyList->size : 0;
    return Note(std::move(r), sender);
}

IndicationListener::IndicationListener(IndicationRecorder &recorder, rpc::ServerSecurity security) {
    server_.SetSecurity(std::move(security));
    wire::indication::SetIndicationManager(&recorder);
    if (server_.interfaces().Register(wire::indication::IndicationServerInterface()) != rpc::RPC_S_OK) return;
    if (server_.UseProtseqEndpoint(rpc::Protseq::Tcp, "0") != rpc::RPC_S_OK) return;
    if (server_.UseProtseqEndpoint(rpc::Protseq::Local, kLocalName) != rpc::RPC_S_OK) return;
    if (server_.Listen(1, 10) != rpc::RPC_S_OK) return;
    for (const rpc::BindingAddress &b : server_.Bindings())
        if (b.protseq == rpc::Protseq::Tcp) port_ = b.endpoint;
}

IndicationListener::~IndicationListener() {
    server_.StopListening();
    server_.WaitForStop();
    wire::indication::SetIndicationManager(nullptr);
}

} // namespace dmi::provider::test
