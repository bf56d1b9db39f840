// The endpoint-mapper interface as a server serves it: one call in (opnum, request stub,
// who is calling), one reply stub or fault out, dispatched from the interface's table. It owns
// the map and the processes that own its entries, and serialises each call's work on them, so
// any number of server threads may call it; decoding and encoding run outside the lock.
// Changes are accepted only from callers on the local socket whose process it can watch,
// and are made as that process and its user.
#pragma once

#include "platform/epm/endpoint_map.h"
#include "platform/epm/mapper_table.h"
#include "platform/epm/process_owners.h"

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <span>
#include <string>

namespace dmi::rpc::epm {

// What the transport knows of the caller: for the local socket, the pid the kernel recorded
// when the caller connected (SO_PEERCRED).
struct CallerInfo {
    bool local = false;
    pid_t pid = 0;
    std::string peer; // for the log
    ndr::DataRepresentation representation; // of the request's stub
};

struct CallOutcome {
    RpcStatus fault = RPC_S_OK; // not OK: answer with a fault carrying this status
    Octets reply;
};

enum class LogLevel { Error, Warning, Info, Debug };
using LogSink = std::function<void(LogLevel, const std::string &)>;

class MapperService {
public:
    explicit MapperService(MapLimits limits = {}, LogSink log = {},
                           ProcessWatch::Mode watchMode = ProcessWatch::Mode::Pidfd);

    CallOutcome call(std::uint16_t opnum, std::span<const std::uint8_t> stub, const CallerInfo &caller);
    // Entries that live as long as the service: the mapper's own endpoints.
    void addPermanent(const std::vector<Tower> &towers, const std::string &annotation);
    // Drops the entries of exited processes; the server calls it when a poll descriptor
    // fires and now and then. Calls reap by themselves before they read the map.
    std::size_t reap();
    std::vector<int> pollFds() const;
    std::size_t entryCount() const;

private:
    // Decodes the request of Op, runs its routine under the lock, and encodes its reply.
    template <class Op>
    CallOutcome serve(std::span<const std::uint8_t> stub, const CallerInfo &caller);
    // The operations' own logic, one routine each, on the decoded request.
    RpcStatus routine(const InsertRequest &request, const CallerInfo &caller, StatusReply &reply);
    RpcStatus routine(const DeleteRequest &request, const CallerInfo &caller, StatusReply &reply);
    RpcStatus routine(const LookupRequest &request, const CallerInfo &caller, LookupReply &reply);
    RpcStatus routine(const MapRequest &request, const CallerInfo &caller, MapReply &reply);
    RpcStatus routine(const HandleFreeRequest &request, const CallerInfo &caller, HandleFreeReply &reply);
    RpcStatus routine(const NoRequest &request, const CallerInfo &caller, InqObjectReply &reply);
    RpcStatus routine(const MgmtDeleteRequest &request, const CallerInfo &caller, StatusReply &reply);
    // Insert, delete or management delete: refused unless the caller is a local process,
    // logged with the caller's pid and uid.
    template <typename Request>
    using ChangeOf = RpcStatus (EndpointMap::*)(const Request &, const Registrant &, StatusReply &);
    template <typename Request>
    RpcStatus change(const Request &request, const CallerInfo &caller, const char *what, ChangeOf<Request> apply,
                     StatusReply &reply);
    std::optional<Registrant> registrantOf(const CallerInfo &caller);
    std::string whyRefused(RpcStatus status, const Registrant &by) const;
    void log(LogLevel level, const std::string &text) const;

    mutable std::mutex mutex_;
    EndpointMap map_;
    ProcessOwners owners_;
    LogSink log_;
    ProcessWatch::Mode watchMode_;
};

} // namespace dmi::rpc::epm
