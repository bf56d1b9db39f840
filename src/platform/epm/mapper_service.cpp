#include "platform/epm/mapper_service.h"

#include <unistd.h>

#include <array>
#include <type_traits>

namespace dmi::rpc::epm {

namespace {

std::string describe(const EntryRecord &record) {
    std::optional<Tower> tower = record.tower ? parseTower(*record.tower) : std::nullopt;
    if (!tower) return "(no usable tower)";
    return FormatUuid(tower->interface.uuid) + " v" + std::to_string(tower->interface.major) + "." +
           std::to_string(tower->interface.minor) + " at " + std::string(protseqName(tower->protseq)) + "[" +
           tower->endpoint() + "]";
}

// The entries a change names, for the log.
const std::vector<EntryRecord> &namedEntries(const InsertRequest &r) { return r.entries; }
const std::vector<EntryRecord> &namedEntries(const DeleteRequest &r) { return r.entries; }
// A management delete carries no entry list, so one is made up for the log, with the nil UUID when
// no object was given. It is returned by value; the range-for in change keeps the temporary alive.
std::vector<EntryRecord> namedEntries(const MgmtDeleteRequest &r) { return {{r.object.value_or(Uuid{}), r.tower, ""}}; }

} // namespace

MapperService::MapperService(MapLimits limits, LogSink log, ProcessWatch::Mode watchMode)
    : map_(limits), log_(std::move(log)), watchMode_(watchMode) {}

// Runs with mutex_ held, so a sink must not call back into the service: the mutex is not
// recursive. An empty sink discards the text.
void MapperService::log(LogLevel level, const std::string &text) const {
    if (log_) log_(level, text);
}

// Nothing for a remote caller, a pid that is not positive, or a process that cannot be watched:
// without a watch, the entries could not be dropped when the process exits.
std::optional<Registrant> MapperService::registrantOf(const CallerInfo &caller) {
    if (!caller.local || caller.pid <= 0) return std::nullopt;
    std::optional<ProcessWatch> watch = ProcessWatch::ofPid(caller.pid, watchMode_);
    if (!watch) return std::nullopt;
    // Read before the watch is moved into owners_ on the next line.
    uid_t uid = watch->uid();
    return Registrant{owners_.ownerOf(std::move(*watch)), uid};
}

// Adds the map's fill level to the log line, only when resources ran out. The user's share is
// counted by scanning all entries; the per-user limit is left out for root, as it applies to other
// users only.
std::string MapperService::whyRefused(RpcStatus status, const Registrant &by) const {
    if (status != RPC_S_OUT_OF_RESOURCES) return "";
    std::size_t held = 0;
    for (const auto &[serial, entry] : map_.entries()) held += entry.uid == by.uid;
    const MapLimits &limits = map_.limits();
    std::string text = " (the map holds " + std::to_string(map_.entries().size()) + " of " +
                       std::to_string(limits.maxEntries) + " entries; user " + std::to_string(by.uid) + " holds " +
                       std::to_string(held);
    if (by.uid != kRootUid) text += ", a user other than root at most " + std::to_string(limits.maxEntriesPerUser);
    return text + ")";
}

template <typename Request>
RpcStatus MapperService::change(const Request &request, const CallerInfo &caller, const char *what,
                                ChangeOf<Request> apply, StatusReply &reply) {
    std::optional<Registrant> by = registrantOf(caller);
    if (!by) {
        log(LogLevel::Warning,
            std::string("refused a ") + what + " from " + caller.peer + ": only local processes change the map");
        reply.status = ERROR_ACCESS_DENIED;
        return RPC_S_OK;
    }
    RpcStatus fault = (map_.*apply)(request, *by, reply);
    RpcStatus status = fault != RPC_S_OK ? fault : reply.status;
    std::string done =
        std::string(what) + " by pid " + std::to_string(caller.pid) + " (uid " + std::to_string(by->uid) + ")";
    LogLevel level = status == RPC_S_OK ? LogLevel::Info : LogLevel::Warning;
    for (const EntryRecord &entry : namedEntries(request))
        log(level, done + ": " + describe(entry) + " -> status " + std::to_string(status) + whyRefused(status, *by));
    return fault;
}

RpcStatus MapperService::routine(const InsertRequest &r, const CallerInfo &caller, StatusReply &reply) {
    return change(r, caller, "insert", &EndpointMap::insert, reply);
}
RpcStatus MapperService::routine(const DeleteRequest &r, const CallerInfo &caller, StatusReply &reply) {
    return change(r, caller, "delete", &EndpointMap::remove, reply);
}
RpcStatus MapperService::routine(const MgmtDeleteRequest &r, const CallerInfo &caller, StatusReply &reply) {
    return change(r, caller, "management delete", &EndpointMap::mgmtDelete, reply);
}
RpcStatus MapperService::routine(const LookupRequest &r, const CallerInfo &, LookupReply &reply) {
    return map_.lookup(r, reply);
}
RpcStatus MapperService::routine(const MapRequest &r, const CallerInfo &, MapReply &reply) {
    return map_.map(r, reply);
}
RpcStatus MapperService::routine(const HandleFreeRequest &r, const CallerInfo &, HandleFreeReply &reply) {
    return map_.freeHandle(r, reply);
}
RpcStatus MapperService::routine(const NoRequest &, const CallerInfo &, InqObjectReply &) {
    return RPC_S_OK;
}

template <class Op>
CallOutcome MapperService::serve(std::span<const std::uint8_t> stub, const CallerInfo &caller) {
    using Request = typename MessagesOf<Op>::Request;
    Request request;
    bool decoded;
    if constexpr (std::is_same_v<Request, NoRequest>)
        decoded = stub.empty();
    else
        decoded = decode(stub, request, caller.representation);
    if (!decoded) return {RPC_X_BAD_STUB_DATA, {}};
    typename MessagesOf<Op>::Reply reply;
    RpcStatus fault;
    {
        std::lock_guard lock(mutex_);
        if (std::size_t gone = owners_.reap(map_))
            log(LogLevel::Info, "dropped " + std::to_string(gone) + " entries of exited processes");
        fault = routine(request, caller, reply);
    }
    if (fault != RPC_S_OK) return {fault, {}};
    return {RPC_S_OK, encode(reply)};
}

CallOutcome MapperService::call(std::uint16_t opnum, std::span<const std::uint8_t> stub, const CallerInfo &caller) {
    using Serve = CallOutcome (MapperService::*)(std::span<const std::uint8_t>, const CallerInfo &);
    static constexpr auto kServe = []<class... Ops>(std::type_identity<ndr::OperationTable<Ops...>>) {
        return std::array<Serve, sizeof...(Ops)>{&MapperService::serve<Ops>...};
    }(std::type_identity<MapperTable>{});
    CallOutcome result =
        opnum < kServe.size() ? (this->*kServe[opnum])(stub, caller) : CallOutcome{RPC_S_PROCNUM_OUT_OF_RANGE, {}};
    if (result.fault != RPC_S_OK)
        log(LogLevel::Warning, "fault " + std::to_string(result.fault) + " for opnum " + std::to_string(opnum) +
                                   " from " + caller.peer);
    else
        log(LogLevel::Debug, "opnum " + std::to_string(opnum) + " from " + caller.peer + " served");
    return result;
}

void MapperService::addPermanent(const std::vector<Tower> &towers, const std::string &annotation) {
    std::lock_guard lock(mutex_);
    InsertRequest request;
    for (const Tower &tower : towers) request.entries.push_back({Uuid{}, encodeTower(tower), annotation});
    StatusReply ignored;
    // Registered under kNoOwner and the service's own uid, as no watched process stands behind
    // these entries.
    map_.insert(request, Registrant{kNoOwner, ::getuid()}, ignored);
}

std::size_t MapperService::reap() {
    std::lock_guard lock(mutex_);
    std::size_t gone = owners_.reap(map_);
    if (gone) log(LogLevel::Info, "dropped " + std::to_string(gone) + " entries of exited processes");
    return gone;
}

// Locked because a concurrent call may add or reap owners while the list is built.
std::vector<int> MapperService::pollFds() const {
    std::lock_guard lock(mutex_);
    return owners_.pollFds();
}

std::size_t MapperService::entryCount() const {
    std::lock_guard lock(mutex_);
    return map_.entries().size();
}

} // namespace dmi::rpc::epm
