/*
 * Takes a call from opnum and stub to reply or fault. MapperService::call locks, drops the entries
 * of exited processes, then dispatches: reads go through serve straight to the map, while changes
 * go through change, which first establishes who the caller is and logs every entry named. A fault
 * replaces the reply altogether, whereas an operation's own status travels inside an encoded
 * reply. The public methods take mutex_ and the private ones rely on it being held, so private
 * methods must not call public ones.
 */
#include "platform/epm/mapper_service.h"

#include <unistd.h>

namespace dmi::rpc::epm {

namespace {

// Decodes the stub in the caller's own data representation. A stub that does not decode becomes a
// fault and serveRequest is never run, so handlers see only complete requests.
template <typename Request, typename Serve>
CallOutcome serve(std::span<const std::uint8_t> stub, const CallerInfo &caller, Serve serveRequest) {
    Request request;
    if (!decode(stub, request, caller.representation)) return {RPC_X_BAD_STUB_DATA, {}};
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
CallOutcome MapperService::change(std::span<const std::uint8_t> stub, const CallerInfo &caller, const char *what,
                                  ChangeOf<Request> apply) {
    return serve<Request>(stub, caller, [&](const Request &request) {
        StatusReply reply;
        std::optional<Registrant> by = registrantOf(caller);
        if (!by) {
            log(LogLevel::Warning, std::string("refused a ") + what + " from " + caller.peer +
                                       ": only local processes change the map");
            // The refusal is a status inside a normal reply, not a fault, so the client decodes it
            // like any other answer.
            reply.status = ERROR_ACCESS_DENIED;
            return outcome(RPC_S_OK, reply);
        }
        RpcStatus fault = (map_.*apply)(request, *by, reply);
        // For the log, a fault outranks the reply's status, because with a fault the reply is
        // never sent.
        RpcStatus status = fault != RPC_S_OK ? fault : reply.status;
        std::string done = std::string(what) + " by pid " + std::to_string(caller.pid) + " (uid " +
                           std::to_string(by->uid) + ")";
        LogLevel level = status == RPC_S_OK ? LogLevel::Info : LogLevel::Warning;
        for (const EntryRecord &entry : namedEntries(request))
            log(level, done + ": " + describe(entry) + " -> status " + std::to_string(status) + whyRefused(status, *by));
        return outcome(fault, reply);
    });
}

CallOutcome MapperService::call(std::uint16_t opnum, std::span<const std::uint8_t> stub, const CallerInfo &caller) {
    std::lock_guard lock(mutex_);
    // Done before dispatch, so that a lookup does not return entries of a process already found to
    // have exited, and an insert is not held back by the room they took.
    if (std::size_t gone = owners_.reap(map_)) log(LogLevel::Info, "dropped " + std::to_string(gone) + " entries of exited processes");
    CallOutcome result;
    switch (static_cast<Opnum>(opnum)) {
    case Opnum::Insert: result = change<InsertRequest>(stub, caller, "insert", &EndpointMap::insert); break;
    case Opnum::Delete: result = change<DeleteRequest>(stub, caller, "delete", &EndpointMap::remove); break;
    case Opnum::Lookup:
        result = serve<LookupRequest>(stub, caller, [&](const LookupRequest &r) {
            LookupReply reply;
            RpcStatus fault = map_.lookup(r, reply);
            return outcome(fault, reply);
        });
        break;
    case Opnum::Map:
        result = serve<MapRequest>(stub, caller, [&](const MapRequest &r) {
            MapReply reply;
            RpcStatus fault = map_.map(r, reply);
            return outcome(fault, reply);
        });
        break;
    case Opnum::LookupHandleFree:
        result = serve<HandleFreeRequest>(stub, caller, [&](const HandleFreeRequest &r) {
            HandleFreeReply reply;
            RpcStatus fault = map_.freeHandle(r, reply);
            return outcome(fault, reply);
        });
        break;
    case Opnum::InqObject:
        // This operation has no parameters, so there is no request to decode and any stub bytes at
        // all are malformed.
        result = stub.empty() ? outcome(RPC_S_OK, InqObjectReply{}) : CallOutcome{RPC_X_BAD_STUB_DATA, {}};
        break;
    case Opnum::MgmtDelete:
        result = change<MgmtDeleteRequest>(stub, caller, "management delete", &EndpointMap::mgmtDelete);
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
