#include "platform/epm/mapper_service.h"

namespace dmi::rpc::epm {

namespace {

template <typename Request, typename Serve>
CallOutcome serve(std::span<const std::uint8_t> stub, Serve serveRequest) {
    Request request;
    if (!decode(stub, request)) return {RPC_X_BAD_STUB_DATA, {}};
    return serveRequest(request);
}

template <typename Reply>
CallOutcome outcome(RpcStatus fault, const Reply &reply) {
    if (fault != RPC_S_OK) return {fault, {}};
    return {RPC_S_OK, encode(reply)};
}

std::string describe(const EntryRecord &record) {
    std::optional<Tower> tower = record.tower ? parseTower(*record.tower) : std::nullopt;
    if (!tower) return "(no usable tower)";
    return FormatUuid(tower->interface.uuid) + " v" + std::to_string(tower->interface.major) + "." +
           std::to_string(tower->interface.minor) + " at " + std::string(protseqName(tower->protseq)) + "[" +
           tower->endpoint() + "]";
}

} // namespace

MapperService::MapperService(MapLimits limits, LogSink log, ProcessWatch::Mode watchMode)
    : map_(limits), log_(std::move(log)), watchMode_(watchMode) {}

void MapperService::log(LogLevel level, const std::string &text) const {
    if (log_) log_(level, text);
}

std::optional<OwnerId> MapperService::ownerOf(const CallerInfo &caller) {
    if (!caller.local || caller.pid <= 0) return std::nullopt;
    std::optional<ProcessWatch> watch = ProcessWatch::ofPid(caller.pid, watchMode_);
    if (!watch) return std::nullopt;
    return owners_.ownerOf(std::move(*watch));
}

CallOutcome MapperService::insert(std::span<const std::uint8_t> stub, const CallerInfo &caller) {
    return serve<InsertRequest>(stub, [&](const InsertRequest &request) {
        StatusReply reply;
        std::optional<OwnerId> owner = ownerOf(caller);
        if (!owner) {
            log(LogLevel::Warning, "refused an insert from " + caller.peer + ": only local processes may register");
            reply.status = ERROR_ACCESS_DENIED;
            return outcome(RPC_S_OK, reply);
        }
        RpcStatus fault = map_.insert(request, *owner, reply);
        for (const EntryRecord &entry : request.entries)
            log(reply.status == RPC_S_OK && fault == RPC_S_OK ? LogLevel::Info : LogLevel::Warning,
                "insert by pid " + std::to_string(caller.pid) + ": " + describe(entry) + " -> status " +
                    std::to_string(fault ? fault : reply.status));
        return outcome(fault, reply);
    });
}

CallOutcome MapperService::remove(std::span<const std::uint8_t> stub, const CallerInfo &caller) {
    return serve<DeleteRequest>(stub, [&](const DeleteRequest &request) {
        StatusReply reply;
        std::optional<OwnerId> owner = ownerOf(caller);
        if (!owner) {
            log(LogLevel::Warning, "refused a delete from " + caller.peer + ": only local processes may unregister");
            reply.status = ERROR_ACCESS_DENIED;
            return outcome(RPC_S_OK, reply);
        }
        RpcStatus fault = map_.remove(request, *owner, reply);
        for (const EntryRecord &entry : request.entries)
            log(LogLevel::Info, "delete by pid " + std::to_string(caller.pid) + ": " + describe(entry) + " -> status " +
                                    std::to_string(fault ? fault : reply.status));
        return outcome(fault, reply);
    });
}

CallOutcome MapperService::call(std::uint16_t opnum, std::span<const std::uint8_t> stub, const CallerInfo &caller) {
    std::lock_guard lock(mutex_);
    if (std::size_t gone = owners_.reap(map_)) log(LogLevel::Info, "dropped " + std::to_string(gone) + " entries of exited processes");
    CallOutcome result;
    switch (static_cast<Opnum>(opnum)) {
    case Opnum::Insert: result = insert(stub, caller); break;
    case Opnum::Delete: result = remove(stub, caller); break;
    case Opnum::Lookup:
        result = serve<LookupRequest>(stub, [&](const LookupRequest &r) {
            LookupReply reply;
            RpcStatus fault = map_.lookup(r, reply);
            return outcome(fault, reply);
        });
        break;
    case Opnum::Map:
        result = serve<MapRequest>(stub, [&](const MapRequest &r) {
            MapReply reply;
            RpcStatus fault = map_.map(r, reply);
            return outcome(fault, reply);
        });
        break;
    case Opnum::LookupHandleFree:
        result = serve<HandleFreeRequest>(stub, [&](const HandleFreeRequest &r) {
            HandleFreeReply reply;
            RpcStatus fault = map_.freeHandle(r, reply);
            return outcome(fault, reply);
        });
        break;
    case Opnum::InqObject:
        result = stub.empty() ? outcome(RPC_S_OK, InqObjectReply{}) : CallOutcome{RPC_X_BAD_STUB_DATA, {}};
        break;
    case Opnum::MgmtDelete:
        result = serve<MgmtDeleteRequest>(stub, [&](const MgmtDeleteRequest &r) {
            StatusReply reply;
            if (!caller.local) {
                log(LogLevel::Warning, "refused a management delete from " + caller.peer);
                reply.status = ERROR_ACCESS_DENIED;
                return outcome(RPC_S_OK, reply);
            }
            RpcStatus fault = map_.mgmtDelete(r, reply);
            log(LogLevel::Info, "management delete by pid " + std::to_string(caller.pid) + " -> status " +
                                    std::to_string(fault ? fault : reply.status));
            return outcome(fault, reply);
        });
        break;
    default: result = {RPC_S_PROCNUM_OUT_OF_RANGE, {}}; break;
    }
    if (result.fault != RPC_S_OK)
        log(LogLevel::Warning, "fault " + std::to_string(result.fault) + " for opnum " + std::to_string(opnum) + " from " +
                                   caller.peer);
    else
        log(LogLevel::Debug, "opnum " + std::to_string(opnum) + " from " + caller.peer + " served");
    return result;
}

void MapperService::addPermanent(const std::vector<Tower> &towers, const std::string &annotation) {
    std::lock_guard lock(mutex_);
    InsertRequest request;
    for (const Tower &tower : towers) request.entries.push_back({Uuid{}, encodeTower(tower), annotation});
    StatusReply ignored;
    map_.insert(request, kNoOwner, ignored);
}

std::size_t MapperService::reap() {
    std::lock_guard lock(mutex_);
    std::size_t gone = owners_.reap(map_);
    if (gone) log(LogLevel::Info, "dropped " + std::to_string(gone) + " entries of exited processes");
    return gone;
}

std::vector<int> MapperService::pollFds() const {
    std::lock_guard lock(mutex_);
    return owners_.pollFds();
}

std::size_t MapperService::entryCount() const {
    std::lock_guard lock(mutex_);
    return map_.entries().size();
}

} // namespace dmi::rpc::epm
